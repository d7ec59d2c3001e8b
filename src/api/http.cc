#include "api/http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/log.h"
#include "base/strings.h"

namespace tx::api {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string FirstValue(const Headers& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? "" : it->second;
}

// Splits a raw path into its segments after the leading "/", each decoded.
std::vector<std::string> PathSegments(std::string_view raw_path) {
  std::vector<std::string> out;
  if (raw_path.empty() || raw_path[0] != '/') return out;
  raw_path.remove_prefix(1);
  for (const std::string& part : Split(raw_path, "/")) out.push_back(PathUnescape(part));
  return out;
}

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string PathUnescape(std::string_view s) { return Unescape(s, false); }
std::string QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string Request::Header(std::string_view name) const { return FirstValue(headers, name); }

std::string_view Request::RawPath() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string Request::Path() const { return PathUnescape(RawPath()); }

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string Request::Query(std::string_view name) const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = t.substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  for (const std::string& pair : Split(query, "&")) {
    size_t eq = pair.find('=');
    std::string key = QueryUnescape(std::string_view(pair).substr(0, eq));
    if (key != name) continue;
    return eq == std::string::npos ? "" : QueryUnescape(std::string_view(pair).substr(eq + 1));
  }
  return "";
}

void Response::SetHeader(const std::string& name, std::string value) {
  headers.erase(name);
  headers.emplace(name, std::move(value));
}

std::string Response::Header(std::string_view name) const { return FirstValue(headers, name); }

void WriteNotFound(Response& res) {
  res.status = 404;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

// ---- Router

void Router::Handle(std::string method, std::string pattern, HttpHandler handler) {
  Route r;
  r.method = std::move(method);
  r.handler = std::move(handler);
  std::string_view p = pattern;
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  for (const std::string& part : Split(p, "/")) {
    Segment s;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string name = part.substr(1, part.size() - 2);
      if (EndsWith(name, "...")) {
        s.kind = Segment::kRest;
        s.text = name.substr(0, name.size() - 3);
      } else {
        s.kind = Segment::kOne;
        s.text = name;
      }
    } else {
      s.kind = Segment::kLiteral;
      s.text = part;
    }
    r.segments.push_back(std::move(s));
  }
  routes_.push_back(std::move(r));
}

bool Router::Matches(const Route& r, const std::vector<std::string>& path,
                     std::map<std::string, std::string>* params) {
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.kind == Segment::kRest) {
      std::vector<std::string> rest(path.begin() + std::min(i, path.size()), path.end());
      (*params)[s.text] = Join(rest, "/");
      return true;
    }
    if (i >= path.size()) return false;
    if (s.kind == Segment::kLiteral) {
      if (path[i] != s.text) return false;
    } else {
      if (path[i].empty()) return false;
      (*params)[s.text] = path[i];
    }
  }
  return r.segments.size() == path.size();
}

bool Router::MoreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) {
      return a.segments[i].kind < b.segments[i].kind;
    }
  }
  return false;
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  std::vector<std::string> path = PathSegments(raw_path);
  Match best;
  std::set<std::string> methods;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    std::map<std::string, std::string> params;
    if (!Matches(r, path, &params)) continue;
    methods.insert(r.method);
    if (r.method == "GET") methods.insert("HEAD");
    bool method_ok = r.method == method || (method == "HEAD" && r.method == "GET");
    if (!method_ok) continue;
    if (best.route < 0 || MoreSpecific(r, routes_[best.route])) {
      best.route = static_cast<int>(i);
      best.params = std::move(params);
    }
  }
  if (best.route < 0 && !methods.empty()) {
    best.allow = Join(std::vector<std::string>(methods.begin(), methods.end()), ", ");
  }
  return best;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.method, req.RawPath());
  if (m.route >= 0) {
    req.params = std::move(m.params);
    routes_[m.route].handler(req, res);
    return;
  }
  if (m.allow.empty()) return WriteNotFound(res);
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Allow", m.allow);
  res.status = 405;
  res.body = "Method Not Allowed\n";
}

// ---- HttpServer

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return true;
}

// Runs every accepted connection on a thread of its own, so an open event
// stream never holds up another request. Shutdown waits for all of them.
class HttpServer::ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->running;
    }
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(state->mu);
      if (--state->running == 0) state->idle.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }

 private:
  // Shared with the threads, which may still unlock it after the last wake.
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

