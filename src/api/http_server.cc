#include "api/http_server.h"

#include <cerrno>
#include <thread>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "api/http_connection.h"
#include "base/log.h"
#include "base/numbers.h"

namespace tx::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// Connections opened together (several app windows starting their streams)
// wait in the kernel instead of being refused.
constexpr int kListenBacklog = 128;
// Threads that run the I/O of every connection: Serve's own and these.
constexpr int kExtraIoThreads = 1;
// After an accept failed for lack of descriptors or memory, the wait before
// the next try (instead of spinning on the same failure).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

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

}  // namespace

void HttpServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](ErrorCode ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(ErrorCode ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    const int e = ec.value();
    bool passing = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
                   e == EPERM || e == EPROTO || e == EINTR || e == EAGAIN;
    if (passing) {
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
      for (auto& [_, place] : connections) {
        if (auto c = place.conn.lock()) open_now.push_back(std::move(c));
      }
      work.reset();
    }
    ErrorCode ignored;
    acceptor.close(ignored);
    for (auto& c : open_now) c->Shutdown();
    return;
  }
  ErrorCode peer_ec;
  tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) return Accept();
  std::string ip = PlainAddress(peer.address());
  bool loopback = IsLoopback(peer.address());
  std::shared_ptr<Connection> conn, displaced;
  {
    std::lock_guard<std::mutex> lock(mu);
    int mine = 0;
    if (!loopback) {
      auto it = per_address.find(ip);
      mine = it == per_address.end() ? 0 : it->second.open;
    }
    bool room = loopback ? open < kMaxConnections
                         : open < kMaxConnections - kLoopbackReserve && mine < kMaxPerAddress;
    if (!stopped && !room && !loopback && mine < kMaxPerAddress) {
      room = DisplaceLocked(ip, &displaced);
    }
    if (!stopped && room) {
      ++open;
      if (!loopback) ++per_address[ip].open;
      SetSocketOptions(socket);
      conn = std::make_shared<Connection>(this, std::move(socket), ip, peer.port(), loopback);
      connections.emplace(conn.get(), Place{.conn = conn,
                                            .ip = ip,
                                            .loopback = loopback,
                                            .standing = Standing::kIdle,
                                            .since = ++ticks});
    }
  }
  if (displaced) displaced->Shutdown();
  if (conn) {
    asio::post(conn->executor(), [conn] { conn->Start(); });
  } else {
    ErrorCode ignored;
    socket.close(ignored);
  }
  Accept();
}

bool HttpServer::Impl::DisplaceLocked(const std::string& ip,
                                      std::shared_ptr<Connection>* displaced) {
  auto mine = per_address.find(ip);
  const int held = mine == per_address.end() ? 0 : mine->second.open;
  // The address that holds the most; it must hold clearly more than the
  // newcomer's, so that two busy addresses do not take turns displacing
  // each other.
  const std::string* top = nullptr;
  int most = 0;
  for (const auto& [address, h] : per_address) {
    if (h.open > most) {
      most = h.open;
      top = &address;
    }
  }
  if (top == nullptr || *top == ip || most <= held + 1) return false;
  // Its oldest connection that is idle or in the middle of a request; one
  // that is being answered or streams keeps its place.
  auto victim = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    const Place& p = it->second;
    if (p.loopback || p.ip != *top || p.standing == Standing::kBusy) continue;
    if (victim == connections.end() || p.since < victim->second.since) victim = it;
  }
  if (victim == connections.end()) return false;
  *displaced = victim->second.conn.lock();  // null when it is going anyway
  ReleaseLocked(victim);
  return true;
}

bool HttpServer::Impl::SetStanding(Connection* conn, Standing standing) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = connections.find(conn);
  if (it == connections.end()) return true;  // displaced or stopped: its close is on the way
  Place& p = it->second;
  if (p.standing == standing) return true;
  if (!p.loopback) {
    Holding& h = per_address[p.ip];
    if (standing == Standing::kUnfinished) {
      if (h.unfinished >= kMaxUnfinished) return false;
      ++h.unfinished;
    } else if (p.standing == Standing::kUnfinished) {
      --h.unfinished;
    }
  }
  p.standing = standing;
  p.since = ++ticks;
  return true;
}

void HttpServer::Impl::ReleaseLocked(std::map<Connection*, Place>::iterator it) {
  const Place& p = it->second;
  if (!p.loopback) {
    auto h = per_address.find(p.ip);
    if (h != per_address.end()) {
      if (p.standing == Standing::kUnfinished) --h->second.unfinished;
      if (--h->second.open <= 0) per_address.erase(h);
    }
  }
  connections.erase(it);
  --open;
  if (open == 0) none_open.notify_all();
}

void HttpServer::Impl::Release(Connection* conn) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = connections.find(conn);
  if (it != connections.end()) ReleaseLocked(it);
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
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.set_option(tcp::no_delay(true), ec);
    if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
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
    for (auto& [_, place] : s.connections) {
      if (auto c = place.conn.lock()) open.push_back(std::move(c));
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
    s.none_open.wait(lock, [&s] { return s.open == 0; });
  }
  // Running handlers end (their stop token is set); what they hand back to
  // closed connections is dropped on the I/O threads, which then run out
  // of work and Serve returns.
  s.workers.Close();
  std::lock_guard<std::mutex> lock(s.mu);
  s.work.reset();
}

}  // namespace tx::api
