#include "api/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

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

std::string HeaderValue(const Headers& headers, std::string_view name) {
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

std::string Request::Header(std::string_view name) const { return HeaderValue(headers, name); }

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

std::string Response::Header(std::string_view name) const { return HeaderValue(headers, name); }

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

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// A request line with its headers: enough for any browser, and a bound on
// what one connection holds before its request is even known. Longer: 431.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Header lines of one request. Each costs memory however short it is; a
// browser sends about 20. More: 431.
constexpr int kMaxHeaderLines = 100;
// Room for bytes after a head already read (the start of a body, or the
// next pipelined request) besides the head itself.
constexpr size_t kReadBuffer = kMaxHeadBytes + 16 * 1024;
// The first read of a request, and the reads of a streaming connection:
// small, so that idle connections hold little memory.
constexpr size_t kFirstRead = 2048;
// How long a connection that ends after its answer waits for the peer to
// close its side.
constexpr auto kLinger = std::chrono::seconds(2);
// Every connection holds a descriptor and memory: at most this many open.
constexpr int kMaxConnections = 512;
// Of those, the last ones are kept for loopback peers, so the hub's own
// screen gets in whatever the network does.
constexpr int kLoopbackReserve = 32;
// One host on the network may not take the places of all others.
constexpr int kMaxPerAddress = 64;
// Connections opened together (several app windows starting their streams)
// wait in the kernel instead of being refused.
constexpr int kListenBacklog = 128;
// Threads that run the I/O of every connection: Serve's own and these.
constexpr int kExtraIoThreads = 1;
// Handlers running at once; more requests wait for a worker. Handlers may
// block (a device command waits for its device), so not too few.
constexpr int kMaxWorkers = 32;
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

// Runs handlers on up to kMaxWorkers threads, started as they are needed.
// Thread safety: Run from any thread; Close once, from outside the pool.
class WorkerPool {
 public:
  ~WorkerPool() { Close(); }

  void Run(std::function<void()> fn) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      tasks_.push_back(std::move(fn));
      if (idle_ > 0) {
        wake = true;
      } else if (threads_.size() < static_cast<size_t>(kMaxWorkers)) {
        threads_.emplace_back([this] { Loop(); });
      }
    }
    // Outside the lock, so the woken worker does not wait for it at once.
    if (wake) wake_.notify_one();
  }

  // Drops the waiting tasks and waits for the running ones.
  void Close() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      tasks_.clear();
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
      --idle_;
      if (closed_) return;
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // its captures go before the next wait
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  int idle_ = 0;                             // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// Reads one request straight into a Request: headers into the multimap
// (repeated ones kept), the body up to kBodyLimit.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request* req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    body_limit(std::numeric_limits<std::uint64_t>::max());  // kept below instead
  }

  bool body_too_large() const { return seen_ > kBodyLimit; }
  int http_version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, ErrorCode&) override {
    version_ = version;
    req_->method = std::string(method);
    req_->target = std::string(target);
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     ErrorCode& ec) override {
    if (++lines_ > kMaxHeaderLines) {
      ec = bhttp::error::header_limit;
      return;
    }
    req_->headers.emplace(std::string(name), std::string(value));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  // Keeps the body up to kBodyLimit; one byte past it stops the reading
  // (the answer then ends the connection, which is no longer in step).
  size_t on_body_impl(beast::string_view body, ErrorCode& ec) override {
    seen_ += body.size();
    if (req_->body.size() < kBodyLimit) {
      req_->body.append(body.data(), std::min(body.size(), kBodyLimit - req_->body.size()));
    }
    if (seen_ > kBodyLimit) ec = bhttp::error::body_limit;
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  Request* req_;
  int version_ = 11;
  int lines_ = 0;
  uint64_t seen_ = 0;
};

std::string Reason(int status) {
  beast::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return r == "<unknown-status>" ? "Status" : std::string(r);
}

bool Clean(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// The status line and headers of an answer. `length` is the body's length,
// or nothing for a streamed answer (chunked when `chunked`).
std::string AnswerHead(const Response& res, std::optional<size_t> length, bool chunked,
                       bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, Reason(res.status));
  std::string type = res.Header("Content-Type");
  for (const auto& [k, v] : res.headers) {
    if (EqualFold(k, "Content-Type") || EqualFold(k, "Content-Length") ||
        EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection") || !Clean(k) || !Clean(v)) {
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  if (!length) {
    if (type.empty()) type = "application/octet-stream";
  } else if (*length > 0 && type.empty()) {
    type = "text/plain; charset=utf-8";
  }
  if (!type.empty() && Clean(type)) out += "Content-Type: " + type + "\r\n";
  bool bodiless = res.status == 204 || res.status == 304 || res.status < 200;
  if (length && !bodiless) out += fmt::format("Content-Length: {}\r\n", *length);
  if (!length && chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// A plain-text answer of the server itself that ends the connection.
std::string RefusalText(int status) {
  Response res;
  res.status = status;
  res.body = Reason(status) + "\n";
  return AnswerHead(res, res.body.size(), false, true) + res.body;
}

class Connection;

}  // namespace

// The server's state that connections share.
struct HttpServer::Impl {
  Impl(HttpHandler h, HttpOptions o) : handler(std::move(h)), options(o) {}

  void Accept();
  void OnAccept(ErrorCode ec, tcp::socket socket);
  // Gives a connection's place back.
  void Release(Connection* conn, const std::string& ip, bool loopback);

  HttpHandler handler;
  HttpOptions options;
  std::stop_source stop;

  std::mutex mu;
  std::condition_variable none_open;
  int open = 0;                                                  // guarded by mu
  std::map<std::string, int> per_address;                        // guarded by mu: non-loopback only
  std::map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by mu
  bool serving = false;                                          // guarded by mu
  bool stopped = false;                                          // guarded by mu
  std::optional<std::string> listener_error;                     // guarded by mu
  std::atomic<bool> running{false};

  WorkerPool workers;  // closed by Stop, before the I/O below goes
  // Destroyed first: handlers still queued hold connections, which give
  // their places back through `mu` above.
  asio::io_context io{kExtraIoThreads + 1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;  // guarded by mu
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_pause{accept_strand};
};

namespace {

// Bytes waiting to be written: the connection's own, or a text shared with
// other streams (never changed while it is shared).
struct Piece {
  std::string own;
  std::shared_ptr<const std::string> shared;

  static Piece Own(std::string bytes) { return Piece{std::move(bytes), nullptr}; }
  std::string_view view() const { return shared ? std::string_view(*shared) : own; }
  size_t size() const { return view().size(); }
};

// One connection: reads requests one after another (pipelined ones are
// answered in order), hands each to a worker, writes the answers, and
// carries a streaming answer. I/O runs on the connection's strand; the write
// queue and the stream's state are shared with sinks and workers under mu_.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl* server, tcp::socket socket, std::string ip, int port, bool loopback)
      : server_(server),
        stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        ip_(std::move(ip)),
        port_(port),
        loopback_(loopback),
        buffer_(kReadBuffer) {}
  ~Connection() { Deregister(); }

  auto executor() { return stream_.get_executor(); }
  void Start() { ReadRequest(); }

  // Ends the connection from any thread (the server stops).
  void Shutdown() {
    asio::post(stream_.get_executor(),
               [self = shared_from_this()] { self->Close(StreamEnd::kStopped); });
  }

  // ---- The sink's side; `gen` names the stream the sink was made for.
  // Queues head, body and tail as one chunk (or writes them at once).
  bool SinkWrite(uint64_t gen, std::string_view head, Piece body, std::string_view tail);
  void SinkEnd(uint64_t gen, bool close);
  void SinkPost(uint64_t gen, std::function<void()> fn);
  void SinkOnEnd(uint64_t gen, std::function<void(StreamEnd)> fn);
  void SinkOnDrained(uint64_t gen, std::function<void()> fn);

 private:
  enum class Phase { kReading, kHandling, kAnswering, kStreaming, kClosed };

  void ReadRequest();
  void ReadHead();
  void OnHead(ErrorCode ec);
  void ReadBody();
  void OnBody(ErrorCode ec);
  void Dispatch(bool close_after);
  // On a worker: runs the handler and hands the answer back to the strand.
  void Handle(Request req, bool close_after, bool http10);
  // On a worker: writes what the socket takes of the answer at once and
  // queues the rest. False when the connection failed.
  bool SendAnswer(std::string head, std::string body);
  // True on this connection's strand.
  bool OnStrand() const;
  void StartStream(Response& res, bool head_only);
  void WatchPeer();
  // Queues bytes under mu_ and makes sure a write runs.
  void Queue(std::string bytes);
  void Flush();
  // On the strand, with nothing queued or being written: sends the parts
  // straight to the socket as far as it takes them without waiting and
  // queues the rest. Returns false when the socket failed.
  // `parts` are the chunk's size line, head, body, tail and end, the body
  // viewing `body`, which is moved into the queue (not copied) when its
  // part has to wait whole.
  static constexpr size_t kBodyPart = 2;
  bool WriteNow(std::span<const std::string_view, 5> parts, Piece& body);
  void AllWritten();
  void FinishStream(StreamEnd why);
  // After the last answer: ends the sending side, then reads and drops
  // what the peer still sends until it closes too (or kLinger), so unread
  // bytes do not make the kernel reset the connection under the answer.
  void Linger();
  void DropInput();
  void Refuse(int status);
  void Close(StreamEnd why);
  void Deregister();

  HttpServer::Impl* server_;
  beast::tcp_stream stream_;
  const asio::any_io_executor executor_;  // the connection's strand
  const std::string ip_;
  const int port_;
  const bool loopback_;

  // Touched on the strand only.
  beast::flat_buffer buffer_;
  Request req_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::kReading;
  std::vector<Piece> inflight_;  // being written

  std::mutex mu_;
  std::deque<Piece> queue_;     // guarded by mu_: waiting to be written
  size_t queued_ = 0;           // guarded by mu_: bytes in queue_ and inflight_
  bool writing_ = false;        // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  bool close_after_ = false;    // guarded by mu_: close once the answer is out
  uint64_t gen_ = 0;            // guarded by mu_: the current (or last) stream
  bool stream_open_ = false;    // guarded by mu_
  bool stream_ending_ = false;  // guarded by mu_: End came; its last chunk is queued
  bool chunked_ = true;         // guarded by mu_
  bool resume_ = false;         // guarded by mu_: read the next request after the watch
  StreamEnd end_reason_ = StreamEnd::kEnded;                 // guarded by mu_
  std::function<void(StreamEnd)> on_end_;                    // guarded by mu_
  std::shared_ptr<const std::function<void()>> on_drained_;  // guarded by mu_
  bool registered_ = true;                                   // guarded by mu_
};

// The handle a streaming handler keeps.
class Sink : public StreamSink {
 public:
  Sink(std::weak_ptr<Connection> conn, uint64_t gen) : conn_(std::move(conn)), gen_(gen) {}
  bool Write(std::string bytes) override {
    std::shared_ptr<Connection> c = conn_.lock();
    return c && c->SinkWrite(gen_, {}, Piece::Own(std::move(bytes)), {});
  }
  bool Write(std::string_view head, std::shared_ptr<const std::string> body,
             std::string_view tail) override {
    std::shared_ptr<Connection> c = conn_.lock();
    return c && c->SinkWrite(gen_, head, Piece{{}, std::move(body)}, tail);
  }
  void End() override {
    if (std::shared_ptr<Connection> c = conn_.lock()) c->SinkEnd(gen_, false);
  }
  void Close() override {
    if (std::shared_ptr<Connection> c = conn_.lock()) c->SinkEnd(gen_, true);
  }
  void Post(std::function<void()> fn) override {
    if (std::shared_ptr<Connection> c = conn_.lock()) c->SinkPost(gen_, std::move(fn));
  }
  void OnEnd(std::function<void(StreamEnd)> fn) override {
    if (std::shared_ptr<Connection> c = conn_.lock()) {
      c->SinkOnEnd(gen_, std::move(fn));
    } else {
      fn(StreamEnd::kGone);
    }
  }
  void OnDrained(std::function<void()> fn) override {
    if (std::shared_ptr<Connection> c = conn_.lock()) c->SinkOnDrained(gen_, std::move(fn));
  }

 private:
  std::weak_ptr<Connection> conn_;
  uint64_t gen_;
};

void Connection::ReadRequest() {
  phase_ = Phase::kReading;
  req_ = Request{};
  parser_.emplace(&req_);
  if (buffer_.size() > 0) return ReadHead();  // a pipelined request is already here
  // An idle connection keeps a small buffer; a long head or body grows it
  // again while it is read.
  buffer_.shrink_to_fit();
  // Idle until the first byte of the next request.
  stream_.expires_after(server_->options.idle_timeout);
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](ErrorCode ec, size_t n) {
                            if (ec) return self->Close(StreamEnd::kGone);
                            self->buffer_.commit(n);
                            self->ReadHead();
                          });
}

void Connection::ReadHead() {
  // The whole head must come within the time-out of its first byte.
  stream_.expires_after(server_->options.header_timeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](ErrorCode ec, size_t) { self->OnHead(ec); });
}

void Connection::OnHead(ErrorCode ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return Refuse(431);
  }
  if (ec) {
    bool quiet = ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
                 ec == asio::error::eof || ec == asio::error::operation_aborted ||
                 ec == asio::error::connection_reset;
    return quiet ? Close(StreamEnd::kGone) : Refuse(400);
  }
  if (parser_->is_done()) return Dispatch(!parser_->keep_alive());
  if (EqualFold(req_.Header("Expect"), "100-continue")) Queue("HTTP/1.1 100 Continue\r\n\r\n");
  ReadBody();
}

void Connection::ReadBody() {
  // Each piece of a body must come within the time-out of the last.
  stream_.expires_after(server_->options.header_timeout);
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = shared_from_this()](ErrorCode ec, size_t) { self->OnBody(ec); });
}

