#include "api/http_server.h"

#include <cerrno>
#include <thread>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "api/access.h"
#include "api/http_connection.h"
#include "base/log.h"
#include "base/numbers.h"
#include "netutil/neterr.h"

namespace tx::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// Connections opened together (several app windows starting their streams)
// wait in the kernel instead of being refused; and hosts that reconnect as
// fast as they are closed do not fill the kernel's queue before a phone's
// connection gets its turn (its retried handshake would cost it a second).
constexpr int kListenBacklog = 1024;
// Threads that run the I/O of every connection: Serve's own and these.
constexpr int kExtraIoThreads = 1;
// After an accept failed for lack of descriptors or memory, the wait before
// the next try (instead of spinning on the same failure).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections taken from the kernel's queue in one go after an accept.
constexpr int kAcceptBatch = 64;

// The peer's address as handlers see it: IPv4 peers of a dual-stack socket
// in their plain form.
std::string PlainAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

void SetSocketOptions(tcp::socket& socket) {
  ErrorCode ignored;
  // Answers may go out in more than one write: without this the last one
  // waits for the client's delayed acknowledgement (tens of milliseconds).
  socket.set_option(tcp::no_delay(true), ignored);
}

// How the listener holds its port. On POSIX, SO_REUSEADDR: a restarted hub
// binds at once though the last one's connections linger. On Windows that
// option would let any other socket bind the same port over the hub's, so
// the port is held exclusively there instead.
void SetListenerAddressUse(tcp::acceptor& acceptor) {
  ErrorCode ignored;
#ifdef _WIN32
  using exclusive_address_use =
      asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true), ignored);
#else
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
#endif
}

}  // namespace

bool AcceptFailurePasses(int code) {
  switch (netutil::KindOfCode(code)) {
    case netutil::NetKind::kNoResources:
    case netutil::NetKind::kReset:
      return true;
    default:
      break;
  }
  const int e = netutil::ErrnoOfCode(code);
  return e == EPERM || e == EPROTO || e == EINTR || e == EAGAIN;
}

void HttpServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](ErrorCode ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(ErrorCode ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    if (AcceptFailurePasses(ec.value())) {
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](ErrorCode wait) {
        if (!wait) Accept();
      });
      return;
    }
    // The listener itself failed: Serve ends once the connections are gone.
    Logf("accepting connections failed: {}", ec.message());
    std::vector<std::shared_ptr<Connection>> open_now;
    {
      std::lock_guard<std::mutex> lock(mu);
      listener_error = ec.message();
      for (auto& [_, weak] : connections) {
        if (auto c = weak.lock()) open_now.push_back(std::move(c));
      }
      work.reset();
    }
    ErrorCode ignored;
    acceptor.close(ignored);
    for (auto& c : open_now) c->Shutdown();
    return;
  }
  Take(std::move(socket));
  // Whatever else waits in the kernel's queue is taken at once, without a
  // turn of the I/O loop each (the listener does not block: it stops at
  // an empty queue).
  for (int i = 0; i < kAcceptBatch; ++i) {
    ErrorCode more;
    tcp::socket next = acceptor.accept(asio::make_strand(io), more);
    if (more) break;
    Take(std::move(next));
  }
  Accept();
}

void HttpServer::Impl::Take(tcp::socket socket) {
  ErrorCode peer_ec;
  tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) return;
  std::string ip = PlainAddress(peer.address());
  bool loopback = IsLoopback(peer.address());
  bool full;
  {
    std::lock_guard<std::mutex> lock(mu);
    full = stopped || places.Full(ip, loopback);
  }
  if (full) {
    // A host that reconnects as fast as it is closed costs no more than this.
    ErrorCode ignored;
    socket.close(ignored);
    return;
  }
  SetSocketOptions(socket);
  auto conn = std::make_shared<Connection>(this, std::move(socket), ip, peer.port(), loopback);
  std::shared_ptr<Connection> displaced;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    PlaceBook::Id gone = 0;
    if (!stopped && places.Admit(reinterpret_cast<PlaceBook::Id>(conn.get()), ip, loopback,
                                 std::chrono::steady_clock::now(), &gone)) {
      connections.emplace(conn.get(), conn);
      admitted = true;
    }
    if (gone != 0) {
      auto it = connections.find(reinterpret_cast<Connection*>(gone));
      if (it != connections.end()) {
        displaced = it->second.lock();  // null when it is going anyway
        connections.erase(it);
      }
    }
  }
  if (displaced) displaced->Shutdown();
  if (admitted) {
    asio::post(conn->executor(), [conn] { conn->Start(); });
  } else {
    conn->Forget();  // it never had a place; its socket closes with it
  }
}

