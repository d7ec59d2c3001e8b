// Fuzz target: a Samsung TV's answers: its information body, and the
// events of its remote channel with the app list they may carry.
#include <cstddef>
#include <cstdint>

#include "drivers/samsungtv/protocol.h"
#include "fuzz/common/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tx::fuzz::Text(data, size);
  (void)tx::samsungtv::ParseInfo(text);
  tx::samsungtv::Event e = tx::samsungtv::DecodeEvent(text);
  (void)tx::samsungtv::AppsOf(e.data);
  return 0;
}