void Connection::OnBody(ErrorCode ec) {
  if (ec == bhttp::error::body_limit) return Dispatch(/*close_after=*/true);
  if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == bhttp::error::end_of_stream) {
    req_.body_error = "unexpected EOF";
    return Dispatch(/*close_after=*/true);
  }
  if (ec) return Close(StreamEnd::kGone);
  if (parser_->is_done()) return Dispatch(!parser_->keep_alive());
  ReadBody();
}

void Connection::Dispatch(bool close_after) {
  phase_ = Phase::kHandling;
  stream_.expires_never();
  req_.body_too_large = parser_->body_too_large();
  req_.remote_ip = ip_;
  req_.remote_port = port_;
  req_.stop = server_->stop.get_token();
  bool http10 = parser_->http_version() < 11;
  {
    std::lock_guard<std::mutex> lock(mu_);
    close_after_ = close_after;
    chunked_ = !http10;
  }
  parser_.reset();
  server_->workers.Run([self = shared_from_this(), req = std::move(req_), close_after,
                        http10]() mutable { self->Handle(std::move(req), close_after, http10); });
}

void Connection::Handle(Request req, bool close_after, bool http10) {
  auto res = std::make_shared<Response>();
  try {
    server_->handler(req, *res);
  } catch (...) {
    try {
      throw;
    } catch (const std::exception& e) {
      Logf("request failed: {}", e.what());
    } catch (...) {
      Logf("request failed");
    }
    *res = Response{};
    res->status = 500;
    res->body = "internal error\n";
  }
  bool head_only = req.method == "HEAD";
  if (res->stream) return StartStream(*res, head_only);
  std::string head = AnswerHead(*res, res->body.size(), false, close_after || http10);
  bool failed = !SendAnswer(std::move(head), head_only ? std::string() : std::move(res->body));
  // The strand finishes the answer (what the socket did not take) and reads
  // the next request.
  asio::post(stream_.get_executor(), [self = shared_from_this(), failed] {
    if (self->phase_ == Phase::kClosed) return;
    if (failed) return self->Close(StreamEnd::kGone);
    self->phase_ = Phase::kAnswering;
    self->Flush();
  });
}

