// The fake mDNS responder. See fake_mdns.h.
#include "testing/googletv/fake_mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/strings.h"
#include "drivers/googletv/mdns.h"
#include "netutil/dns.h"

namespace tx::testing {
namespace {

// Appends v as two bytes, high byte first, which is the byte order DNS uses on the wire.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Writes a name as DNS labels with no compression: each label is a length byte and then its bytes,
// and a zero byte ends the name. For example, ["_tcp","local"] becomes 4 "_tcp" 5 "local" 0.
void PutLabels(std::string& out, const std::vector<std::string>& labels) {
  for (const std::string& l : labels) {
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  out.push_back('\0');
}

// Splits a dotted name into its labels and drops empty parts. A trailing or doubled dot therefore
// adds no empty label: "Android-3.local." gives ["Android-3","local"].
std::vector<std::string> Labels(const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& l : Split(name, ".")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Writes one resource record: owner name, type, class, a fixed TTL, then rdata prefixed by its
// two-byte length.
void PutRecord(std::string& out, const std::vector<std::string>& owner, uint16_t type, uint16_t cls,
               const std::string& data) {
  PutLabels(out, owner);
  Put16(out, type);
  Put16(out, cls);
  out += std::string_view("\0\0\0\x78", 4);  // 120 s
  Put16(out, static_cast<uint16_t>(data.size()));
  out += data;
}

}  // namespace

Result<std::unique_ptr<FakeMdns>> FakeMdns::Start(FakeMdnsOptions options) {
  std::unique_ptr<FakeMdns> m(new FakeMdns(std::move(options)));
  // The announced TVs start as the ones in the options. SetTVs can replace them later, under mu_.
  m->tvs_ = m->opt_.tvs;
  netutil::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  // In group mode the socket binds the wildcard address on the mDNS port so that datagrams sent to
  // the group reach it. Otherwise it binds the given unicast address and port.
  std::string host = m->opt_.group ? "0.0.0.0" : m->opt_.addr;
  int port = m->opt_.group ? 5353 : m->opt_.port;
  if (!netutil::MakeSockaddrV4(host, port, &sa)) return Fail(Error("bad address " + host));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(Errorf("listen udp {}:{}: {}", host, port, netutil::ErrnoText(errno)));
  }
  if (m->opt_.group) {
    ip_mreq mreq{};
    inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      return Fail(Errorf("join 224.0.0.251 on the loopback: {}", netutil::ErrnoText(errno)));
    }
  }
  // Reads back the bound port, which matters when port 0 asked the kernel for a free one.
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  m->port_ = ntohs(sa.sin_port);
  m->fd_ = std::move(fd);
  // The thread keeps a raw pointer. The destructor joins it before the object's members are
  // destroyed.
  FakeMdns* self = m.get();
  m->thread_ = std::jthread([self](std::stop_token stop) { self->Serve(stop); });
  return m;
}

FakeMdns::~FakeMdns() {
  // A stop request alone would not wake the poll in Serve, which waits with no timeout. The
  // waker's fd turning readable ends it.
  thread_.request_stop();
  wake_.Signal();
  if (thread_.joinable()) thread_.join();
}

int FakeMdns::Questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

int FakeMdns::Answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

std::string FakeMdns::LastQuery() const {
  std::lock_guard lock(mu_);
  return last_;
}

int FakeMdns::LastAskerPort() const {
  std::lock_guard lock(mu_);
  return last_port_;
}

void FakeMdns::SetTVs(std::vector<AnnouncedTV> tvs) {
  std::lock_guard lock(mu_);
  tvs_ = std::move(tvs);
}

std::string FakeMdns::AnswerFor(const AnnouncedTV& tv) const {
  std::vector<std::string> service = Labels(opt_.service);
  std::vector<std::string> instance = {tv.instance};
  instance.insert(instance.end(), service.begin(), service.end());
  std::vector<std::string> host = Labels(tv.host);

  std::string out;
  Put16(out, 0);       // ID
  Put16(out, 0x8400);  // an authoritative response
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 0);
  Put16(out, tv.ptr_only ? 0 : 2);
  std::string ptr;
  PutLabels(ptr, instance);
  PutRecord(out, service, googletv::kTypePTR, 1, ptr);
  if (!tv.ptr_only) {
    std::string srv;
    Put16(srv, 0);
    Put16(srv, 0);
    Put16(srv, static_cast<uint16_t>(tv.port));
    PutLabels(srv, host);
    PutRecord(out, instance, googletv::kTypeSRV, 0x8001, srv);
    in_addr a{};
    inet_pton(AF_INET, tv.ip.c_str(), &a);
    PutRecord(out, host, googletv::kTypeA, 0x8001,
              std::string(reinterpret_cast<const char*>(&a), 4));
  }
  return out;
}

void FakeMdns::Serve(std::stop_token stop) {
  char buf[9000];
  while (!stop.stop_requested()) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    // Only EINTR retries the poll at once. Other poll errors fall through to recvfrom, which fails
    // on the non-blocking socket and loops.
    if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
    if (p[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    std::string_view msg(buf, static_cast<size_t>(n));
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::string asker = fmt::format("{}:{}", ip, ntohs(from.sin_port));

    // The first question's name starts right after the 12-byte DNS header. Only that first
    // question is looked at.
    std::optional<netutil::DnsName> q =
        msg.size() >= 12 ? netutil::ReadDnsName(msg, 12) : std::nullopt;
    // After the name come QTYPE and QCLASS, four bytes in all. QTYPE is big-endian, so the bytes 0
    // and 12 mean type 12, PTR.
    bool ptr = q && q->next + 4 <= msg.size() && msg[q->next] == 0 && msg[q->next + 1] == 12;
    bool ours = ptr && EqualFold(q->text, opt_.service);
    std::vector<AnnouncedTV> tvs;
    {
      std::lock_guard lock(mu_);
      // Every datagram is recorded, even one that is not a question for the service. Only
      // questions for the service raise questions_ and get answers.
      last_ = std::string(msg);
      last_port_ = ntohs(from.sin_port);
      if (ours) {
        questions_++;
        // The TV list is copied under the lock so that building and sending answers happens
        // without holding mu_.
        tvs = tvs_;
      }
    }
    if (opt_.on_log) {
      opt_.on_log(fmt::format("mdns <- {} asks for {}", asker, q ? Quote(q->text) : "?"));
    }
    for (const AnnouncedTV& tv : tvs) {
      std::string answer = AnswerFor(tv);
      // Each TV gets its own datagram, sent by unicast back to the asker's address and port.
      // answers_ counts only the sends that succeeded.
      if (::sendto(fd_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   sizeof from) < 0) {
        continue;
      }
      std::lock_guard lock(mu_);
      answers_++;
    }
  }
}

}  // namespace tx::testing
