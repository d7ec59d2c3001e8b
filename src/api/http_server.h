// The HTTP server's own state, shared by its connections: the listener, the
// I/O threads, the worker pool and the places of the open connections.
//
// Places (PlaceBook). At most kMaxConnections connections are open; the
// last kLoopbackReserve are kept for loopback peers, so the hub's own screen
// gets in whatever the network does. Hosts on the network are counted by
// AddressGroup (an IPv4 address, an IPv6 /64, all link-local addresses of
// one link): a group holds at most kMaxPerAddress of the connections that
// proved no pairing, and at most kMaxUnfinished of those may be in the
// middle of a request (head or body on their way) at once. A connection
// proves a pairing with a request that carries a valid token, and only so:
// it is then never displaced, and not counted in its group. Its address is
// remembered (the last kRememberedAddresses) until that pairing is removed,
// and a remembered address is let in first: its new connections, unproven
// like any until they show their token and counted in their group, may
// also take the last kProvenShare places of the network, which are kept
// from the others. A removed pairing proves nothing again, also from a
// request that showed it before it was removed.
// When every place a newcomer may take is taken, it displaces the newest
// unproven connection of the other group that holds the most (idle,
// unfinished or answered alike), if that group holds clearly more than the
// newcomer's or the newcomer's address is remembered; else the oldest
// unproven connection of a group that holds more than the newcomer's which
// still waits for its request (idle, or its head or body on the way) or
// is closing, and has been open kSettleTime at least; a group that gave a
// place up so takes none so itself for as long (hosts that only dribble do
// not take turns displacing each other, and newcomers find places that
// waited). Here what a group holds leaves out its connections that are
// closing: a host's next connection often comes before its last is gone.
// So a paired phone is served however many connections other hosts hold,
// spread over one group or hundreds, and hosts that reconnect as fast as
// they are closed cannot keep another host out.
//
// Thread safety: the fields under `mu` may be used from any thread under
// it; the acceptor and its pause timer on `accept_strand` only. Nothing is
// called out under `mu`.
#ifndef TX_API_HTTP_SERVER_H_
#define TX_API_HTTP_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "api/http.h"
#include "api/worker_pool.h"
#include "base/clock.h"

namespace tx::api {

class Connection;

// Every connection holds a descriptor and memory: at most this many open.
inline constexpr int kMaxConnections = 512;
// Of the places of the network, the last ones are kept for connections that
// proved a pairing.
inline constexpr int kProvenShare = 64;
// Addresses that proved a pairing, remembered (the most recent ones) until
// the pairing is removed.
inline constexpr size_t kRememberedAddresses = 64;
// Answer bytes a connection that proved no pairing may have waiting for
// its peer (the packed web files are shared and not counted), and the
// bytes every connection together may have waiting: past either, the
// connection is closed instead of holding more.
inline constexpr size_t kMaxUnsent = 256 * 1024;
inline constexpr size_t kMaxUnsentTotal = 32 * 1024 * 1024;
// Of those, the last ones are kept for loopback peers.
inline constexpr int kLoopbackReserve = 32;
// One host on the network may not take the places of all others.
inline constexpr int kMaxPerAddress = 64;
// Requests of one address other than loopback on their way at once.
inline constexpr int kMaxUnfinished = 8;
// How long a connection is open at least before it may make room as the
// oldest waiting one: a tenth of the request's deadline, time enough for a
// phone on a slow Wi-Fi to send its request after the connection opened.
inline constexpr Duration kSettleTime = 1s;
// Removed pairings remembered (the most recent ones), so that a request
// that showed one before its removal proves nothing after it.
inline constexpr size_t kRevokedKept = 64;

// Whether an accept that failed with system error `code` (an errno value,
// or Winsock's code on Windows) leaves the listener sound, so that accepting
// goes on after a pause: the system is short of descriptors, buffers or
// memory for now, or the one connection went wrong before it was taken.
// Any other failure ends Serve.
bool AcceptFailurePasses(int code);

// Where a connection stands, for the server's accounting.
enum class Standing {
  kIdle,        // waiting for the first byte of a request
  kUnfinished,  // a request's head or body is on its way
  kBusy,        // its request is handled, answered or streamed
  kClosing,     // answered for the last time, its end on the way (kept briefly)
};

// The accounting of places, without the connections themselves: which
// connection may open, which gives its place up for it. Connections are
// named by an id of the caller's choosing (never 0).
//
// Thread safety: none; the server uses it under its lock.
class PlaceBook {
 public:
  using Id = uintptr_t;