// ---- PlaceBook

bool PlaceBook::Remembered(const std::string& ip) const { return proven_.contains(ip); }

int PlaceBook::Held(const std::string& group) const {
  auto g = groups_.find(group);
  return g == groups_.end() ? 0 : static_cast<int>(g->second.open.size());
}

int PlaceBook::Kept(const std::string& group) const {
  auto g = groups_.find(group);
  return g == groups_.end() ? 0 : g->second.Kept();
}

bool PlaceBook::Full(const std::string& ip, bool loopback) const {
  return !loopback && Held(AddressGroup(ip)) >= kMaxPerAddress;
}

bool PlaceBook::Admit(Id id, const std::string& ip, bool loopback, SteadyTime now, Id* displaced) {
  *displaced = 0;
  Place p{.ip = ip,
          .group = loopback ? "" : AddressGroup(ip),
          .loopback = loopback,
          .proof = "",
          .opened = now};
  if (loopback) {
    if (open() >= kMaxConnections) return false;
    places_.emplace(id, std::move(p));
    return true;
  }
  if (Held(p.group) >= kMaxPerAddress) return false;
  // The last places of the network are kept for proven connections and
  // for addresses that proved a pairing before.
  const bool remembered = Remembered(ip);
  const int network_places = kMaxConnections - kLoopbackReserve;
  const int unproven_places = remembered ? network_places : network_places - kProvenShare;
  bool room = network_ < network_places && static_cast<int>(by_age_.size()) < unproven_places &&
              open() < kMaxConnections;
  if (!room) room = (*displaced = DisplaceFor(p.group, remembered, now)) != 0;
  if (!room) return false;
  ++network_;
  p.order = ++ticks_;
  Hold(id, p);
  places_.emplace(id, std::move(p));
  return true;
}

PlaceBook::Id PlaceBook::DisplaceFor(const std::string& group, bool remembered, SteadyTime now) {
  // What the newcomer's group keeps open: one that is closing makes room
  // by itself (a host's next connection often comes before its last one
  // is gone).
  const int held = Kept(group);
  // The other group that holds the most; it must hold clearly more than
  // the newcomer's own, so that two busy groups do not take turns
  // displacing each other.
  const std::pair<int, std::string>* top = nullptr;
  for (auto it = by_size_.begin(); it != by_size_.end() && top == nullptr; ++it) {
    if (it->second != group) top = &*it;
  }
  Id victim = 0;
  if (top != nullptr && (remembered || top->first > held + 1)) {
    // Its newest connection: the one least likely to be near its end.
    victim = by_age_.at(*groups_.at(top->second).open.rbegin());
  } else {
    // No group stands out (hundreds holding one place each): the
    // connection that has waited longest for its request goes, once it has
    // been open kSettleTime (one just taken is about to send its request).
    // Only a group that holds more than the newcomer's gives one up, and
    // only to a group that has not given one up so itself meanwhile.
    while (!yielded_order_.empty() && now - yielded_order_.front().first >= kSettleTime) {
      auto y = yielded_.find(yielded_order_.front().second);
      if (y != yielded_.end() && y->second == yielded_order_.front().first) yielded_.erase(y);
      yielded_order_.pop_front();
    }
    if (yielded_.contains(group)) return 0;
    for (const auto& [_, id] : by_age_) {
      const Place& p = places_.at(id);
      if (now - p.opened < kSettleTime) break;  // so are all after it
      if (p.standing != Standing::kBusy && Kept(p.group) > held) {
        victim = id;
        yielded_[p.group] = now;
        yielded_order_.emplace_back(now, p.group);
        break;
      }
    }
  }
  if (victim != 0) Release(victim);
  return victim;
}

