// The benchmark's clients. See client.h.
#include "bench/client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"

namespace tx::bench {

namespace {

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching tolower
// as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of a response head that Read and Take act on; length stays -1 when no Content-Length
// header was seen.
struct Head {
  int status = 0;
  bool chunked = false;
  bool close = false;
  long length = -1;
  std::string content_type;
};

// Parses the status line and headers (without the blank line).
Result<Head> ParseHead(std::string_view text) {
  Head h;
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  // The status line must be at least "HTTP/1.x NNN", 12 characters, so that the code at offsets 9
  // to 11 exists: "HTTP/1.1 200 OK" gives 200, and a code that is not digits gives 0 from atoi.
  if (!line.starts_with("HTTP/1.") || line.size() < 12) {
    return Fail(Errorf("bad status line {}", Quote(line)));
  }
  h.status = std::atoi(std::string(line.substr(9, 3)).c_str());
  // Each pass drops the line just read and its CRLF; the last header line has no CRLF, so eol
  // turns npos there and the loop ends after that line is handled.
  while (eol != std::string_view::npos) {
    text = text.substr(eol + 2);
    eol = text.find("\r\n");
    line = text.substr(0, eol);
    size_t colon = line.find(':');
    // A line without a colon is passed over, not refused.
    if (colon == std::string_view::npos) continue;
    // Names are compared lower-cased; a header given twice keeps its later value.
    std::string name = Lower(line.substr(0, colon));
    std::string value(TrimSpace(line.substr(colon + 1)));
    if (name == "content-length") h.length = std::atol(value.c_str());
    // Matched as a substring, so "gzip, chunked" counts as chunked too.
    if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
      h.chunked = true;
    }
    if (name == "connection" && Lower(value) == "close") h.close = true;
    if (name == "content-type") h.content_type = value;
  }
  return h;
}

// Moves whole chunks from `raw` to `body`. Returns true once the last,
// empty chunk (and the blank line after it) has been taken.
bool Dechunk(std::string& raw, std::string& body) {
  while (true) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string::npos) return false;
    // The size line is read as hex, and strtoul stops at a ";" extension; a size line that is not
    // hex at all parses as 0 and is taken as the last chunk.
    size_t size = std::strtoul(raw.substr(0, eol).c_str(), nullptr, 16);
    if (size == 0) {
      // For the last chunk "0\r\n\r\n" eol is 1, so all eol + 4 = 5 bytes must be buffered before
      // it is taken.
      if (raw.size() < eol + 4) return false;
      raw.erase(0, eol + 4);  // "0\r\n\r\n", trailers are not sent to us
      return true;
    }
    // A chunk is taken only once its size line, CRLF, data and closing CRLF are all buffered:
    // "5\r\nhello\r\n" needs 1 + 2 + 5 + 2 = 10 bytes. A partial chunk stays in raw for the next
    // call.
    if (raw.size() < eol + 2 + size + 2) return false;
    body.append(raw, eol + 2, size);
    raw.erase(0, eol + 2 + size + 2);
  }
}

}  // namespace

// Only dotted IPv4 addresses parse. On success the caller owns the returned descriptor; on a
// failed connect the socket is closed here.
Result<int> Dial(const std::string& addr, int port, std::chrono::milliseconds timeout) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    return Fail(Errorf("bad address {}", addr));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  timeval tv{};
  // 5000 ms becomes 5 s and 0 µs; 1500 ms becomes 1 s and 500000 µs.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The error text is built before close so that close cannot change errno first.
    Error e = Errorf("connect {}:{}: {}", addr, port, std::strerror(errno));
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