  // A new connection `id` from `ip`, opened at `now`. True when it gets a
  // place; then *displaced is the connection that gave its place up for it
  // (released here, to be shut down by the caller), or 0.
  bool Admit(Id id, const std::string& ip, bool loopback, SteadyTime now, Id* displaced);
  // True when a newcomer from `ip` would be refused however the places
  // stand: its group holds all it may (a quick look before a connection
  // is made for it).
  bool Full(const std::string& ip, bool loopback) const;
  // Records where `id` stands now. False, changing nothing, when it would
  // be one unfinished request too many of its group.
  bool SetStanding(Id id, Standing standing);
  // `id` presented the valid pairing `proof` (its id): it keeps its place,
  // and its address is remembered. A pairing removed meanwhile (Revoke)
  // proves nothing.
  void Prove(Id id, const std::string& proof);
  // The pairing `proof` was removed: the connections it proved count in
  // their groups again, and the addresses it proved are forgotten.
  void Revoke(const std::string& proof);
  // True for loopback connections and ones that proved a pairing.
  bool Trusted(Id id) const;
  // Gives a connection's place back; unknown ids are ignored.
  void Release(Id id);
  int open() const { return static_cast<int>(places_.size()); }

 private:
  struct Place {
    std::string ip;
    std::string group;  // AddressGroup(ip)
    bool loopback = false;
    std::string proof;  // the pairing it proved; "" when none
    Standing standing = Standing::kIdle;
    SteadyTime opened{};
    uint64_t order = 0;  // in the order of `ticks_`
  };
  // What one group holds of the connections that proved nothing.
  struct Holding {
    std::set<uint64_t> open;  // their `order`
    int unfinished = 0;
    int closing = 0;
    // The open ones that are not closing.
    int Kept() const { return static_cast<int>(open.size()) - closing; }
  };
  // An address that proved a pairing.
  struct Proven {
    uint64_t at = 0;    // when it last did, in the order of `ticks_`
    std::string proof;  // the pairing
  };
  // Releases a place for a newcomer of `group`: see the top of this file.
  // 0 when none may go.
  Id DisplaceFor(const std::string& group, bool remembered, SteadyTime now);
  // Counts `p` (the place of `id`) in its group's holding, or takes it out.
  void Hold(Id id, const Place& p);
  void Unhold(const Place& p);
  // Moves `group` in `by_size_` from `was` kept connections to `now`.
  void Resize(const std::string& group, int was, int now);
  // The unproven connections `group` holds; Kept: those not closing.
  int Held(const std::string& group) const;
  int Kept(const std::string& group) const;
  bool Remembered(const std::string& ip) const;

  std::map<Id, Place> places_;
  std::map<std::string, Holding> groups_;  // unproven connections only
  // The groups by what they keep open (Holding::Kept), the most first
  // (then by name), and their connections by `order`.
  struct MostFirst {
    bool operator()(const std::pair<int, std::string>& a,
                    const std::pair<int, std::string>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  std::set<std::pair<int, std::string>, MostFirst> by_size_;
  std::map<uint64_t, Id> by_age_;
  // The groups that gave a place up as the oldest waiting within the last
  // kSettleTime, and when, oldest first.
  std::map<std::string, SteadyTime> yielded_;
  std::deque<std::pair<SteadyTime, std::string>> yielded_order_;
  std::map<std::string, Proven> proven_;   // by address
  std::set<std::string> revoked_;          // the last kRevokedKept removed pairings
  std::deque<std::string> revoked_order_;  // the same, oldest first
  int network_ = 0;                        // open connections of the network
  uint64_t ticks_ = 0;
};

struct HttpServer::Impl {
  Impl(HttpHandler h, HttpOptions o) : handler(std::move(h)), options(std::move(o)) {}

  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  // Gives an accepted connection its place, or closes it.
  void Take(boost::asio::ip::tcp::socket socket);
  // Records where `conn` stands now. False, changing nothing, when it
  // would be one unfinished request too many of its address.
  bool SetStanding(Connection* conn, Standing standing);
  // Gives a connection's place back; a second call does nothing.
  void Release(Connection* conn);
  // `conn` presented the valid pairing `proof` (PlaceBook::Prove).
  void Prove(Connection* conn, const std::string& proof);
  // The pairing `proof` was removed (PlaceBook::Revoke).
  void Revoke(const std::string& proof);
  // PlaceBook::Trusted of `conn`.
  bool Trusted(Connection* conn);
  // Takes `n` more bytes of answers waiting for their peers into the
  // count: false, counting nothing, when that would pass kMaxUnsentTotal
  // (`trusted` connections are always counted in).
  bool HoldUnsent(size_t n, bool trusted);
  void DropUnsent(size_t n) { unsent -= n; }

  HttpHandler handler;
  const HttpOptions options;
  std::stop_source stop;

  std::mutex mu;
  std::condition_variable none_open;
  PlaceBook places;                                              // guarded by mu
  std::map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by mu
  bool serving = false;                                          // guarded by mu
  bool stopped = false;                                          // guarded by mu
  std::optional<std::string> listener_error;                     // guarded by mu
  std::atomic<bool> running{false};
  std::atomic<size_t> unsent{0};  // answer bytes of every connection waiting for the peer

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
