// SSDP search: one M-SEARCH (sent twice) and the answers that arrive.
//
// Thread safety: SSDPSearch may be called from any thread at once.
#ifndef TX_NETUTIL_SSDP_H_
#define TX_NETUTIL_SSDP_H_

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace tx::netutil {

// One answer to an SSDP search. Missing headers are empty.
struct SSDPResponse {
  std::string IP{};  // the sender's address, dotted
  std::string Location{};
  std::string ST{};
  std::string USN{};
  std::string Server{};
};

// Where the search is sent; tests point it at a fake peer.
struct SSDPTarget {
  std::string host = "239.255.255.250";
  int port = 1900;
};

// Sends the search for `st` and collects answers for `wait` (or until the
// context's earlier deadline). Answers with a sender and USN already seen are
// dropped. Never fails: problems give fewer (or no) answers.
std::vector<SSDPResponse> SSDPSearch(const Context& ctx, const std::string& st, Duration wait,
                                     const SSDPTarget& target = {});

}  // namespace tx::netutil

#endif  // TX_NETUTIL_SSDP_H_
