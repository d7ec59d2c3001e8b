// A peer over memory for fuzz targets that drive a client's reading code: a
// socketpair whose far end sends the fuzzer's bytes, then ends its side,
// and reads and drops whatever the client writes, so no target touches a
// network.
//
// Thread safety: one thread owns a MemoryPeer; its own thread only feeds and
// drains the far end.
#ifndef TX_FUZZ_COMMON_MEMORY_PEER_H_
#define TX_FUZZ_COMMON_MEMORY_PEER_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>  // std::jthread

#include "base/clock.h"
#include "netutil/conn.h"

namespace tx::fuzz {

class MemoryPeer {
 public:
  // Starts the far end, which will send `input`.
  explicit MemoryPeer(std::string_view input);
  // Ends the far end (whether or not the client closed its end) and waits
  // for its thread.
  ~MemoryPeer();
  MemoryPeer(const MemoryPeer&) = delete;
  MemoryPeer& operator=(const MemoryPeer&) = delete;

  // The client's end, once; null when the pair could not be made. Its
  // PeerCertificate is `peer_certificate` (DER), as if the far end had
  // presented it in a TLS handshake.
  std::unique_ptr<netutil::Conn> TakeConn(Clock* clock = &Clock::Real(),
                                          std::string peer_certificate = {});

  // Waits, up to `limit` of real time, until the far end is done: it sent
  // everything and the client closed its end. For clients that read on a
  // thread of their own. Returns whether it is done.
  bool WaitDone(Duration limit);

 private:
  void Serve();  // Feed, then marks the far end done
  void Feed();   // sends the input and drains until the client closes its end

  std::string input_;
  std::atomic<bool> done_{false};
  int near_ = -1;  // the client's end until taken
  int far_ = -1;
  std::jthread thread_;
};

}  // namespace tx::fuzz

#endif  // TX_FUZZ_COMMON_MEMORY_PEER_H_
