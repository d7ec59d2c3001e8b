// SSDP, broadcasts and Wake-on-LAN between two network namespaces that the
// test makes and removes; skipped when namespaces cannot be made.
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>

#include "netutil/addr.h"
#include "netutil/netns_testutil.h"
#include "netutil/sock.h"
#include "netutil/ssdp.h"
#include "netutil/wol.h"

namespace tx::netutil {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Opens a close-on-exec UDP socket bound to host:port; a failed address conversion or bind marks
// the test failed but does not stop it, and the socket is returned anyway.
Fd BoundUDP(const std::string& host, int port) {
  sockaddr_in a{};
  EXPECT_TRUE(MakeSockaddrV4(host, port, &a));
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Receives one datagram within the bound; false when none came.
bool Receive(int fd, std::string* data, sockaddr_in* from, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  // A time-out (0) and a poll error (-1) both report that nothing came.
  if (::poll(&p, 1, limit_ms) <= 0) return false;
  char buf[2048];
  socklen_t len = sizeof *from;
  // A datagram longer than the 2048-byte buffer is cut to its first 2048 bytes.
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &len);
  if (n < 0) return false;
  data->assign(buf, n);
  return true;
}

// Sends `text` as one datagram back to `to`; the send's result is not checked.
void Reply(int fd, const sockaddr_in& to, const std::string& text) {
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

TEST(LanNetns, SSDPSearch) {
  testing::NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();

  std::vector<std::string> searches;
  // The search starts only after the device has joined the multicast group, so the first M-SEARCH
  // cannot go out before anyone in B listens for it.
  std::latch ready(1);
  std::jthread device = ns.RunInB([&] {
    Fd fd = BoundUDP("0.0.0.0", 1900);
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    // The group is joined on B's own address, so the membership is on B's interface.
    inet_pton(AF_INET, ns.b_ip().c_str(), &m.imr_interface);
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    ready.count_down();
    for (int i = 0; i < 2; i++) {
      std::string msg;
      sockaddr_in from{};
      // Returns when no search arrives within 5 s, so the thread ends even if fewer than two
      // searches come.
      if (!Receive(fd.get(), &msg, &from, 5000)) return;
      searches.push_back(msg);
      // The same device answers each search with the same USN; on the first
      // it also answers for a second service, and sends some noise.
      Reply(fd.get(), from,
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nlocation: "
            "http://10.77.0.2:1400/xml/device_description.xml\r\nSERVER: Linux UPnP/1.0\r\nst: "
            "urn:schemas-upnp-org:device:ZonePlayer:1\r\nUSN: uuid:RINCON_1::urn:schemas-upnp-org:"
            "device:ZonePlayer:1\r\n\r\n");
      if (i == 0) {
        Reply(fd.get(), from, "not an http answer at all");
        Reply(fd.get(), from, "HTTP/1.1 200 OK\r\nUSN: uuid:RINCON_1::upnp:rootdevice\r\n\r\n");
      }
    }
  });
  ready.wait();

  std::vector<SSDPResponse> got;
  ns.RunInA([&] {
      got = SSDPSearch(Context(), "urn:schemas-upnp-org:device:ZonePlayer:1",
                       std::chrono::milliseconds(1500));
    }).join();
  // Joined only after the search returns, so `searches` is complete before it is checked.
  device.join();

  // The search went out twice, and both copies have the same text.
  ASSERT_EQ(searches.size(), 2u);
  for (const std::string& s : searches) {
    EXPECT_EQ(s,
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
              "2\r\nST: urn:schemas-upnp-org:device:ZonePlayer:1\r\n\r\n");
  }
  // The noise datagram is not counted, and the same USN answered to both searches is counted once.
  // That leaves the ZonePlayer answer and the rootdevice answer, in the order they were sent.
  ASSERT_EQ(got.size(), 2u);
  // The IP is the address the answer came from, which is B's.
  EXPECT_EQ(got[0].IP, ns.b_ip());
  EXPECT_EQ(got[0].Location, "http://10.77.0.2:1400/xml/device_description.xml");
  EXPECT_EQ(got[0].ST, "urn:schemas-upnp-org:device:ZonePlayer:1");
  EXPECT_EQ(got[0].USN, "uuid:RINCON_1::urn:schemas-upnp-org:device:ZonePlayer:1");
  EXPECT_EQ(got[0].Server, "Linux UPnP/1.0");
  EXPECT_EQ(got[1].IP, ns.b_ip());
  EXPECT_EQ(got[1].USN, "uuid:RINCON_1::upnp:rootdevice");
  // The rootdevice answer has no location header, so its Location is empty.
  EXPECT_EQ(got[1].Location, "");
}

TEST(LanNetns, BroadcastsAndWakeOnLAN) {
  testing::NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();

  std::vector<std::string> broadcasts, nets, ips, subnets;
  ns.RunInA([&] {
      broadcasts = Broadcasts();
      for (const Net& n : LocalNets()) nets.push_back(n.CIDR());
      ips = LocalIPs();
      subnets = LocalSubnets();
    }).join();
  std::string bcast = ns.subnet() + ".255";
  // The limited broadcast comes first, then the directed one twice. For a subnet() of "x.y.z" that
  // is "x.y.z.255".
  EXPECT_THAT(broadcasts, ElementsAre("255.255.255.255", bcast, bcast));
  EXPECT_THAT(nets, ElementsAre(ns.subnet() + ".0/24"));
  EXPECT_THAT(ips, ElementsAre(ns.a_ip()));
  // The subnet is the /24 prefix with its trailing dot, for example "x.y.z.".
  EXPECT_THAT(subnets, ElementsAre(ns.subnet() + "."));

  // What arrives on ports 9 and 7 of the other namespace.
  std::mutex mu;
  // Keyed by port. Both listener threads write here, so every push happens under `mu`.
  std::map<int, std::vector<std::string>> packets;
  // Counts down once per listener, so WakeOnLAN sends only after both ports are bound.
  std::latch ready(2);
  auto listen = [&](int port) {
    // `port` is captured by value because the thread outlives the call to `listen` that received
    // it.
    return ns.RunInB([&, port] {
      Fd fd = BoundUDP("0.0.0.0", port);
      int one = 1;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
      ready.count_down();
      std::string data;
      sockaddr_in from{};
      // Two targets: the limited and the directed broadcast.
      for (int i = 0; i < 2 && Receive(fd.get(), &data, &from, 5000); i++) {
        std::lock_guard<std::mutex> l(mu);
        packets[port].push_back(data);
      }
    });
  };
  std::jthread p9 = listen(9), p7 = listen(7);
  ready.wait();
  Status sent;
  ns.RunInA([&] { sent = WakeOnLAN("AA-BB-CC-DD-EE-01"); }).join();
  p9.join();
  p7.join();
  // Checked after both joins, so the listeners have ended before `packets` is read.
  ASSERT_TRUE(sent.has_value()) << sent.error().message();

  // The wake-up packet is 6 bytes of 0xff, then the MAC's 6 bytes 16 times: 6 + 16 × 6 = 102
  // bytes. The hyphenated upper-case MAC gives the bytes aa bb cc dd ee 01.
  std::string want(6, '\xff');
  for (int i = 0; i < 16; i++) want += "\xaa\xbb\xcc\xdd\xee\x01";
  ASSERT_EQ(want.size(), 102u);
  for (int port : {9, 7}) {
    SCOPED_TRACE(port);
    // Each port got the packet twice, once per broadcast target.
    EXPECT_THAT(packets[port], ElementsAre(want, want));
  }
}

// A namespace of this thread's own with no interface up: nothing can be sent.
TEST(LanNetns, NowhereToSend) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  Status woke;
  // These start out non-empty, so the empty checks below prove the calls replaced them.
  std::vector<SSDPResponse> found{SSDPResponse{}};
  std::vector<std::string> ips{"x"};
  std::jthread([&] {
    // unshare moves only this helper thread into a new, empty network namespace; the test's own
    // thread keeps its namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    woke = WakeOnLAN("aa:bb:cc:dd:ee:ff");
    found = SSDPSearch(Context(), "ssdp:all", std::chrono::milliseconds(100));
    ips = LocalIPs();
  }).join();
  ASSERT_FALSE(woke.has_value());
  EXPECT_EQ(woke.error().message(), "couldn't send the wake-up signal");
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(ips.empty());
}

}  // namespace
}  // namespace tx::netutil
