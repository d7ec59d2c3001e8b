// The HTTP server's own state, shared by its connections: the listener, the
// I/O threads, the worker pool and the places of the open connections.
//
// Places. At most kMaxConnections connections are open; the last
// kLoopbackReserve are kept for loopback peers, so the hub's own screen gets
// in whatever the network does; one address other than loopback holds at
// most kMaxPerAddress, and at most kMaxUnfinished of its connections may be
// in the middle of a request (head or body on their way) at once. When
// every place is taken, a new connection from an address that holds few
// displaces the oldest unfinished request or idle keep-alive connection of
// the address that holds the most, so hosts that reconnect as fast as they
// are closed still cannot keep another host out.
//
// Thread safety: the fields under `mu` may be used from any thread under
// it; the acceptor and its pause timer on `accept_strand` only. Nothing is
// called out under `mu`.
#ifndef TX_API_HTTP_SERVER_H_
#define TX_API_HTTP_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "api/http.h"
#include "api/worker_pool.h"

namespace tx::api {

class Connection;

// Every connection holds a descriptor and memory: at most this many open.
inline constexpr int kMaxConnections = 512;
// Of those, the last ones are kept for loopback peers.
inline constexpr int kLoopbackReserve = 32;
// One host on the network may not take the places of all others.
inline constexpr int kMaxPerAddress = 64;
// Requests of one address other than loopback on their way at once.
inline constexpr int kMaxUnfinished = 8;

// Where a connection stands, for the server's accounting.
enum class Standing {
  kIdle,        // waiting for the first byte of a request
  kUnfinished,  // a request's head or body is on its way
  kBusy,        // its request is handled, answered or streamed
};

struct HttpServer::Impl {
  Impl(HttpHandler h, HttpOptions o) : handler(std::move(h)), options(std::move(o)) {}

  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  // Records where `conn` stands now. False, changing nothing, when it
  // would be one unfinished request too many of its address.
  bool SetStanding(Connection* conn, Standing standing);
  // Gives a connection's place back; a second call does nothing.
  void Release(Connection* conn);

  HttpHandler handler;
  const HttpOptions options;
  std::stop_source stop;

  // A connection's place.
  struct Place {
    std::weak_ptr<Connection> conn;
    std::string ip;
    bool loopback = false;
    Standing standing = Standing::kIdle;
    uint64_t since = 0;  // when it took its standing, in the order of `ticks`
  };
  // What one address other than loopback holds.
  struct Holding {
    int open = 0;
    int unfinished = 0;
  };
  // Gives up a place for a newcomer from `ip` when every place is taken:
  // false when no connection may be displaced; else the place is released
  // at once and *displaced is its connection, to be shut down.
  bool DisplaceLocked(const std::string& ip, std::shared_ptr<Connection>* displaced);
  void ReleaseLocked(std::map<Connection*, Place>::iterator it);

  std::mutex mu;
  std::condition_variable none_open;
  int open = 0;                                // guarded by mu
  std::map<std::string, Holding> per_address;  // guarded by mu: non-loopback only
  std::map<Connection*, Place> connections;    // guarded by mu
  uint64_t ticks = 0;                          // guarded by mu
  bool serving = false;                        // guarded by mu
  bool stopped = false;                        // guarded by mu
  std::optional<std::string> listener_error;   // guarded by mu
  std::atomic<bool> running{false};

  WorkerPool workers;  // closed by Stop, before the I/O below goes
  // Destroyed first: handlers still queued hold connections, which give
  // their places back through `mu` above.
  boost::asio::io_context io{2};  // its I/O threads: Serve's own and one more
  // guarded by mu
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand{
      boost::asio::make_strand(io)};
  boost::asio::ip::tcp::acceptor acceptor{accept_strand};
  boost::asio::steady_timer accept_pause{accept_strand};
};

}  // namespace tx::api

#endif  // TX_API_HTTP_SERVER_H_