// Loops over partial sends. MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead
// of a SIGPIPE, and a send of 0 bytes is taken as failure too.
static Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("send: {}", std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// POST and PUT always carry Content-Type and Content-Length, even "Content-Length: 0" for an empty
// body, so the server does not wait for a body; a GET without a body carries neither.
std::string RequestText(const std::string& method, const std::string& path,
                        const std::string& body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", method, path);
  if (!body.empty() || method == "POST" || method == "PUT") {
    out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  out += "\r\n";
  out += body;
  return out;
}

// ---- HttpConn.

HttpConn::~HttpConn() { Close(); }

// Clearing buf_ also throws away any bytes already read ahead on the old connection.
void HttpConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

// The 5 s given to Dial also bounds every later recv and send on this connection.
Status HttpConn::Connect() {
  Close();
  auto fd = Dial(addr_, port_, std::chrono::milliseconds(5000));
  if (!fd) return Fail(fd.error());
  fd_ = *fd;
  close_after_ = false;
  return {};
}

// Appends at most one recv (16 KiB) and returns; callers loop until their own condition holds. A
// peer close and a recv timeout both come back as errors.
Status HttpConn::Fill() {
  char tmp[16384];
  while (true) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Fail(Error("connection closed"));
    if (n < 0) return Fail(Errorf("recv: {}", std::strerror(errno)));
    buf_.append(tmp, static_cast<size_t>(n));
    return {};
  }
}

Status HttpConn::Send(const std::string& method, const std::string& path, const std::string& body) {
  if (fd_ < 0) {
    if (auto s = Connect(); !s) return s;
  }
  return WriteAll(fd_, RequestText(method, path, body));
}

Result<HttpAnswer> HttpConn::Read() {
  if (fd_ < 0) return Fail(Error("not connected"));
  size_t end;
  // Any failure from here on closes the connection, so a half-read answer is never taken for the
  // start of the next one.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (auto s = Fill(); !s) {
      Close();
      return Fail(s.error());
    }
  }
  auto head = ParseHead(std::string_view(buf_).substr(0, end));
  if (!head) {
    Close();
    return Fail(head.error());
  }
  buf_.erase(0, end + 4);
  HttpAnswer out;
  out.status = head->status;
  out.content_type = head->content_type;
  if (head->chunked) {
    while (!Dechunk(buf_, out.body)) {
      if (auto s = Fill(); !s) {
        Close();
        return Fail(s.error());
      }
    }
  } else if (head->length >= 0) {
    // Bytes past the body stay in buf_ as the start of a following answer.
    while (buf_.size() < static_cast<size_t>(head->length)) {
      if (auto s = Fill(); !s) {
        Close();
        return Fail(s.error());
      }
    }
    out.body = buf_.substr(0, static_cast<size_t>(head->length));
    buf_.erase(0, static_cast<size_t>(head->length));
  } else if (head->status != 204 && head->status != 304) {
    while (Fill()) {
    }
    out.body = std::move(buf_);
    // The connection's end was spent as the body's end, so it is closed below.
    head->close = true;
  }
  if (head->close) Close();
  return out;
}

Result<HttpAnswer> HttpConn::Do(const std::string& method, const std::string& path,
                                const std::string& body) {
  // Taken before Send, which connects when no connection is open.
  bool reused = fd_ >= 0;
  Status sent = Send(method, path, body);
  Result<HttpAnswer> got = sent ? Read() : Result<HttpAnswer>(Fail(sent.error()));
  // Only a reused connection is retried; the failure of a fresh one is returned as it is.
  if (!got && reused) {
    // The server may have closed an idle connection: try once on a new one.
    Close();
    if (auto s = Send(method, path, body); !s) return Fail(s.error());
    return Read();
  }
  return got;
}

// ---- RawConn.

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status RawConn::Open(const std::string& addr, int port) {
  auto fd = Dial(addr, port, std::chrono::milliseconds(5000));
  if (!fd) return Fail(fd.error());
  fd_ = *fd;
  return {};
}

Status RawConn::Write(const std::string& bytes) { return WriteAll(fd_, bytes); }

// Reads without blocking until nothing is waiting, the peer closes, or recv fails.
void RawConn::Drain() {
  char tmp[4096];
  while (::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
  }
}

// ---- EventStreams.

EventStreams::~EventStreams() { Close(); }

// The reader is stopped and joined before descriptors are closed, so it never reads a closed one;
// it sees the stop within its 50 ms epoll wait.
void EventStreams::Close() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  std::lock_guard lock(mu_);
  for (auto& s : streams_) {
    if (s->fd >= 0) ::close(s->fd);
  }
  streams_.clear();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  epoll_fd_ = -1;
}

