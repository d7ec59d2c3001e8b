// Fuzz target: the Google TV's length-prefixed protobuf messages, read off
// a connection whose peer sends the input, each decoded field by field down
// to its nested messages.
#include <cstddef>
#include <cstdint>

#include "drivers/googletv/wire.h"
#include "fuzz/common/fuzz.h"
#include "fuzz/common/memory_peer.h"

namespace {

// Decodes the nested messages of every length-delimited field, as the TV
// code does with Sub, to a few levels.
void WalkFields(const tx::googletv::Fields& fields, int depth) {
  if (depth > 4) return;
  for (const tx::googletv::Field& f : fields) {
    (void)tx::googletv::StrOf(f);
    if (f.wire == 2) WalkFields(tx::googletv::Sub(fields, f.num), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = tx::fuzz::Text(data, size);
  if (tx::Result<tx::googletv::Fields> f = tx::googletv::Parse(bytes)) WalkFields(*f, 0);
  tx::fuzz::MemoryPeer peer(bytes);
  std::unique_ptr<tx::netutil::Conn> conn = peer.TakeConn();
  if (!conn) return 0;
  tx::netutil::BufReader reader(conn.get());
  while (tx::Result<tx::googletv::Message> m = tx::googletv::ReadMsg(reader)) {
    WalkFields(m->fields(), 0);
  }
  (void)conn->Close();
  return 0;
}