bool Connection::SendAnswer(std::string head, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return true;
  size_t sent = 0;
  // Nothing of this connection is being written, and the strand leaves the
  // socket alone while a handler runs: the answer goes out from here, with
  // no turn of an I/O thread in between. Close marks the connection closed
  // under mu_ before it closes the socket.
  if (!writing_ && queue_.empty()) {
    iovec parts[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    sent = n < 0 ? 0 : static_cast<size_t>(n);
  }
  // The rest waits for the strand's write.
  if (sent < head.size()) {
    head.erase(0, sent);
    sent = 0;
  } else {
    sent -= head.size();
    head.clear();
  }
  body.erase(0, sent);
  for (std::string* part : {&head, &body}) {
    if (part->empty()) continue;
    queued_ += part->size();
    queue_.push_back(Piece::Own(std::move(*part)));
  }
  return true;
}

void Connection::StartStream(Response& res, bool head_only) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An HTTP/1.0 peer gets the bytes unframed, ended by the close.
    if (!chunked_) close_after_ = true;
    std::string head = AnswerHead(res, std::nullopt, chunked_, close_after_);
    gen = ++gen_;
    if (!closed_) end_reason_ = StreamEnd::kEnded;  // else Close said why
    stream_open_ = !closed_ && !head_only;
    stream_ending_ = false;
    if (!closed_) {
      queued_ += head.size();
      queue_.push_back(Piece::Own(std::move(head)));
    }
  }
  auto sink = std::make_shared<Sink>(weak_from_this(), gen);
  asio::post(stream_.get_executor(), [self = shared_from_this(), head_only] {
    if (self->phase_ == Phase::kClosed) return;
    self->phase_ = head_only ? Phase::kAnswering : Phase::kStreaming;
    if (!head_only) self->WatchPeer();
    self->Flush();
  });
  if (!head_only) res.stream(std::move(sink));
}

