// The listening side of a fake device peer: a plain and a TLS listener on a
// loopback address (the TLS one with a certificate made when the server
// starts), one thread per accepted connection handed to the peer's own
// handler as a Beast WebSocket stream (not yet upgraded: the handler reads
// the HTTP request from the next layer itself), connection counts, dropping
// every connection or one, and stopping and restarting the listeners; and
// holding upgrade requests unanswered (UpgradeHold).
//
// Thread safety: every method may be called from any thread. Handlers run on
// the connection threads; Stop must not be called from one of them.
#ifndef TX_TESTING_PEER_PEER_SERVER_H_
#define TX_TESTING_PEER_PEER_SERVER_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "netutil/tls_testutil.h"
#include "testing/wait_limit.h"

namespace tx::testing {

struct PeerServerOptions {
  std::string addr = "127.0.0.2";
  int plain_port = 0;                   // 0: a free port, -1: none
  int tls_port = 0;                     // 0: a free port, -1: none
  std::string cert_name = "fake peer";  // the certificate's common name
};

// One accepted connection.
struct PeerConn {
  int n = 0;         // 1 for the first accepted connection (both listeners)
  bool tls = false;  // accepted on the TLS listener (handshake done)
};

using PlainWS = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TLSWS =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

// Serve a connection until it ends; the server closes it afterwards.
struct PeerHandlers {
  std::function<void(PlainWS& ws, const PeerConn& c)> plain;
  std::function<void(TLSWS& ws, const PeerConn& c)> tls;
};

class PeerServer {
 public:
  // Opens the listeners of `options`; fails when one cannot listen.
  static Result<std::unique_ptr<PeerServer>> Start(PeerServerOptions options,
                                                   PeerHandlers handlers);
  ~PeerServer();

  const std::string& addr() const { return opt_.addr; }
  // The listening ports (-1 for a listener that was not asked for).
  int plain_port() const;
  int tls_port() const;

  // Connections accepted so far (both listeners), and those open now.
  int accepted() const;
  int open() const;
  // Waits in real time (bounded) until `n` connections were accepted.
  bool AwaitAccepted(int n, Duration limit = kEventuallyLimit) const;

  // Shuts down every open connection, or only connection `n`.
  void CloseConnections();
  void CloseConnection(int n);
  // Stops listening (new dials are refused) and shuts down every connection.
  void StopListening();
  // Listens again on the same ports; nothing happens while listening.
  Status Listen();
  // Stops everything and joins every thread; called by the destructor.
  void Stop();

 private:
  PeerServer(PeerServerOptions options, PeerHandlers handlers);
  Status OpenListener(bool tls, int port);
  void AcceptLoop(int fd, bool tls);
  void Serve(int fd, const PeerConn& c);

  const PeerServerOptions opt_;
  const PeerHandlers handlers_;
  const netutil::testing::TestCert cert_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // accepts, closed listeners
  bool stopped_ = false;
  int plain_port_ = -1;
  int tls_port_ = -1;
  std::vector<int> listen_fds_;
  std::map<int, int> open_fds_;  // descriptor to connection number
  int accepted_ = 0;
  std::vector<std::thread> threads_;  // accept loops and connections
};

// Upgrade requests left unanswered while a peer holds them, so that a test
// sees a dial hang in its upgrade. A handler calls Held once it has read
// the request.
class UpgradeHold {
 public:
  void Set(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  // Waits in real time (bounded) until `n` upgrades were held.
  bool Await(int n, Duration limit = kEventuallyLimit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
  }
  // While holding: reads `ws`'s connection until it ends (the dialler gives
  // up, or the server drops it) and returns true. Else false at once.
  template <typename Stream>
  bool Held(Stream& ws) {
    {
      std::lock_guard lock(mu_);
      if (!hold_) return false;
      ++held_;
    }
    cv_.notify_all();
    char byte;
    boost::beast::error_code ec;
    (void)ws.next_layer().read_some(boost::asio::buffer(&byte, 1), ec);
    return true;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool hold_ = false;
  int held_ = 0;
};

}  // namespace tx::testing

#endif  // TX_TESTING_PEER_PEER_SERVER_H_