namespace {

constexpr int kListenBacklog = 128;

// httplib's server, with its listening socket in reach.
class ListeningServer : public httplib::Server {
 public:
  int Socket() const { return svr_sock_; }
};

// Finds this process's socket of the TCP connection between the two
// endpoints, or -1. Done once per stream: httplib does not hand the
// connection's socket to handlers.
int FindConnectionSocket(const std::string& remote_ip, int remote_port, int local_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t plen = sizeof(peer), llen = sizeof(local);
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
        ::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
      continue;
    }
    auto port_of = [](const sockaddr_storage& a) {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      }
      return static_cast<uint16_t>(0);
    };
    char text[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(peer).sin_addr, text, sizeof(text));
    } else if (peer.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr, text, sizeof(text));
    }
    auto plain = [](std::string a) { return a.starts_with("::ffff:") ? a.substr(7) : a; };
    if (port_of(peer) == remote_port && port_of(local) == local_port &&
        plain(text) == plain(remote_ip)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Waits until the peer of `sock` has closed its side, or `stop`. Data the
// peer sends meanwhile is left unread.
bool WaitSocketGone(int sock, const std::stop_token& stop) {
  if (sock < 0) return false;
  constexpr int kSliceMs = 250;  // how often `stop` is looked at
  while (!stop.stop_requested()) {
    pollfd p{sock, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, kSliceMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) continue;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    if (p.revents & POLLIN) {
      char c;
      ssize_t got = ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0) return true;
      // Unread data from the peer keeps the socket readable: look again
      // only after a slice instead of spinning.
      ::poll(nullptr, 0, kSliceMs);
    }
  }
  return false;
}

// Adapts httplib's data sink to the hub's StreamWriter. The answer is
// framed in chunks here (the connection then stays usable after the
// stream); httplib passes the bytes through as they come.
class ChunkWriter : public StreamWriter {
 public:
  ChunkWriter(httplib::DataSink& sink, int socket) : sink_(sink), socket_(socket) {}
  bool Write(std::string_view bytes) override {
    if (bytes.empty()) return sink_.is_writable();
    std::string chunk = fmt::format("{:x}\r\n", bytes.size());
    chunk.append(bytes);
    chunk += "\r\n";
    return sink_.write(chunk.data(), chunk.size());
  }
  bool WaitGone(std::stop_token stop) override { return WaitSocketGone(socket_, stop); }
  // Writes the last, empty chunk.
  void End() { sink_.write("0\r\n\r\n", 5); }

 private:
  httplib::DataSink& sink_;
  int socket_;  // the connection's socket, -1 when unknown
};

int Seconds(Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// An unread body beyond the limit is read and dropped up to this size, so
// the connection stays in step; larger bodies leave it to the time-outs.
constexpr size_t kDrainLimit = 1 << 20;

}  // namespace