namespace {

// How far the real-time clock is ahead of the monotonic one: the tightest
// of a few readings taken between two monotonic ones.
std::chrono::nanoseconds RealAhead() {
  // Of nine readings, the one with the shortest monotonic gap is kept, and the real-time reading
  // is placed at that gap's midpoint: m0 = 1000, r = 5020, m1 = 1040 gives spread 40 and best =
  // 5020 - 1020 = 4000 ns.
  std::chrono::nanoseconds best{0}, spread = std::chrono::nanoseconds::max();
  for (int i = 0; i < 9; ++i) {
    timespec m0, r, m1;
    ::clock_gettime(CLOCK_MONOTONIC, &m0);
    ::clock_gettime(CLOCK_REALTIME, &r);
    ::clock_gettime(CLOCK_MONOTONIC, &m1);
    auto ns = [](const timespec& t) {
      return std::chrono::nanoseconds(int64_t{t.tv_sec} * 1000000000 + t.tv_nsec);
    };
    if (ns(m1) - ns(m0) < spread) {
      spread = ns(m1) - ns(m0);
      best = ns(r) - (ns(m0) + spread / 2);
    }
  }
  return best;
}

}  // namespace

// Each stream connects and sends its request while blocking, then turns non-blocking for the
// reader; its index in streams_ travels in the epoll data. Streams opened before a failure stay
// open until Close or the next Open.
Status EventStreams::Open(const std::string& addr, int port, const std::string& path, int k,
                          std::chrono::milliseconds limit) {
  Close();
  real_ahead_ = RealAhead();
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return Fail(Errorf("epoll: {}", std::strerror(errno)));
  for (int i = 0; i < k; ++i) {
    auto fd = Dial(addr, port, std::chrono::milliseconds(5000));
    if (!fd) return Fail(fd.error());
    auto s = std::make_unique<Stream>();
    s->fd = *fd;
    if (auto w = WriteAll(*fd, RequestText("GET", path, "")); !w) {
      ::close(*fd);
      return w;
    }
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    int on = 1;
    ::setsockopt(*fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, *fd, &ev);
    std::lock_guard lock(mu_);
    streams_.push_back(std::move(s));
  }
  // The reader starts only once every stream is registered, so it never meets an index streams_
  // lacks.
  reader_ = std::jthread([this](std::stop_token st) { ReadLoop(st); });

  std::unique_lock lock(mu_);
  bool ready = cv_.wait_for(lock, limit, [&] {
    return std::all_of(streams_.begin(), streams_.end(),
                       [](const auto& s) { return s->ended || !s->events.empty(); });
  });
  // An ended stream is reported ahead of a timeout: status 0 means it closed before its head came,
  // -1 that its head did not parse.
  for (const auto& s : streams_) {
    if (s->ended) {
      return Fail(s->status == 0 ? Error("stream closed before answering")
                                 : Errorf("{} {}", s->status, TrimSpace(s->refusal)));
    }
  }
  if (!ready) return Fail(Error("no first event on every stream"));
  return {};
}

