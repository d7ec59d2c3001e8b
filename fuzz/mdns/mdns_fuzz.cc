// Fuzz target: an mDNS answer datagram (names with compression pointers,
// records of every section, read by the DNS reader the fallback resolver
// shares) and the label unescaping of its names.
#include <cstddef>
#include <cstdint>

#include "drivers/googletv/mdns.h"
#include "fuzz/common/fuzz.h"
#include "netutil/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg = tx::fuzz::Text(data, size).substr(0, 9000);
  for (const tx::googletv::RR& rr : tx::googletv::ParseDNS(msg)) {
    (void)tx::googletv::UnescapeLabel(rr.name);
  }
  for (size_t at = 0; at < msg.size() && at < 64; at++) (void)tx::netutil::ReadDnsName(msg, at);
  return 0;
}
