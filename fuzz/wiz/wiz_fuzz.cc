// Fuzz target: WiZ reply datagrams: a reply, its pilot and module, and the
// discovery's reading of answers from several senders.
#include <cstddef>
#include <cstdint>

#include "drivers/wiz/protocol.h"
#include "fuzz/common/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view datagram = tx::fuzz::Text(data, size).substr(0, 65507);
  if (tx::Result<tx::wiz::Reply> reply = tx::wiz::ParseReply(datagram)) {
    (void)tx::wiz::ParsePilot(reply->result);
    (void)tx::wiz::IsPlug(tx::wiz::ModuleName(reply->result));
  }
  std::vector<tx::netutil::Datagram> answers = {{std::string(datagram), "127.0.0.8", 38899},
                                                {std::string(datagram), "127.0.0.9", 38899}};
  (void)tx::wiz::Finds(answers);
  return 0;
}