void EventStreams::ReadLoop(std::stop_token stop) {
  epoll_event evs[64];
  char tmp[65536];
  while (!stop.stop_requested()) {
    int n = ::epoll_wait(epoll_fd_, evs, 64, 50);
    for (int e = 0; e < n; ++e) {
      size_t i = evs[e].data.u32;
      int fd;
      {
        std::lock_guard lock(mu_);
        // Only the descriptor is read under the lock; the reads below run unlocked, so callers of
        // Events are not held up by them.
        fd = streams_[i]->fd;
      }
      std::string got;
      bool closed = false;
      std::optional<timespec> stamp;
      while (true) {
        iovec iov{tmp, sizeof tmp};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r = ::recvmsg(fd, &msg, 0);
        if (r > 0) {
          got.append(tmp, static_cast<size_t>(r));
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
              timespec ts;
              std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
              stamp = ts;
            }
          }
          // Level-triggered: what is left shows on the next wait, so a
          // short read needs no second call to learn that nothing is left.
          if (static_cast<size_t>(r) < sizeof tmp) break;
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // Reached only with r <= 0: EAGAIN means drained for now, while a peer close or any other
        // error ends the stream.
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        break;
      }
      // at is taken after the reads. arrived converts the kernel's real-time stamp of the last
      // read back by real_ahead_, which relies on Mono counting from the same origin as
      // CLOCK_MONOTONIC; it is clamped so it never falls after at.
      Mono::time_point at = Mono::now();
      Mono::time_point arrived = at;
      if (stamp) {
        auto real = std::chrono::nanoseconds(int64_t{stamp->tv_sec} * 1000000000 + stamp->tv_nsec);
        arrived = Mono::time_point(std::chrono::duration_cast<Mono::duration>(real - real_ahead_));
        arrived = std::min(arrived, at);
      }
      std::lock_guard lock(mu_);
      Stream& s = *streams_[i];
      s.raw += got;
      Take(s, at, arrived);
      // The descriptor leaves epoll so a closed socket does not wake every wait; it stays open
      // until Close.
      if (closed) {
        s.ended = true;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      }
      // Grows once per readable stream per wait, whether or not the bytes completed an event.
      ++generation_;
    }
    // One wake-up per batch of reads, for Open and WaitNew.
    if (n > 0) cv_.notify_all();
  }
}

// The head is parsed once. Any status but 200, including -1 for an unparseable head, keeps the
// bytes after the head as the refusal and ends the stream.
void EventStreams::Take(Stream& s, Mono::time_point at, Mono::time_point arrived) {
  if (!s.headers_done) {
    size_t end = s.raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    auto head = ParseHead(std::string_view(s.raw).substr(0, end));
    s.raw.erase(0, end + 4);
    s.headers_done = true;
    s.status = head ? head->status : -1;
    s.chunked = head && head->chunked;
    if (s.status != 200) {
      s.refusal = s.raw;
      s.ended = true;
      return;
    }
  }
  if (s.chunked) {
    // Reaching the last chunk ends the stream even while its socket stays open.
    if (Dechunk(s.raw, s.body)) s.ended = true;
  } else {
    s.body += s.raw;
    s.raw.clear();
  }
  size_t end;
  // Blocks end at "\n\n" and their lines at "\n". Every event split out in one call gets the same
  // at and arrived stamps.
  while ((end = s.body.find("\n\n")) != std::string::npos) {
    std::string_view block = std::string_view(s.body).substr(0, end);
    StreamEvent ev;
    ev.at = at;
    ev.arrived = arrived;
    std::string data;
    bool any = false;
    while (!block.empty()) {
      size_t eol = block.find('\n');
      std::string_view line = block.substr(0, eol);
      block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
      // A later "event:" line replaces the type; "data:" lines are joined with "\n" after dropping
      // one leading space, so "data: a\ndata: b" gives "a\nb". Other lines are ignored, and a
      // block with neither kind is dropped.
      if (line.starts_with("event:")) {
        ev.type = TrimSpace(line.substr(6));
        any = true;
      } else if (line.starts_with("data:")) {
        std::string_view d = line.substr(5);
        if (d.starts_with(' ')) d.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data += d;
        any = true;
      }
    }
    s.body.erase(0, end + 2);
    if (any) {
      ev.data = std::make_shared<const std::string>(std::move(data));
      s.events.push_back(std::move(ev));
    }
  }
}

std::vector<StreamEvent> EventStreams::Events(int i, size_t from) const {
  std::lock_guard lock(mu_);
  const auto& ev = streams_[static_cast<size_t>(i)]->events;
  // A start past the end gives an empty vector.
  if (from >= ev.size()) return {};
  return {ev.begin() + static_cast<long>(from), ev.end()};
}

size_t EventStreams::Count(int i) const {
  std::lock_guard lock(mu_);
  return streams_[static_cast<size_t>(i)]->events.size();
}

uint64_t EventStreams::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// Returns the count as it stands, which still equals seen when until passed first.
uint64_t EventStreams::WaitNew(uint64_t seen, Mono::time_point until) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return generation_ != seen; });
  return generation_;
}

int EventStreams::Ended() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s->ended; }));
}

}  // namespace tx::bench
