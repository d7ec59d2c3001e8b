#include "api/http_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "api/stream_sink.h"
#include "base/log.h"
#include "base/strings.h"

namespace tx::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// A request line with its headers: enough for any browser, and a bound on
// what one connection holds before its request is even known. Longer: 431.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Header lines of one request. Each costs memory however short it is; a
// browser sends about 20. More: 431.
constexpr int kMaxHeaderLines = 100;
// Room for bytes after a head already read (the start of a body, or the
// next pipelined request) besides the head itself.
constexpr size_t kReadBuffer = kMaxHeadBytes + 16 * 1024;
// The first read of a request, and the watching reads: small, so that idle
// connections hold little memory.
constexpr size_t kFirstRead = 2048;
// How long a connection that ends after its answer waits for the peer to
// close its side.
constexpr auto kLinger = std::chrono::seconds(2);
// An answer (not a stream) must have gone out this long after it is ready.
constexpr auto kAnswerDeadline = std::chrono::seconds(30);

}  // namespace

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

namespace {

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

}  // namespace

Connection::Connection(HttpServer::Impl* server, tcp::socket socket, std::string ip, int port,
                       bool loopback)
    : server_(server),
      stream_(std::move(socket)),
      executor_(stream_.get_executor()),
      ip_(std::move(ip)),
      port_(port),
      loopback_(loopback),
      buffer_(kReadBuffer),
      timer_(executor_) {}

Connection::~Connection() { Deregister(); }

void Piece::Skip(size_t n) {
  if (shared) {
    own = shared->substr(n);
    shared.reset();
  } else if (fixed.data() != nullptr) {
    fixed.remove_prefix(n);
  } else {
    own.erase(0, n);
  }
}

void Connection::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  registered_ = false;
}

void Connection::Shutdown() {
  asio::post(executor_, [self = shared_from_this()] { self->Close(StreamEnd::kStopped); });
}

void Connection::ReadRequest() {
  phase_ = Phase::kReading;
  req_ = Request{};
  parser_ = std::make_unique<RequestParser>(&req_);
  server_->SetStanding(this, Standing::kIdle);
  if (buffer_.size() > 0) return BeginRequest();  // a pipelined request is already here
  // An idle connection keeps a small buffer; a long head or body grows it
  // again while it is read.
  buffer_.shrink_to_fit();
  // Idle until the first byte of the next request.
  stream_.expires_after(server_->options.idle_timeout);
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](ErrorCode ec, size_t n) {
                            if (ec) return self->Close(StreamEnd::kGone);
                            self->buffer_.commit(n);
                            self->BeginRequest();
                          });
}

void Connection::BeginRequest() {
  // One address has only so many requests on their way at once: a head
  // that is here whole is not on its way (a burst of requests that each
  // came in one piece is not held up).
  auto here = static_cast<const char*>(buffer_.data().data());
  bool whole_head =
      std::string_view(here, buffer_.size()).find("\r\n\r\n") != std::string_view::npos;
  if (!whole_head && !server_->SetStanding(this, Standing::kUnfinished)) {
    return Close(StreamEnd::kGone);
  }
  // The whole request, head and body, must come within the time-out of its
  // first byte: the deadline is set once, here, for every read below.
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
  // A body still on its way counts as an unfinished request.
  boost::optional<std::uint64_t> left = parser_->content_length_remaining();
  if ((!left || buffer_.size() < *left) && !server_->SetStanding(this, Standing::kUnfinished)) {
    return Close(StreamEnd::kGone);
  }
  if (EqualFold(req_.Header("Expect"), "100-continue")) Queue("HTTP/1.1 100 Continue\r\n\r\n");
  ReadBody();
}

void Connection::ReadBody() {
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = shared_from_this()](ErrorCode ec, size_t) { self->OnBody(ec); });
}

void Connection::OnBody(ErrorCode ec) {
  if (ec == bhttp::error::body_limit) return Dispatch(/*close_after=*/true);
  if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == bhttp::error::end_of_stream) {
    // The peer closed its side before the body came whole: it is gone.
    // The request is still handled (its handler tells of the cut body),
    // and the answer ends the connection.
    req_.body_error = "unexpected EOF";
    peer_closed_ = true;
    return Dispatch(/*close_after=*/true);
  }
  if (ec) return Close(StreamEnd::kGone);
  if (parser_->is_done()) return Dispatch(!parser_->keep_alive());
  ReadBody();
}

