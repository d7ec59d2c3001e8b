// Fuzz target: the film and series services' answers, read as the title
// search reads them (with the HTML of the series' summaries made plain),
// and the merged list written out.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "fuzz/common/fuzz.h"
#include "lookup/lookup.h"
#include "lookup/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tx::fuzz::Text(data, size);
  (void)tx::lookup::PlainText(text.substr(0, 65536));
  tx::Result<tx::OrderedJson> answer = tx::json::ParseOrdered(text);
  if (!answer) return 0;
  if (auto films = tx::lookup::ReadFilmAnswer(*answer)) (void)tx::lookup::ToJson(*films);
  if (auto series = tx::lookup::ReadSeriesAnswer(*answer)) (void)tx::lookup::ToJson(*series);
  return 0;
}
