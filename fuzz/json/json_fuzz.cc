// Fuzz target: the JSON readers every device answer, request body and
// settings file goes through, and the writer over what they read. What is
// written must read back.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "fuzz/common/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tx::fuzz::Text(data, size);
  (void)tx::json::Depth(text);
  if (tx::Result<tx::Json> v = tx::json::Parse(text)) {
    std::string out = tx::json::Write(*v);
    tx::fuzz::Require(tx::json::Parse(out).has_value(), "written JSON reads back");
    (void)tx::json::Write(*v, tx::json::Layout::kTabs);
    if (v->is_object()) {
      (void)tx::json::GetString(*v, "a");
      (void)tx::json::GetNumber(*v, "a");
      (void)tx::json::GetBool(*v, "a");
    }
  }
  if (tx::Result<tx::OrderedJson> o = tx::json::ParseOrdered(text)) {
    tx::json::NumbersToFloat(&*o);
    std::string out = tx::json::Write(*o, tx::json::Layout::kTwoSpaces);
    tx::fuzz::Require(tx::json::ParseOrdered(out).has_value(), "written JSON reads back");
  }
  return 0;
}