HttpServer::HttpServer(HttpHandler handler, HttpOptions options)
    : handler_(std::move(handler)),
      options_(options),
      server_(std::make_unique<ListeningServer>()) {
  httplib::Server& s = *server_;
  s.new_task_queue = [] { return new ThreadPerConnection(); };
  s.set_read_timeout(Seconds(options_.header_timeout), 0);
  // Streaming answers (the event stream) have no write time-out; a week
  // stands for "none" within what poll() takes.
  s.set_write_timeout(7 * 24 * 3600, 0);
  s.set_keep_alive_timeout(Seconds(options_.idle_timeout));
  s.set_keep_alive_max_count(static_cast<size_t>(1) << 30);
  s.set_socket_options([](socket_t sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Answers go out in more than one write: without this the last one waits
    // for the client's delayed acknowledgement (tens of milliseconds).
    // Accepted connections take it from the listening socket.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    int off = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  });

  auto serve = [this](const httplib::Request& hreq, httplib::Response& hres,
                      const httplib::ContentReader* reader) {
    // Answers are always whole: httplib would otherwise cut them to a
    // "Range" header. The request object is httplib's own, not const.
    const_cast<httplib::Request&>(hreq).ranges.clear();
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.remote_ip = hreq.remote_addr;
    req.remote_port = hreq.remote_port;
    for (const auto& [k, v] : hreq.headers) req.headers.emplace(k, v);
    req.stop = stop_.get_token();
    if (reader != nullptr &&
        (hreq.has_header("Content-Length") || hreq.has_header("Transfer-Encoding"))) {
      size_t seen = 0;
      bool ok = (*reader)([&](const char* data, size_t len) {
        seen += len;
        if (req.body.size() < kBodyLimit + 1) {
          req.body.append(data, std::min(len, kBodyLimit + 1 - req.body.size()));
        }
        return seen <= kDrainLimit;
      });
      if (req.body.size() > kBodyLimit) {
        req.body.resize(kBodyLimit);
        req.body_too_large = true;
      } else if (!ok) {
        req.body_error = "unexpected EOF";
      }
    } else {
      req.body = hreq.body.substr(0, kBodyLimit);
      req.body_too_large = hreq.body.size() > kBodyLimit;
    }

    Response res;
    handler_(req, res);

    hres.status = res.status;
    std::string type = res.Header("Content-Type");
    for (const auto& [k, v] : res.headers) {
      if (EqualFold(k, "Content-Type") || EqualFold(k, "Content-Length")) continue;
      hres.headers.emplace(k, v);
    }
    if (res.stream) {
      auto fn = std::move(res.stream);
      hres.set_header("Transfer-Encoding", "chunked");
      hres.set_content_provider(type.empty() ? "application/octet-stream" : type,
                                [fn, ip = hreq.remote_addr, port = hreq.remote_port,
                                 local = hreq.local_port](size_t, httplib::DataSink& sink) {
                                  ChunkWriter w(sink, FindConnectionSocket(ip, port, local));
                                  fn(w);
                                  w.End();
                                  sink.done();
                                  return true;
                                });
    } else if (!res.body.empty() || !type.empty()) {
      hres.set_content(res.body, type.empty() ? "text/plain; charset=utf-8" : type);
    }
  };

  const std::string all = ".*";
  s.Get(all, [serve](const httplib::Request& q, httplib::Response& r) { serve(q, r, nullptr); });
  s.Options(all,
            [serve](const httplib::Request& q, httplib::Response& r) { serve(q, r, nullptr); });
  auto with_body = [serve](const httplib::Request& q, httplib::Response& r,
                           const httplib::ContentReader& reader) { serve(q, r, &reader); };
  s.Post(all, with_body);
  s.Put(all, with_body);
  s.Patch(all, with_body);
  s.Delete(all, with_body);
  s.set_exception_handler([](const httplib::Request&, httplib::Response& r, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      Logf("request failed: {}", e.what());
    } catch (...) {
      Logf("request failed");
    }
    r.status = 500;
    r.set_content("internal error\n", "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Listen(const std::string& address) {
  std::string host, port_text;
  if (!SplitHostPort(address, &host, &port_text)) {
    return Fail(Errorf("listen tcp {}: missing port in address", address));
  }
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(port_text, &used);
    if (used != port_text.size() || port < 0 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail(Errorf("listen tcp {}: unknown port", address));
  }
  bool ok = false;
  if (host.empty()) {
    // Every interface: the dual-stack socket, or IPv4 alone where IPv6 is off.
    ok = port == 0 ? (port_ = server_->bind_to_any_port("::")) > 0
                   : server_->bind_to_port("::", port);
    if (!ok) {
      ok = port == 0 ? (port_ = server_->bind_to_any_port("0.0.0.0")) > 0
                     : server_->bind_to_port("0.0.0.0", port);
    }
  } else {
    ok = port == 0 ? (port_ = server_->bind_to_any_port(host)) > 0
                   : server_->bind_to_port(host, port);
  }
  if (!ok) return Fail(Errorf("listen tcp {}: address in use or not available", address));
  if (port != 0) port_ = port;
  // httplib listens with a backlog of 5, so connections opened together
  // (several app windows starting their streams) were dropped and retried a
  // second later. Listening again on the bound socket raises it.
  ::listen(static_cast<ListeningServer&>(*server_).Socket(), kListenBacklog);
  return {};
}

Status HttpServer::Serve() {
  bool ok = server_->listen_after_bind();
  if (!ok && !stopped_.load()) return Fail(Error("accepting connections failed"));
  return {};
}

bool HttpServer::Running() const { return server_->is_running(); }

void HttpServer::Stop() {
  if (stopped_.exchange(true)) return;
  stop_.request_stop();
  server_->stop();
}

}  // namespace tx::api