bool PlaceBook::SetStanding(Id id, Standing standing) {
  auto it = places_.find(id);
  if (it == places_.end()) return true;  // displaced or stopped: its close is on the way
  Place& p = it->second;
  if (p.standing == standing) return true;
  if (!p.loopback && p.proof.empty()) {
    Holding& h = groups_[p.group];
    if (standing == Standing::kUnfinished) {
      if (h.unfinished >= kMaxUnfinished) return false;
      ++h.unfinished;
    } else if (p.standing == Standing::kUnfinished) {
      --h.unfinished;
    }
    if (standing == Standing::kClosing || p.standing == Standing::kClosing) {
      const int was = h.Kept();
      h.closing += standing == Standing::kClosing ? 1 : -1;
      Resize(p.group, was, h.Kept());
    }
  }
  p.standing = standing;
  return true;
}

void PlaceBook::Resize(const std::string& group, int was, int now) {
  if (was == now) return;
  if (was > 0) by_size_.erase({was, group});
  if (now > 0) by_size_.emplace(now, group);
}

void PlaceBook::Hold(Id id, const Place& p) {
  Holding& h = groups_[p.group];
  const int was = h.Kept();
  h.open.insert(p.order);
  by_age_.emplace(p.order, id);
  if (p.standing == Standing::kUnfinished) ++h.unfinished;
  if (p.standing == Standing::kClosing) ++h.closing;
  Resize(p.group, was, h.Kept());
}

void PlaceBook::Unhold(const Place& p) {
  auto h = groups_.find(p.group);
  if (h == groups_.end()) return;
  const int was = h->second.Kept();
  if (h->second.open.erase(p.order) == 0) return;
  by_age_.erase(p.order);
  if (p.standing == Standing::kUnfinished) --h->second.unfinished;
  if (p.standing == Standing::kClosing) --h->second.closing;
  Resize(p.group, was, h->second.Kept());
  if (h->second.open.empty()) groups_.erase(h);
}

void PlaceBook::Prove(Id id, const std::string& proof) {
  auto it = places_.find(id);
  if (it == places_.end() || it->second.loopback || proof.empty()) return;
  // A request read its pairing before the pairing was removed.
  if (revoked_.contains(proof)) return;
  Place& p = it->second;
  if (p.proof.empty()) Unhold(p);
  p.proof = proof;
  proven_[p.ip] = Proven{.at = ++ticks_, .proof = proof};
  if (proven_.size() > kRememberedAddresses) {
    auto oldest = proven_.begin();
    for (auto a = proven_.begin(); a != proven_.end(); ++a) {
      if (a->second.at < oldest->second.at) oldest = a;
    }
    proven_.erase(oldest);
  }
}

void PlaceBook::Revoke(const std::string& proof) {
  if (proof.empty()) return;
  if (revoked_.insert(proof).second) {
    revoked_order_.push_back(proof);
    if (revoked_order_.size() > kRevokedKept) {
      revoked_.erase(revoked_order_.front());
      revoked_order_.pop_front();
    }
  }
  std::erase_if(proven_, [&](const auto& entry) { return entry.second.proof == proof; });
  for (auto& [id, p] : places_) {
    if (p.proof != proof) continue;
    p.proof.clear();
    Hold(id, p);
  }
}

bool PlaceBook::Trusted(Id id) const {
  auto it = places_.find(id);
  return it != places_.end() && (it->second.loopback || !it->second.proof.empty());
}

void PlaceBook::Release(Id id) {
  auto it = places_.find(id);
  if (it == places_.end()) return;
  const Place& p = it->second;
  if (!p.loopback) {
    --network_;
    if (p.proof.empty()) Unhold(p);
  }
  places_.erase(it);
}

// ---- The server's side of its connections

bool HttpServer::Impl::SetStanding(Connection* conn, Standing standing) {
  std::lock_guard<std::mutex> lock(mu);
  return places.SetStanding(reinterpret_cast<PlaceBook::Id>(conn), standing);
}