void Connection::WatchPeer() {
  // The only read while streaming: it notices the peer's close. Bytes the
  // peer sends meanwhile are kept for the next request while there is room.
  if (buffer_.size() + kFirstRead > kReadBuffer) buffer_.clear();
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](ErrorCode ec, size_t n) {
                            bool resume;
                            {
                              std::lock_guard<std::mutex> lock(self->mu_);
                              resume = self->resume_;
                              self->resume_ = false;
                            }
                            if (self->phase_ == Phase::kClosed) return;
                            if (!ec) self->buffer_.commit(n);
                            if (resume) return self->ReadRequest();
                            if (ec) return self->Close(StreamEnd::kGone);
                            self->WatchPeer();
                          });
}

void Connection::Queue(std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    queued_ += bytes.size();
    queue_.push_back(Piece::Own(std::move(bytes)));
  }
  Flush();
}

void Connection::Flush() {
  std::vector<asio::const_buffer> buffers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (writing_ || closed_) return;
    if (queue_.empty()) {
      // Nothing queued and nothing in flight.
    } else {
      writing_ = true;
      for (Piece& b : queue_) inflight_.push_back(std::move(b));
      queue_.clear();
    }
  }
  if (inflight_.empty()) return AllWritten();
  for (const Piece& b : inflight_) buffers.emplace_back(b.view().data(), b.size());
  asio::async_write(stream_, buffers, [self = shared_from_this()](ErrorCode ec, size_t) {
    if (ec) return self->Close(StreamEnd::kGone);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      for (const Piece& b : self->inflight_) self->queued_ -= b.size();
      self->writing_ = false;
    }
    self->inflight_.clear();
    self->Flush();
  });
}

