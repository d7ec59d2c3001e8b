// Test helper: two network namespaces joined by a veth pair, made for one
// test and removed afterwards, so broadcast and multicast tests never touch
// the machine's own networks.
//
// The first namespace holds 10.77.N.1/24 with a default route over the veth
// (so broadcasts and multicasts leave there); the second holds 10.77.N.2/24.
//
// Thread safety: RunIn may be called from any thread; each call runs its
// function on a thread of its own inside the namespace.
#ifndef TX_NETUTIL_NETNS_TESTUTIL_H_
#define TX_NETUTIL_NETNS_TESTUTIL_H_

#include <functional>
#include <string>
#include <thread>

#include "base/error.h"

namespace tx::netutil::testing {

class NetnsPair {
 public:
  // Makes the pair; ok() tells whether it worked (needs root), why() why not.
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  std::string a_ip() const { return subnet_ + ".1"; }
  std::string b_ip() const { return subnet_ + ".2"; }
  std::string subnet() const { return subnet_; }

  // Starts fn on a new thread that has entered namespace a (or b). A failure
  // to enter makes the thread run nothing; Entered tells afterwards.
  std::jthread RunInA(std::function<void()> fn) { return RunIn(a_, std::move(fn)); }
  std::jthread RunInB(std::function<void()> fn) { return RunIn(b_, std::move(fn)); }

 private:
  std::jthread RunIn(const std::string& ns, std::function<void()> fn);
  Status Ip(const std::vector<std::string>& args);

  bool ok_ = false;
  std::string why_;
  std::string a_, b_, subnet_;
};

}  // namespace tx::netutil::testing

#endif  // TX_NETUTIL_NETNS_TESTUTIL_H_