void Connection::Dispatch(bool close_after) {
  phase_ = Phase::kHandling;
  server_->SetStanding(this, Standing::kBusy);
  stream_.expires_never();
  req_.body_too_large = parser_->body_too_large();
  req_.remote_ip = ip_;
  req_.remote_port = port_;
  req_stop_ = std::make_shared<std::stop_source>();
  req_.stop = req_stop_->get_token();
  const bool http10 = parser_->http_version() < 11;
  {
    std::lock_guard<std::mutex> lock(mu_);
    close_after_ = close_after;
    chunked_ = !http10;
  }
  parser_.reset();
  std::optional<Response> busy;
  if (server_->options.outside) busy = server_->options.outside(req_);
  // The hub's own screen and paired apps have workers kept for them.
  WorkerPool::Lane lane = busy                     ? WorkerPool::Lane::kOutside
                          : server_->Trusted(this) ? WorkerPool::Lane::kOwner
                                                   : WorkerPool::Lane::kGeneral;
  // Watches the peer while the handler runs (not a peer whose body was cut
  // short: it has closed its side already), unless a write of this connection
  // is under way (an interim "100 Continue"): the watch is ended by
  // cancelling the socket's operations, which must not cut a write.
  bool idle_socket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle_socket = !writing_;
  }
  if (idle_socket && !peer_closed_) Watch();
  uint64_t ticket = server_->workers.Run(
      lane, [self = shared_from_this(), req = std::move(req_), close_after, http10]() mutable {
        self->Handle(std::move(req), close_after, http10);
      });
  if (busy && ticket != 0) {
    timer_.expires_after(server_->options.outside_wait);
    timer_.async_wait([self = shared_from_this(), ticket,
                       busy = std::make_shared<Response>(std::move(*busy)),
                       close_after](ErrorCode ec) {
      if (!ec) self->OnWaitedTooLong(ticket, busy, close_after);
    });
  }
}

void Connection::OnWaitedTooLong(uint64_t ticket, std::shared_ptr<Response> busy,
                                 bool close_after) {
  if (phase_ != Phase::kHandling || !server_->workers.Withdraw(ticket)) return;
  std::string head = AnswerHead(*busy, busy->body.size(), false, close_after);
  Answered(!SendAnswer(std::move(head), Piece::Own(std::move(busy->body)), Trusted()));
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
  if (!res->proof.empty()) server_->Prove(this, res->proof);
  if (!res->revoked.empty()) server_->Revoke(res->revoked);
  bool head_only = req.method == "HEAD";
  if (res->stream) return StartStream(*res, head_only);
  if (head_only) {
    res->body.clear();
    res->fixed_body = {};
  }
  Piece body = res->fixed_body.data() != nullptr ? Piece::Fixed(res->fixed_body)
                                                 : Piece::Own(std::move(res->body));
  std::string head = AnswerHead(*res, body.size(), false, close_after || http10);
  if (res->delay > Duration::zero()) {
    // The wait is the connection's timer; this worker goes on at once.
    res->body = std::move(head);
    res->body += body.view();
    asio::post(executor_, [self = shared_from_this(), res] {
      if (self->phase_ == Phase::kClosed) return;
      self->timer_.expires_after(res->delay);
      self->delayed_ = res;
      self->timer_.async_wait([self](ErrorCode ec) {
        if (ec || self->phase_ == Phase::kClosed || !self->delayed_) return;
        std::string bytes = std::move(self->delayed_->body);
        self->delayed_.reset();
        self->Answered(!self->SendAnswer(std::move(bytes), Piece::Own(""), self->Trusted()));
      });
    });
    return;
  }
  bool failed = !SendAnswer(std::move(head), std::move(body), Trusted());
  // The strand finishes the answer (what the socket did not take) and reads
  // the next request.
  asio::post(executor_, [self = shared_from_this(), failed] { self->Answered(failed); });
}

void Connection::Answered(bool failed) {
  if (phase_ == Phase::kClosed) return;
  if (failed) return Close(StreamEnd::kGone);
  timer_.cancel();  // a lane's wait that no longer matters
  phase_ = Phase::kAnswering;
  // The watching read, if any, is pending: this sets the writes' deadline.
  stream_.expires_after(kAnswerDeadline);
  StopWatch(AfterWatch::kAnswer);
}

bool Connection::Trusted() { return loopback_ || server_->Trusted(this); }