void Connection::AllWritten() {
  if (phase_ == Phase::kAnswering) {
    bool close;
    {
      std::lock_guard<std::mutex> lock(mu_);
      close = close_after_;
    }
    if (close) {
      return Linger();
    }
    return ReadRequest();
  }
  if (phase_ != Phase::kStreaming) return;
  std::shared_ptr<const std::function<void()>> drained;
  bool ending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending = stream_ending_;
    if (!ending) drained = on_drained_;
  }
  if (ending) return FinishStream(StreamEnd::kEnded);
  if (drained) (*drained)();
}

void Connection::FinishStream(StreamEnd why) {
  std::function<void(StreamEnd)> on_end;
  bool close;
  {
    std::lock_guard<std::mutex> lock(mu_);
    on_end = std::move(on_end_);
    on_end_ = nullptr;
    on_drained_ = nullptr;
    stream_open_ = false;
    end_reason_ = why;
    close = close_after_;
    if (!close) resume_ = true;  // the watching read hands over to the next request
  }
  phase_ = Phase::kAnswering;
  if (on_end) on_end(why);
  if (close) {
    return Linger();
  }
  phase_ = Phase::kReading;
  stream_.socket().cancel();
}

void Connection::Linger() {
  phase_ = Phase::kAnswering;
  ErrorCode ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLinger);
  DropInput();
}

