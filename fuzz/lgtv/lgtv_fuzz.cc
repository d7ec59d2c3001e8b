// Fuzz target: the messages an LG TV sends over its WebSocket, and the
// pointer-socket path it answers with.
#include <cstddef>
#include <cstdint>

#include "drivers/lgtv/protocol.h"
#include "fuzz/common/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tx::fuzz::Text(data, size);
  if (std::optional<tx::lgtv::Msg> m = tx::lgtv::DecodeMsg(text)) {
    if (m->payload.is_object()) {
      (void)tx::lgtv::PointerURL(tx::json::GetString(m->payload, "socketPath"), "127.0.0.7");
    }
  }
  (void)tx::lgtv::PointerURL(text.substr(0, 2048), "127.0.0.7");
  return 0;
}
