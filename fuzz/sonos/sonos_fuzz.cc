// Fuzz target: a Sonos speaker's device description and GetPositionInfo
// answer (whose track metadata arrives escaped inside it).
#include <cstddef>
#include <cstdint>

#include "drivers/sonos/soap.h"
#include "fuzz/common/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml = tx::fuzz::Text(data, size);
  (void)tx::sonos::ParseDescription(xml);
  (void)tx::sonos::ParseTrack(xml);
  (void)tx::sonos::Tag(xml, "CurrentVolume");
  return 0;
}