void Connection::DropInput() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](ErrorCode ec, size_t) {
                            if (ec) return self->Close(StreamEnd::kEnded);
                            self->DropInput();
                          });
}

void Connection::Refuse(int status) {
  phase_ = Phase::kAnswering;
  {
    std::lock_guard<std::mutex> lock(mu_);
    close_after_ = true;
  }
  stream_.expires_never();
  Queue(RefusalText(status));
}

void Connection::Close(StreamEnd why) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  std::function<void(StreamEnd)> on_end;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    queue_.clear();
    if (stream_open_) on_end = std::move(on_end_);
    on_end_ = nullptr;
    on_drained_ = nullptr;
    stream_open_ = false;
    end_reason_ = why;
  }
  ErrorCode ignored;
  stream_.socket().close(ignored);
  if (on_end) on_end(why);
  Deregister();
}

void Connection::Deregister() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!registered_) return;
    registered_ = false;
  }
  server_->Release(this, ip_, loopback_);
}

bool Connection::OnStrand() const {
  const auto* strand = executor_.target<asio::strand<asio::io_context::executor_type>>();
  return strand != nullptr && strand->running_in_this_thread();
}

bool Connection::SinkWrite(uint64_t gen, std::string_view head, Piece body, std::string_view tail) {
  const size_t size = head.size() + body.size() + tail.size();
  // The chunk's size line and end go out beside the bytes, not copied
  // around them.
  char line[24];
  std::to_chars_result hex = std::to_chars(line, line + sizeof(line) - 2, size, 16);
  *hex.ptr++ = '\r';
  *hex.ptr++ = '\n';
  std::string_view lead, end;
  bool now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (gen != gen_ || !stream_open_ || stream_ending_) return false;
    if (size == 0) return true;  // an empty chunk would end the answer
    if (queued_ >= StreamSink::kBacklog) return false;
    if (chunked_) {
      lead = std::string_view(line, static_cast<size_t>(hex.ptr - line));
      end = "\r\n";
    }
    // On the stream's own I/O turn (its producer's callbacks and posts),
    // with nothing ahead of it, the chunk goes straight to the socket.
    now = !writing_ && queue_.empty() && OnStrand() && phase_ == Phase::kStreaming;
    if (now) {
      writing_ = true;
    } else {
      queued_ += lead.size() + size + end.size();
      if (!lead.empty() || !head.empty()) {
        std::string first(lead);
        first += head;
        queue_.push_back(Piece::Own(std::move(first)));
      }
      if (body.size() > 0) queue_.push_back(std::move(body));
      if (!tail.empty() || !end.empty()) {
        std::string last(tail);
        last += end;
        queue_.push_back(Piece::Own(std::move(last)));
      }
      if (writing_) return true;
    }
  }
  if (now) {
    const std::string_view parts[] = {lead, head, body.view(), tail, end};
    if (!WriteNow(parts, body)) {
      // Reported on the next turn, as a failed queued write is, so that
      // the producer's callbacks never run inside its own Write.
      asio::post(stream_.get_executor(),
                 [self = shared_from_this()] { self->Close(StreamEnd::kGone); });
    }
    return true;
  }
  // From elsewhere the write goes through the strand.
  if (OnStrand()) {
    Flush();
  } else {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Flush(); });
  }
  return true;
}

