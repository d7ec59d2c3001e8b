// Wake-on-LAN magic packets.
#include "netutil/wol.h"

#include <sys/socket.h>
#include <unistd.h>

#include "netutil/mac.h"
#include "netutil/sock.h"

namespace tx::netutil {
namespace {

// Only '0' to '9' and lower-case 'a' to 'f' count; anything else gives -1, which MagicPacket
// reports as a bad address.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Sends one datagram to host:port with broadcasts permitted.
bool SendDatagram(const std::string& host, int port, std::string_view data) {
  sockaddr_in to{};
  if (!MakeSockaddrV4(host, port, &to)) return false;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  // True only when the whole datagram went out in one call; MSG_NOSIGNAL keeps a failed send from
  // raising SIGPIPE.
  return ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(data.size());
}

}  // namespace

Result<std::string> MagicPacket(std::string_view mac) {
  std::string norm = NormalizeMAC(mac);
  if (norm.size() != 17) return Fail(Error("that isn't a MAC address"));
  std::string addr;
  // Reads the digit pairs at 0, 3, 6, 9, 12 and 15, never the characters between them; "0a" gives
  // 0 * 16 + 10 = 10.
  for (size_t i = 0; i < 17; i += 3) {
    int hi = HexDigit(norm[i]), lo = HexDigit(norm[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("that isn't a MAC address"));
    addr.push_back(static_cast<char>(hi * 16 + lo));
  }
  // Six 0xff bytes, then the six address bytes sixteen times: 6 + 16 * 6 = 102 bytes.
  std::string packet(6, '\xff');
  for (int i = 0; i < 16; i++) packet += addr;
  return packet;
}

std::vector<std::string> WakeTargets(const HostFacts& facts) {
  std::vector<std::string> out{"255.255.255.255"};
  for (const Net& n : LocalNets(facts)) out.push_back(FormatIPv4(n.Broadcast()));
  return out;
}

Status WakeOnLAN(std::string_view mac, const HostFacts& facts) {
  // Checked before the targets are listed, so a bad address sends nothing.
  if (Result<std::string> packet = MagicPacket(mac); !packet) return Fail(packet.error());
  return WakeOnLANTo(mac, WakeTargets(facts), {9, 7});
}

Status WakeOnLANTo(std::string_view mac, const std::vector<std::string>& targets,
                   const std::vector<int>& ports) {
  Result<std::string> packet = MagicPacket(mac);
  if (!packet) return Fail(packet.error());
  // Succeeds if any one target and port took the datagram; with no targets or no ports nothing is
  // sent and it fails.
  bool sent = false;
  for (const std::string& target : targets) {
    for (int port : ports) {
      if (SendDatagram(target, port, *packet)) sent = true;
    }
  }
  if (!sent) return Fail(Error("couldn't send the wake-up signal"));
  return {};
}

}  // namespace tx::netutil
