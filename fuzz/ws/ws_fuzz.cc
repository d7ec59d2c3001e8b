// Fuzz target: the WebSocket client's frame reader (lengths, masks,
// fragments, pings and close frames answered by the reader itself) over a
// connection whose peer sends the input, and the URL reader on the same
// bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz.h"
#include "fuzz/common/memory_peer.h"
#include "netutil/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = tx::fuzz::Text(data, size);
  (void)tx::netutil::ParseWSURL(bytes.substr(0, 2048));
  tx::fuzz::MemoryPeer peer(bytes);
  std::unique_ptr<tx::netutil::Conn> conn = peer.TakeConn();
  if (!conn) return 0;
  tx::netutil::WS ws(std::move(conn));
  while (ws.ReadText()) {
  }
  (void)ws.Close();
  return 0;
}
