// Fuzz target: a Shelly's answers: its information, then a status reading
// of each generation's shape against that information.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "drivers/shelly/protocol.h"
#include "fuzz/common/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tx::Result<tx::Json> answer = tx::json::Parse(tx::fuzz::Text(data, size));
  if (!answer) return 0;
  if (tx::Result<tx::shelly::Info> info = tx::shelly::ParseInfo(*answer)) {
    (void)tx::shelly::ModelOf(*info);
    (void)tx::shelly::StatusPath(*info);
    (void)tx::shelly::ParseReading(*info, *answer);
    (void)tx::shelly::FromExtras(tx::shelly::ToExtras(*info));
  }
  // The reading of each kind of device, whatever the answer claimed.
  const std::map<std::string, std::string> kinds[] = {
      {{"type", "SHPLG-S"}},
      {{"type", "SHDM-2"}},
      {{"type", "SHBDUO-1"}},
      {{"gen", "2"}, {"app", "PlusPlugS"}},
      {{"gen", "2"}, {"app", "Plus2PM"}},
      {{"gen", "3"}, {"app", "DimmerG3"}},
  };
  for (const auto& kind : kinds) {
    (void)tx::shelly::ParseReading(tx::shelly::FromExtras(kind), *answer);
  }
  return 0;
}