bool Connection::SendAnswer(std::string head, Piece body, bool trusted) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return true;
  size_t sent = 0;
  std::string_view bytes = body.view();
  // Nothing of this connection is being written, and the strand writes
  // nothing while a handler runs (its watching read only reads): the answer
  // goes out from here, with no turn of an I/O thread in between. Close
  // marks the connection closed under mu_ before it closes the socket.
  if (!writing_ && queue_.empty()) {
    iovec parts[2] = {{head.data(), head.size()}, {const_cast<char*>(bytes.data()), bytes.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = bytes.empty() ? 1 : 2;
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
  const size_t body_rest = bytes.size() - std::min(sent, bytes.size());
  if (body_rest > 0) body.Skip(bytes.size() - body_rest);
  // What waits of its own is bounded: a peer that reads nothing does not
  // make the hub hold its answers.
  const size_t held = head.size() + (body_rest > 0 ? body.owned() : 0);
  if (held > 0) {
    if (!trusted && held > kMaxUnsent) return false;
    if (!server_->HoldUnsent(held, trusted)) return false;
    held_ += held;
  }
  if (!head.empty()) {
    queued_ += head.size();
    queue_.push_back(Piece::Own(std::move(head)));
  }
  if (body_rest > 0) {
    queued_ += body_rest;
    queue_.push_back(std::move(body));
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
  auto sink = std::make_shared<ConnectionSink>(weak_from_this(), gen);
  asio::post(executor_, [self = shared_from_this(), head_only] {
    if (self->phase_ == Phase::kClosed) return;
    self->timer_.cancel();  // a lane's wait that no longer matters
    if (head_only) {
      self->phase_ = Phase::kAnswering;
      self->stream_.expires_after(kAnswerDeadline);
      return self->StopWatch(AfterWatch::kAnswer);
    }
    // A peer that closed its side before its body came is gone: there is
    // nobody to stream to.
    if (self->peer_closed_) return self->Close(StreamEnd::kGone);
    // The watching read of the handler's run goes on while it streams.
    self->phase_ = Phase::kStreaming;
    if (!self->watching_) self->Watch();
    self->Flush();
  });
  if (!head_only) res.stream(std::move(sink));
}

void Connection::Watch() {
  // Bytes the peer sends meanwhile are kept for the next request while
  // there is room. Without room a handler's run is not watched; a stream
  // drops them (a peer that sends that much while it streams is not in step).
  if (buffer_.size() + kFirstRead > kReadBuffer) {
    if (phase_ != Phase::kStreaming) return;
    buffer_.clear();
  }
  watching_ = true;
  stream_.async_read_some(
      buffer_.prepare(kFirstRead),
      [self = shared_from_this()](ErrorCode ec, size_t n) { self->OnWatch(ec, n); });
}

void Connection::OnWatch(ErrorCode ec, size_t n) {
  watching_ = false;
  AfterWatch next = std::exchange(after_watch_, AfterWatch::kNothing);
  if (phase_ == Phase::kClosed) return;
  if (!ec) buffer_.commit(n);
  if (next != AfterWatch::kNothing) return Continue(next);
  if (ec == asio::error::eof && phase_ == Phase::kHandling) {
    // The peer closed its side while its request is handled: the handler is
    // asked to end, and what it answers still goes out before the close.
    peer_closed_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      close_after_ = true;
    }
    if (req_stop_) req_stop_->request_stop();
    return;
  }
  // The peer left: a running handler is asked to end, a stream ends, and
  // the connection closes.
  if (ec) return Close(StreamEnd::kGone);
  Watch();
}

void Connection::Continue(AfterWatch next) {
  switch (next) {
    case AfterWatch::kResume:
      return ReadRequest();
    case AfterWatch::kLinger:
      return Linger();
    case AfterWatch::kAnswer:
      return Flush();
    case AfterWatch::kNothing:
      return;
  }
}

void Connection::StopWatch(AfterWatch next) {
  if (!watching_) return Continue(next);
  // No other read may start before the pending one has completed; its
  // completion does `next`. Nothing is being written when this runs.
  after_watch_ = next;
  ErrorCode ignored;
  stream_.socket().cancel(ignored);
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_->DropUnsent(std::exchange(held_, 0));
  }
  if (phase_ == Phase::kAnswering) {
    // While the watching read is being ended, its completion goes on from
    // here (StopWatch): a read started now would be a second one.
    if (watching_) return;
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
  }
  phase_ = Phase::kAnswering;
  if (on_end) on_end(why);
  if (phase_ == Phase::kClosed) return;
  // The watching read hands over to the next request, or to the lingering
  // reads of a connection that ends here; either starts only once it has
  // completed.
  StopWatch(close ? AfterWatch::kLinger : AfterWatch::kResume);
}

void Connection::Linger() {
  // Its own phase: a write's late completion finds nothing more to do.
  phase_ = Phase::kLingering;
  // Told before the peer sees the end, so that its next connection finds
  // this one counted as closing.
  server_->SetStanding(this, Standing::kClosing);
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
    server_->DropUnsent(std::exchange(held_, 0));
    if (stream_open_) on_end = std::move(on_end_);
    on_end_ = nullptr;
    on_drained_ = nullptr;
    stream_open_ = false;
    end_reason_ = why;
  }
  ErrorCode ignored;
  stream_.socket().close(ignored);
  timer_.cancel();
  delayed_.reset();
  // A handler still running is asked to end: nobody waits for its answer.
  if (req_stop_) req_stop_->request_stop();
  if (on_end) on_end(why);
  Deregister();
}

void Connection::Deregister() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!registered_) return;
    registered_ = false;
  }
  server_->Release(this);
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
      asio::post(executor_, [self = shared_from_this()] { self->Close(StreamEnd::kGone); });
    }
    return true;
  }
  // From elsewhere the write goes through the strand.
  if (OnStrand()) {
    Flush();
  } else {
    asio::post(executor_, [self = shared_from_this()] { self->Flush(); });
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
  asio::post(executor_, [self = shared_from_this(), close] {
    if (close) return self->Close(StreamEnd::kEnded);
    self->Flush();
  });
}

void Connection::SinkPost(uint64_t gen, std::function<void()> fn) {
  asio::post(executor_, [self = shared_from_this(), gen, fn = std::move(fn)] {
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
  asio::post(executor_, [fn = std::move(fn), why] { fn(why); });
}

void Connection::SinkOnDrained(uint64_t gen, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gen == gen_ && stream_open_) {
    on_drained_ = std::make_shared<const std::function<void()>>(std::move(fn));
  }
}

}  // namespace tx::api
