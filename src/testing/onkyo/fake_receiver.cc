// The fake eISCP receiver. See fake_receiver.h.
#include "testing/onkyo/fake_receiver.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "drivers/onkyo/eiscp.h"
#include "drivers/onkyo/sound.h"

namespace tx::testing {
namespace {

// Fallback NRI answer used when no fixture file exists for the model: a device with two zones and
// two selectors.
constexpr char kSmallInfo[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><response status=\"ok\"><device id=\"FAKE\">"
    "<brand>ONKYO</brand><model>FAKE-1</model><zonelist>"
    "<zone id=\"1\" value=\"1\" volmax=\"80\" volstep=\"1\"/>"
    "<zone id=\"2\" value=\"1\" volmax=\"0\" volstep=\"1\"/></zonelist><selectorlist>"
    "<selector id=\"10\" value=\"1\" name=\"BD/DVD\" zone=\"03\"/>"
    "<selector id=\"2b\" value=\"1\" name=\"NET\" zone=\"03\"/>"
    "</selectorlist></device></response>";

Result<sockaddr_in> Address(const std::string& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    return Fail(Errorf("bad address {}", addr));
  }
  return sa;
}

Result<int> Bind(int type, const std::string& addr, int port) {
  auto sa = Address(addr, port);
  if (!sa) return Fail(sa.error());
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) {
    // The message is built before close so that errno still holds the bind failure.
    Error e = Errorf("bind {}:{}: {}", addr, port, std::strerror(errno));
    ::close(fd);
    return Fail(e);
  }
  if (type == SOCK_STREAM && ::listen(fd, 16) != 0) {
    Error e = Errorf("listen: {}", std::strerror(errno));
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

std::string StepHex(const std::string& hex, int delta) {
  // Unparsable text counts as 0. For example, "28" with +1 gives 0x29, written "29", and "00" with
  // -1 clamps to "00".
  long v = std::strtol(hex.c_str(), nullptr, 16) + delta;
  v = std::clamp(v, 0L, 0xC8L);
  return fmt::format("{:02X}", v);
}

// Checks done first, then every millisecond until it holds or the limit passes; false means the
// limit passed.
template <typename Pred>
bool PollFor(Pred done, Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

std::string OnkyoFixtures() { return TX_ONKYO_FIXTURES; }

// Takes the header that onkyo::Frame makes for an empty message, cuts it to 16 bytes and writes
// the data length big-endian into bytes 8 to 11. For example, "PWR01" makes "!1PWR01\x1a\r\n",
// which is 10 bytes, so those four bytes are 00 00 00 0A.
std::string FakeReceiver::Packet(const std::string& message) {
  std::string data = "!1" + message + "\x1a\r\n";
  std::string frame = onkyo::Frame('1', "");  // a header to patch
  frame.resize(16);
  uint32_t n = static_cast<uint32_t>(data.size());
  frame[8] = static_cast<char>(n >> 24);
  frame[9] = static_cast<char>(n >> 16);
  frame[10] = static_cast<char>(n >> 8);
  frame[11] = static_cast<char>(n);
  return frame + data;
}

FakeReceiver::FakeReceiver(FakeReceiverOptions options) : opt_(std::move(options)) {
  state_ = {{"PWR", "01"},
            {"MVL", "28"},
            {"AMT", "00"},
            {"SLI", "10"},
            {"LMD", "00"},
            {"NST", "S--"},
            {"NTI", ""},
            {"NAT", ""},
            {"NAL", ""},
            // Speakers: subwoofer, centre, surrounds and height 1; the centre
            // at +4 dB and the subwoofer at -3 dB.
            {"SPI", "1111010"},
            {"TCL", "000000+08000000000000-06000000000000000"},
            {"CMT", std::string(26, '0')},
            {"CTL", "+08"},
            {"SWL", "-06"},
            {"SPA", "01"},
            {"SPB", "00"},
            {"TFR", "B00T00"},
            {"TSW", "B00"},
            {"MOT", "00"},
            {"LTN", "00"}};
  if (opt_.zone2) {
    state_.insert({{"ZPW", "00"}, {"ZVL", "14"}, {"ZMT", "00"}, {"SLZ", "80"}, {"ZTN", "B00T00"}});
  }
  if (opt_.list_items > 0) ServeList(opt_.list_items);
  if (opt_.info.empty()) {
    // A given info text wins; otherwise the fixture nri-<model>.xml is used, else kSmallInfo.
    auto text = fs::ReadFile(fmt::format("{}/nri-{}.xml", OnkyoFixtures(), opt_.model));
    opt_.info = text ? *text : kSmallInfo;
  }
}

Result<std::unique_ptr<FakeReceiver>> FakeReceiver::Start(FakeReceiverOptions options) {
  std::unique_ptr<FakeReceiver> f(new FakeReceiver(std::move(options)));
  f->port_ = f->opt_.port;
  if (auto s = f->Listen(); !s) return Fail(s.error());
  if (f->opt_.udp) {
    // The UDP socket binds to port_ after Listen has set it, so with port 0 it takes the port the
    // stream socket got.
    auto fd = Bind(SOCK_DGRAM, f->opt_.addr, f->port_);
    if (!fd) return Fail(fd.error());
    f->udp_fd_ = *fd;
    f->udp_thread_ = std::jthread([raw = f.get()](std::stop_token st) { raw->UdpLoop(st); });
  }
  return f;
}

FakeReceiver::~FakeReceiver() { Stop(); }

Status FakeReceiver::Listen() {
  // Binding is retried for up to 2 s. With port 0 the first attempt ends the wait, whether it
  // succeeds or not.
  Result<int> fd = Fail(Error("not bound"));
  // The previous socket of this port may still be closing.
  PollFor(
      [&] {
        fd = Bind(SOCK_STREAM, opt_.addr, port_);
        return fd.has_value() || port_ == 0;
      },
      2s);
  if (!fd) return Fail(fd.error());
  // The fd and the real port are stored under mu_ so StopListening and AcceptLoop see the same
  // socket.
  std::lock_guard lock(mu_);
  listen_fd_ = *fd;
  port_ = LocalPort(*fd);
  threads_.emplace_back([this, lfd = *fd](std::stop_token st) { AcceptLoop(st, lfd); });
  return {};
}

void FakeReceiver::StopListening() {
  int fd;
  {
    std::lock_guard lock(mu_);
    // Clearing listen_fd_ first makes AcceptLoop close anything accepted from now on, including
    // the probes below.
    fd = listen_fd_;
    listen_fd_ = -1;
  }
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  // The accept loop closes the socket; wait until connecting is refused.
  PollFor(
      [&] {
        // Each probe is a fresh socket, and a refused connect shows that nothing listens on the
        // port any more. The wait gives up after 2 s.
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto sa = Address(opt_.addr, port_);
        bool refused = ::connect(probe, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0;
        ::close(probe);
        return refused;
      },
      2s);
}

void FakeReceiver::AcceptLoop(std::stop_token stop, int listen_fd) {
  while (!stop.stop_requested()) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // After shutdown, accept fails with an error other than EINTR, which ends the loop and
      // closes the listening socket.
      if (errno == EINTR) continue;
      break;
    }
    // A probe from StopListening may arrive before the shutdown lands.
    int conn;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || listen_fd_ != listen_fd) {
        ::close(fd);
        continue;
      }
      // Connection numbers start at 1; Log is given 0 for UDP messages.
      conn = ++accepted_;
      open_fds_.insert(fd);
      // The thread ignores its stop token and ends only when recv fails, as it does after
      // CloseConnections.
      threads_.emplace_back([this, fd, conn](std::stop_token) { Serve(fd, conn); });
    }
  }
  ::close(listen_fd);
}

void FakeReceiver::Serve(int fd, int conn) {
  onkyo::ReadFn read = [fd](char* buf, size_t n) -> Result<size_t> {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return Fail(Error("EOF"));
    return static_cast<size_t>(got);
  };
  auto silent = [this] {
    std::lock_guard lock(mu_);
    return silent_;
  };
  while (true) {
    {
      std::unique_lock lock(mu_);
      // While silent, nothing is read, so incoming bytes wait in the socket. stopped_ releases the
      // wait so that Stop can end the thread.
      silence_.wait(lock, [this] { return !silent_ || stopped_; });
    }
    Result<std::string> msg = onkyo::ReadMessage(read);
    if (!msg) break;
    if (silent()) continue;  // it came while falling silent: never read
    Log(*msg, conn);
    std::string out;
    // The replies to one message go out in one send, each framed by Packet; an empty reply list
    // sends nothing.
    for (const std::string& reply : Answer(*msg)) out += Packet(reply);
    Duration delay;
    {
      std::lock_guard lock(mu_);
      delay = reply_delay_;
    }
    // The delay is slept without mu_, so other connections and setters go on meanwhile.
    if (!out.empty() && delay > Duration(0)) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    // Stall and silence are checked again after the delay, since either may have been set during
    // the sleep.
    if (!out.empty() && open_fds_.contains(fd) && !stalled_fds_.contains(fd) && !silent_) {
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
  // Removing and closing under mu_ keeps SendAll from sending on this fd number after it is
  // closed.
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  stalled_fds_.erase(fd);
  ::close(fd);
}

void FakeReceiver::UdpLoop(std::stop_token stop) {
  char buf[2048];
  while (!stop.stop_requested()) {
    pollfd p{udp_fd_, POLLIN, 0};
    // The 20 ms poll timeout lets a stop request end the loop soon after it is made.
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t got = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got <= 0) continue;
    std::string packet(buf, static_cast<size_t>(got));
    size_t pos = 0;
    // Each datagram is read as one message from its own bytes; a datagram that does not hold a
    // whole message is skipped.
    onkyo::ReadFn read = [&](char* b, size_t n) -> Result<size_t> {
      if (pos >= packet.size()) return Fail(Error("EOF"));
      size_t k = std::min(n, packet.size() - pos);
      std::copy_n(packet.data() + pos, k, b);
      pos += k;
      return k;
    };
    Result<std::string> msg = onkyo::ReadMessage(read);
    if (!msg) continue;
    Log(*msg, 0);
    if (*msg == "ECNQSTN") {
      std::string reply = Packet("ECN" + opt_.model + "/60128/DX/0009B0000000");
      ::sendto(udp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

std::vector<std::string> FakeReceiver::Answer(const std::string& message) {
  // mu_ is held for the whole answer, including ListPage, which takes no lock itself.
  std::lock_guard lock(mu_);
  // A script matches the exact message and wins over every rule below; an empty script answers
  // nothing.
  if (auto it = scripts_.find(message); it != scripts_.end()) return it->second;
  if (message == "ECNQSTN") return {"ECN" + opt_.model + "/60128/DX/0009B0000000"};
  if (message == "NRIQSTN") return {"NRI" + opt_.info};
  if (message.size() < 3) return {};
  std::string code = message.substr(0, 3);
  std::string arg = message.substr(3);
  // A query answers with the stored value, or N/A for a code that has none.
  if (arg == "QSTN") {
    auto it = state_.find(code);
    return {code + (it == state_.end() ? "N/A" : it->second)};
  }
  if (!opt_.zone2 && code.starts_with("Z")) return {code + "N/A"};
  // Setting a code to "N/A" with Set makes every command of that code answer N/A.
  if (auto it = state_.find(code); it != state_.end() && it->second == "N/A") return {code + "N/A"};
  if (code == "NLA") return ListPage(arg);
  if ((code == "TFR" || code == "ZTN") && arg.size() == 3 && (arg[0] == 'B' || arg[0] == 'T')) {
    // One of bass and treble: the answer carries both.
    std::string both = state_[code].size() == 6 ? state_[code] : "B00T00";
    both.replace(arg[0] == 'B' ? 0 : 3, 3, arg);
    arg = both;
  }
  if ((code == "CTL" || code == "SWL") && (arg == "UP" || arg == "DOWN")) {
    // "00" is read as "000". The level moves one step and is clamped to -24..24 before LevelText
    // writes it.
    std::string now = state_[code] == "00" ? "000" : state_[code];
    int level = onkyo::ReadLevel(now).value_or(0) + (arg == "UP" ? 1 : -1);
    arg = onkyo::LevelText(std::clamp(level, -24, 24));
  }
  // Transport commands change NST and answer with it. NTC itself is not stored, and other
  // arguments leave NST as it was.
  if (code == "NTC") {
    if (arg == "PLAY") state_["NST"] = "P--";
    if (arg == "PAUSE") state_["NST"] = "p--";
    if (arg == "STOP") state_["NST"] = "S--";
    return {"NST" + state_["NST"]};
  }
  if ((code == "MVL" || code == "ZVL") && (arg == "UP" || arg == "DOWN")) {
    arg = StepHex(state_[code], arg == "UP" ? 1 : -1);
  }
  if ((code == "AMT" || code == "ZMT") && arg == "TG") arg = state_[code] == "01" ? "00" : "01";
  // Any other command is stored as sent and echoed, so a later QSTN of a new code answers with it.
  state_[code] = arg;
  return {code + arg};
}

// The item count goes in as four upper-case hex digits: 12 gives "000C".
std::string FakeReceiver::TitleLine(int items) {
  // Service, screen type, layer information, cursor, items, layers, flags,
  // status, title.
  return fmt::format("NLT0E010000{:04X}0100000000TuneIn", items);
}

void FakeReceiver::ServeList(int items, bool answer) {
  std::lock_guard lock(mu_);
  list_items_ = items;
  list_answers_ = answer;
  // Kept without its "NLT" prefix so that NLTQSTN answers it through the QSTN rule.
  state_["NLT"] = TitleLine(items).substr(3);
}

std::vector<std::string> FakeReceiver::ListPage(const std::string& request) {
  // "L" + sequence (4) + layers (2) + first index (4) + count (4), in hex.
  if (request.size() != 15 || request[0] != 'L' || !list_answers_) return {};
  std::string seq = request.substr(1, 4);
  int first = static_cast<int>(std::strtol(request.substr(7, 4).c_str(), nullptr, 16));
  int count = static_cast<int>(std::strtol(request.substr(11, 4).c_str(), nullptr, 16));
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<response status=\"ok\">\n"
      "    <items offset=\"{:X}\" totalitems=\"{}\">\n",
      first, list_items_);
  // Items stop at the list's end. For example, first 0 and count 0x14 with 12 items give Station 1
  // to Station 12, and a first index past the end gives an empty list.
  for (int i = first; i < std::min(first + count, list_items_); ++i) {
    xml += fmt::format(
        "        <item icontype=\"T\" iconid=\"2D\" title=\"Station {}\" selectable=\"1\" />\n",
        i + 1);
  }
  xml += "    </items>\n</response>";
  return {"NLAX" + seq + "S000" + xml};
}

void FakeReceiver::Log(const std::string& message, int conn) {
  {
    std::lock_guard lock(mu_);
    // The time comes from opt_.clock. The callback runs after mu_ is released, so it may call back
    // into the receiver.
    received_.push_back(Received{opt_.clock->Now(), message, conn});
  }
  if (opt_.on_message) opt_.on_message(message);
}

std::vector<FakeReceiver::Received> FakeReceiver::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakeReceiver::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Received& r : received_) out.push_back(r.message);
  return out;
}

// Counts every logged message, UDP ones included.
bool FakeReceiver::AwaitReceived(size_t n, Duration limit) const {
  return PollFor(
      [&] {
        std::lock_guard lock(mu_);
        return received_.size() >= n;
      },
      limit);
}

// Counts exact matches of message.
bool FakeReceiver::AwaitMessage(const std::string& message, size_t count, Duration limit) const {
  return PollFor(
      [&] {
        std::lock_guard lock(mu_);
        return static_cast<size_t>(std::count_if(received_.begin(), received_.end(), [&](auto& r) {
                 return r.message == message;
               })) >= count;
      },
      limit);
}

int FakeReceiver::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int FakeReceiver::open() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_fds_.size());
}

// Counts connections ever accepted, closed ones included.
bool FakeReceiver::AwaitAccepted(int n, Duration limit) const {
  return PollFor([&] { return accepted() >= n; }, limit);
}

void FakeReceiver::Script(const std::string& command, std::vector<std::string> replies) {
  std::lock_guard lock(mu_);
  scripts_[command] = std::move(replies);
}

void FakeReceiver::Set(const std::string& code, const std::string& value) {
  std::lock_guard lock(mu_);
  state_[code] = value;
}

void FakeReceiver::SetReplyDelay(Duration delay) {
  std::lock_guard lock(mu_);
  reply_delay_ = delay;
}

std::string FakeReceiver::Get(const std::string& code) const {
  std::lock_guard lock(mu_);
  auto it = state_.find(code);
  return it == state_.end() ? "" : it->second;
}

void FakeReceiver::SendAll(const std::string& bytes) {
  // mu_ is held while sending so no Serve thread closes an fd in the set meanwhile; while silent,
  // the bytes are dropped.
  std::lock_guard lock(mu_);
  if (silent_) return;
  for (int fd : open_fds_) {
    if (!stalled_fds_.contains(fd)) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
}

void FakeReceiver::StallAfter(const std::string& bytes) {
  SendAll(bytes);
  std::lock_guard lock(mu_);
  // The bytes go out first. Then every connection open at this moment gets nothing more, neither
  // pushes nor answers; connections accepted later are not stalled.
  stalled_fds_.insert(open_fds_.begin(), open_fds_.end());
}

void FakeReceiver::Push(const std::string& message) { SendAll(Packet(message)); }

void FakeReceiver::PushBytes(const std::string& bytes) { SendAll(bytes); }

void FakeReceiver::SetSilent(bool silent) {
  {
    std::lock_guard lock(mu_);
    silent_ = silent;
  }
  silence_.notify_all();
}

void FakeReceiver::CloseConnections() {
  std::lock_guard lock(mu_);
  // Only shuts the sockets down: each Serve thread then sees recv fail and closes its own fd.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void FakeReceiver::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  silence_.notify_all();
  // Listening stops first, then connections are shut so Serve threads end, and the UDP thread is
  // joined before its socket closes.
  StopListening();
  CloseConnections();
  if (udp_thread_.joinable()) {
    udp_thread_.request_stop();
    udp_thread_.join();
  }
  if (udp_fd_ >= 0) ::close(udp_fd_);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    // Threads are moved out under mu_ and joined without it, since Serve threads take mu_ as they
    // end.
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

}  // namespace tx::testing