void HttpServer::Impl::Release(Connection* conn) {
  std::lock_guard<std::mutex> lock(mu);
  places.Release(reinterpret_cast<PlaceBook::Id>(conn));
  connections.erase(conn);
  if (connections.empty()) none_open.notify_all();
}

void HttpServer::Impl::Prove(Connection* conn, const std::string& proof) {
  std::lock_guard<std::mutex> lock(mu);
  places.Prove(reinterpret_cast<PlaceBook::Id>(conn), proof);
}

void HttpServer::Impl::Revoke(const std::string& proof) {
  std::lock_guard<std::mutex> lock(mu);
  places.Revoke(proof);
}

bool HttpServer::Impl::Trusted(Connection* conn) {
  std::lock_guard<std::mutex> lock(mu);
  return places.Trusted(reinterpret_cast<PlaceBook::Id>(conn));
}

bool HttpServer::Impl::HoldUnsent(size_t n, bool trusted) {
  size_t now = unsent.load();
  do {
    if (!trusted && now + n > kMaxUnsentTotal) return false;
  } while (!unsent.compare_exchange_weak(now, now + n));
  return true;
}

HttpServer::HttpServer(HttpHandler handler, HttpOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Listen(const std::string& address) {
  std::string host, port_text;
  if (!SplitHostPort(address, &host, &port_text)) {
    return Fail(Errorf("listen tcp {}: missing port in address", address));
  }
  std::optional<int> port = ParsePort(port_text);
  if (!port) return Fail(Errorf("listen tcp {}: unknown port", address));
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: the dual-stack socket, or IPv4 alone where IPv6 is off.
    candidates.emplace_back(asio::ip::address_v6::any(), *port);
    candidates.emplace_back(asio::ip::address_v4::any(), *port);
  } else {
    ErrorCode ec;
    tcp::resolver resolver(impl_->io);
    for (const auto& entry :
         resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec)) {
      candidates.push_back(entry.endpoint());
    }
  }
  tcp::acceptor& acceptor = impl_->acceptor;
  for (const tcp::endpoint& ep : candidates) {
    ErrorCode ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    SetListenerAddressUse(acceptor);
    acceptor.set_option(tcp::no_delay(true), ec);
    if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (!ec) {
      port_ = acceptor.local_endpoint(ec).port();
      return {};
    }
    ErrorCode ignored;
    acceptor.close(ignored);
  }
  return Fail(Errorf("listen tcp {}: address in use or not available", address));
}

Status HttpServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) return {};
    if (!s.acceptor.is_open() || s.serving) {
      return Fail(Error("accepting connections failed: not listening"));
    }
    s.serving = true;
    s.work.emplace(asio::make_work_guard(s.io));
  }
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  std::vector<std::jthread> io_threads;
  for (int i = 0; i < kExtraIoThreads; ++i) io_threads.emplace_back([&s] { s.io.run(); });
  s.running = true;
  s.io.run();  // until Stop or a failed listener lets the work run out
  io_threads.clear();
  s.running = false;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.listener_error && !s.stopped) {
    return Fail(Errorf("accepting connections failed: {}", *s.listener_error));
  }
  return {};
}

bool HttpServer::Running() const { return impl_->running.load(); }

void HttpServer::Stop() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Connection>> open;
  bool serving;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    serving = s.serving;
    for (auto& [_, weak] : s.connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  s.stop.request_stop();
  if (!serving) {
    ErrorCode ignored;
    s.acceptor.close(ignored);
    return;
  }
  asio::post(s.accept_strand, [&s] {
    ErrorCode ignored;
    s.acceptor.close(ignored);
    s.accept_pause.cancel();
  });
  for (auto& c : open) c->Shutdown();
  open.clear();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.none_open.wait(lock, [&s] { return s.connections.empty(); });
  }
  // Running handlers end (their stop token is set); what they hand back to
  // closed connections is dropped on the I/O threads, which then run out
  // of work and Serve returns.
  s.workers.Close();
  std::lock_guard<std::mutex> lock(s.mu);
  s.work.reset();
}

}  // namespace tx::api
