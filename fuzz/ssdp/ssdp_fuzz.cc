// Fuzz target: an SSDP answer datagram, read as the search reads it (the
// head's status line and headers, then the headers it keeps).
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz.h"
#include "netutil/httphead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A datagram is at most the search's 4096-byte buffer.
  std::string_view datagram = tx::fuzz::Text(data, size).substr(0, 4096);
  if (tx::Result<tx::netutil::HttpHead> head = tx::netutil::ParseHttpHead(datagram)) {
    for (const char* h : {"Location", "ST", "USN", "Server"}) (void)head->Get(h);
  }
  return 0;
}