bool Connection::WriteNow(std::span<const std::string_view, 5> parts, Piece& body) {
  iovec iov[5];
  size_t count = 0;
  for (std::string_view p : parts) {
    if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return false;  // writing_ stays set: nothing more goes out before the close
  }
  // What the socket did not take waits, in order, ahead of anything queued
  // meanwhile by other threads.
  size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
  std::vector<Piece> rest;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (sent >= p.size()) {
      sent -= p.size();
      continue;
    }
    if (i == kBodyPart && sent == 0) {
      rest.push_back(std::move(body));
    } else {
      rest.push_back(Piece::Own(std::string(p.substr(sent))));
    }
    sent = 0;
  }
  bool more;
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
      queued_ += it->size();
      queue_.push_front(std::move(*it));
    }
    more = !queue_.empty();
  }
  // When the socket took everything, nothing waited: the producer, writing
  // on this very turn, is told nothing (no drained call, no further turn).
  if (more) Flush();
  return true;
}

void Connection::SinkEnd(uint64_t gen, bool close) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (gen != gen_ || !stream_open_ || stream_ending_) return;
    if (close) {
      close_after_ = true;
    } else {
      stream_ending_ = true;
      if (chunked_) {
        queue_.push_back(Piece::Own("0\r\n\r\n"));
        queued_ += 5;
      }
    }
  }
  asio::post(stream_.get_executor(), [self = shared_from_this(), close] {
    if (close) return self->Close(StreamEnd::kEnded);
    self->Flush();
  });
}

void Connection::SinkPost(uint64_t gen, std::function<void()> fn) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), gen, fn = std::move(fn)] {
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (gen != self->gen_ || !self->stream_open_) return;
    }
    fn();
  });
}

void Connection::SinkOnEnd(uint64_t gen, std::function<void(StreamEnd)> fn) {
  StreamEnd why;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (gen == gen_ && stream_open_) {
      on_end_ = std::move(fn);
      return;
    }
    why = gen == gen_ ? end_reason_ : StreamEnd::kEnded;
  }
  asio::post(stream_.get_executor(), [fn = std::move(fn), why] { fn(why); });
}

void Connection::SinkOnDrained(uint64_t gen, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gen == gen_ && stream_open_) {
    on_drained_ = std::make_shared<const std::function<void()>>(std::move(fn));
  }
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
  ErrorCode peer_ec;
  tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) return Accept();
  std::string ip = PlainAddress(peer.address());
  bool loopback = IsLoopback(peer.address());
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu);
    bool room = loopback
                    ? open < kMaxConnections
                    : open < kMaxConnections - kLoopbackReserve && per_address[ip] < kMaxPerAddress;
    if (!stopped && room) {
      ++open;
      if (!loopback) ++per_address[ip];
      SetSocketOptions(socket);
      conn = std::make_shared<Connection>(this, std::move(socket), ip, peer.port(), loopback);
      connections.emplace(conn.get(), conn);
    } else if (!loopback && per_address[ip] == 0) {
      per_address.erase(ip);
    }
  }
  if (conn) {
    asio::post(conn->executor(), [conn] { conn->Start(); });
  } else {
    ErrorCode ignored;
    socket.close(ignored);
  }
  Accept();
}

void HttpServer::Impl::Release(Connection* conn, const std::string& ip, bool loopback) {
  std::lock_guard<std::mutex> lock(mu);
  connections.erase(conn);
  --open;
  if (!loopback) {
    auto it = per_address.find(ip);
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
  }
  if (open == 0) none_open.notify_all();
}

HttpServer::HttpServer(HttpHandler handler, HttpOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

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
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: the dual-stack socket, or IPv4 alone where IPv6 is off.
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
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
