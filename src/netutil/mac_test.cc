// MAC normalising, the MAC trace over fake sources and a fake setup page, the
// command runner, and the magic packet.
#include "netutil/mac.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "netutil/http_client.h"
#include "netutil/neterr.h"
#include "netutil/sock.h"
#include "netutil/wol.h"
#include "testing/eventually.h"

namespace tx::netutil {
namespace {

using ::testing::ElementsAre;

// Checks the netutil MAC helpers one rule at a time, and each TEST builds its own inputs. Most
// trace and neighbour-table cases make a Fixture. Its MACSources read a temporary file holding
// /proc/net/arp-style text, and its run hook records each argv and stop_token and returns canned
// output, so no tool starts. Several cases copy that hook and file into DefaultMACSources for one
// platform. Setup page cases serve answers from an httplib server on a loopback address in its own
// thread, which must be stopped and joined before results are checked. CheckDeviceMAC cases
// install a host resolver with SetHostResolver and set it back to nullptr after each use.
TEST(MAC, Normalize) {
  struct Case {
    std::string in, want;
  };
  // The rows give the rules together. Colon, dash or no separators, even mixed, are accepted and
  // lowered, and the first six-group address in surrounding text is taken. The all-zero and all-FF
  // addresses, five groups, an extra hex digit, a leading letter and non-hex digits each give an
  // empty result.
  for (const Case& c : std::vector<Case>{
           {"AABBCCDDEEFF", "aa:bb:cc:dd:ee:ff"},
           {"aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:ff"},
           {"  AA:BB:CC:DD:EE:FF\n", "aa:bb:cc:dd:ee:ff"},
           {"aa:bb-cc:dd-ee:ff", "aa:bb:cc:dd:ee:ff"},
           {"? (192.168.1.20) at AA:BB:CC:DD:EE:FF [ether] on eth0", "aa:bb:cc:dd:ee:ff"},
           {"first 01:02:03:04:05:06 then 0a:0b:0c:0d:0e:0f", "01:02:03:04:05:06"},
           {"00-00-00-00-00-00", ""},
           {"FF:FF:FF:FF:FF:FF", ""},
           {"aabbccddeef", ""},
           {"aa:bb:cc:dd:ee", ""},
           {"aa:bb:cc:dd:ee:ff0", ""},  // no word boundary after the sixth group
           {"xaa:bb:cc:dd:ee:ff", ""},
           {"aabbccddeegg", ""},
           {"aa:bb:cc:dd:ee:fg", ""},
           {"", ""},
       }) {
    // Streaming c.in names the failing row, since one TEST covers every row.
    EXPECT_EQ(NormalizeMAC(c.in), c.want) << c.in;
  }
}

TEST(MAC, MagicPacket) {
  Result<std::string> p = MagicPacket("AA-BB-CC-DD-EE-0F");
  ASSERT_TRUE(p.has_value());
  // The packet is 102 bytes: a 6-byte run of 0xff, then the 6-byte address 16 times, so 6 + 16 × 6
  // = 102.
  ASSERT_EQ(p->size(), 102u);
  EXPECT_EQ(p->substr(0, 6), std::string(6, '\xff'));
  // Copy i starts at 6 + 6i, so the last one (i = 15) fills bytes 96 to 101. The dash-separated
  // uppercase input still yields the raw bytes aa bb cc dd ee 0f.
  for (int i = 0; i < 16; i++) EXPECT_EQ(p->substr(6 + 6 * i, 6), "\xaa\xbb\xcc\xdd\xee\x0f");

  // A short address, an empty string and the all-zero address are refused by both calls with the
  // same message.
  for (const char* bad : {"aa:bb:cc", "", "00:00:00:00:00:00"}) {
    EXPECT_EQ(MagicPacket(bad).error().message(), "that isn't a MAC address") << bad;
    EXPECT_EQ(WakeOnLAN(bad).error().message(), "that isn't a MAC address") << bad;
  }
}

TEST(MAC, WakeOnLANToEveryTarget) {
  Fd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  MakeSockaddrV4("127.0.0.51", 0, &a);
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // ntohs turns the port from network byte order into the int the wake call takes.
  int port = ntohs(a.sin_port);

  // A target that cannot be sent to does not stop the next one.
  Status s = WakeOnLANTo("aa:bb:cc:dd:ee:02", {"tv.lan", "127.0.0.51"}, {port});
  // The call succeeds because the second target was reached, even though tv.lan could not be sent
  // to.
  ASSERT_TRUE(s.has_value()) << s.error().message();
  char buf[200];
  // MSG_DONTWAIT makes this fail at once instead of hanging if the packet is not already queued
  // when WakeOnLANTo returns.
  ssize_t n = ::recv(rx.get(), buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, 102);
  // The datagram is exactly the magic packet for the same address.
  EXPECT_EQ(std::string(buf, n), *MagicPacket("aa:bb:cc:dd:ee:02"));

  // With tv.lan as its only target, nothing is sent and the call fails with this message.
  EXPECT_EQ(WakeOnLANTo("aa:bb:cc:dd:ee:02", {"tv.lan"}, {port}).error().message(),
            "couldn't send the wake-up signal");
}

// Sources for the trace: a neighbour file written by the test, a fake arp
// that records what it was asked, and setup page ports nobody listens on.
struct Fixture {
  // A unique temporary directory; the destructor removes it with everything in it.
  std::string dir;
  MACSources src;
  // The argv of every call to src.run, in call order. Cases compare it with the exact commands
  // expected, or check it is empty when no tool may run.
  std::vector<std::vector<std::string>> runs;
  std::vector<std::stop_token> stops;  // each run's
  // What src.run returns when arp_fails is false, whatever argv it was given, so it serves as arp,
  // ip or netsh output alike.
  std::string arp_output;
  bool arp_fails = false;
  // Returned by src.run when arp_fails is set. Cases replace it to imitate a tool that is missing,
  // failed or ran too long.
  Error run_error = Error("run arp: No such file or directory");

  Fixture() {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/txnu-mac-XXXXXX";
    dir = mkdtemp(tmpl);
    src.neighbour_file = dir + "/arp";
    // The hook captures this, so any MACSources that copies it keeps writing into this Fixture and
    // must not outlive it.
    src.run = [this](const std::vector<std::string>& argv, Duration,
                     std::stop_token stop) -> Result<std::string> {
      runs.push_back(argv);
      stops.push_back(stop);
      if (arp_fails) return Fail(run_error);
      return arp_output;
    };
    src.cast_http_port = 1;  // refused on the loopback interface
    src.cast_https_port = 1;
    // Bounds the wait for a setup page answer; the case that serves a slow page raises it.
    src.cast_timeout = std::chrono::seconds(2);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  void Neighbours(const std::string& text) {
    // An ASSERT that fails here returns only from this helper, and the caller goes on with no
    // neighbour file.
    ASSERT_TRUE(fs::WriteFile(src.neighbour_file, text, 0644).has_value());
  }
};

constexpr char kProcArp[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "127.0.0.7        0x1         0x2         aa:bb:cc:00:00:01     *        eth0\n"
    "127.0.0.8        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "127.0.0.9        0x1         0x2         aa:bb:cc:00:00:02     *        eth0\n"
    "127.0.0.9        0x1         0x2         AA:BB:CC:00:00:03     *        eth1\n";

TEST(MAC, TraceNeighbourFile) {
  // An IPv4-mapped address is looked for in its dotted form.
  for (const char* ip : {"127.0.0.9", "::ffff:127.0.0.9"}) {
    SCOPED_TRACE(ip);
    Fixture f;
    f.Neighbours(kProcArp);
    // Each iteration gets a fresh Fixture, so runs from one address do not count for the other.
    MACTraceResult r = MACTrace(Context(), ip, f.src);
    EXPECT_EQ(r.mac, "aa:bb:cc:00:00:03");  // the last listing decides
    EXPECT_THAT(r.lines, ElementsAre("neighbour list file: aa:bb:cc:00:00:03"));
    // The file answered, so arp is never run.
    EXPECT_TRUE(f.runs.empty());
  }
}

TEST(MAC, TraceFallsThroughToArp) {
  struct Case {
    std::string name, ip, arp_output;
    bool arp_fails;
    std::string want;
  };
  std::vector<Case> cases = {
      {"linux arp", "127.0.0.8",
       "? (127.0.0.80) at aa:bb:cc:00:00:09 [ether] on eth0\n"
       "? (127.0.0.8) at AA:BB:CC:00:00:04 [ether] on eth0\n",
       false, "aa:bb:cc:00:00:04"},
      {"linux arp with a name", "127.0.0.8",
       "tv.lan (127.0.0.8) at aa:bb:cc:00:00:05 [ether] on eth0\n", false, "aa:bb:cc:00:00:05"},
      {"windows arp", "127.0.0.8",
       "\r\nInterface: 127.0.0.2 --- 0x4\r\n  Internet Address      Physical Address      Type\r\n"
       "  127.0.0.8             aa-bb-cc-00-00-06     dynamic\r\n",
       false, "aa:bb:cc:00:00:06"},
      {"incomplete entry", "127.0.0.8", "? (127.0.0.8) at <incomplete> on eth0\n", false, ""},
      {"arp missing", "127.0.0.8", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Neighbours(kProcArp);
    f.arp_output = c.arp_output;
    f.arp_fails = c.arp_fails;
    MACTraceResult r = MACTrace(Context(), c.ip, f.src);
    EXPECT_EQ(r.mac, c.want);
    // With no address from arp, the setup page is tried on port 1, which refuses, hence no answer.
    if (c.want.empty()) {
      EXPECT_THAT(r.lines, ElementsAre("neighbour list file: TV not listed", "arp: nothing",
                                       "the TV's Chromecast setup page: no answer"));
    } else {
      EXPECT_THAT(r.lines, ElementsAre("neighbour list file: TV not listed", "arp: " + c.want));
    }
    // arp is run once, with the address as its own argument.
    EXPECT_THAT(f.runs, ElementsAre(std::vector<std::string>{"arp", "-a", c.ip}));
  }
}

// Only the steps that run say what they found: no neighbour list file on
// Windows (any account could plant C:\proc\net\arp), the IPv6 neighbour
// table for an IPv6 address (and neither arp nor the setup page, which take
// IPv4), nothing but the file for a name.
TEST(MAC, TraceRunsTheStepsOfTheAddress) {
  struct Case {
    std::string name;
    bool windows;
    std::string ip;
    std::string tool_output;        // of arp, ip or netsh
    std::vector<std::string> argv;  // the one command run ({} for none)
    std::string mac;
    std::vector<std::string> lines;
  };
  // FD77:0::1 is handed to ip as fd77::1, and the uppercase lladdr comes back lowered. For Windows
  // IPv6 the whole netsh table is read, with no address in argv. A name runs nothing and only the
  // file is consulted.
  const std::vector<Case> cases = {
      {"windows ipv4, listed by arp",
       true,
       "127.0.0.9",
       "  127.0.0.9             aa-bb-cc-00-00-06     dynamic\r\n",
       {"arp", "-a", "127.0.0.9"},
       "aa:bb:cc:00:00:06",
       {"arp: aa:bb:cc:00:00:06"}},
      {"windows ipv4, not listed",
       true,
       "127.0.0.9",
       "",
       {"arp", "-a", "127.0.0.9"},
       "",
       {"arp: nothing", "the TV's Chromecast setup page: no answer"}},
      {"linux ipv6",
       false,
       "FD77:0::1",
       "fd77::1 dev veth0 lladdr 02:77:00:00:00:0A REACHABLE\n",
       {"ip", "-6", "neigh", "show", "fd77::1"},
       "02:77:00:00:00:0a",
       {"neighbour table: 02:77:00:00:00:0a"}},
      {"linux ipv6, not listed",
       false,
       "fd77::1",
       "",
       {"ip", "-6", "neigh", "show", "fd77::1"},
       "",
       {"neighbour table: TV not listed"}},
      {"windows ipv6",
       true,
       "fd77::1",
       "Interface 12: Ethernet\r\n\r\nInternet Address     Physical Address   Type\r\n"
       "fd77::1              02-77-00-00-00-0b  Reachable\r\n",
       {"netsh", "interface", "ipv6", "show", "neighbors"},
       "02:77:00:00:00:0b",
       {"neighbour table: 02:77:00:00:00:0b"}},
      {"a name", false, "tv.lan", "", {}, "", {"neighbour list file: TV not listed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Neighbours(kProcArp);
    f.arp_output = c.tool_output;
    // These are the platform's own sources with only the tool runner, the file (off Windows) and
    // the setup page ports replaced, so the steps chosen are the ones DefaultMACSources sets up.
    MACSources src = DefaultMACSources(c.windows);
    src.run = f.src.run;
    src.cast_http_port = src.cast_https_port = 1;
    // Windows keeps its empty neighbour_file, which is what turns the file step off there.
    if (!c.windows) src.neighbour_file = f.src.neighbour_file;
    MACTraceResult r = MACTrace(Context(), c.ip, src);
    EXPECT_EQ(r.mac, c.mac);
    EXPECT_EQ(r.lines, c.lines);
    if (c.argv.empty()) {
      EXPECT_TRUE(f.runs.empty());
    } else {
      EXPECT_THAT(f.runs, ElementsAre(c.argv));
    }
    // ReadNeighbourMAC must give the same address as the trace. This second read runs its tool
    // again, after runs was checked.
    EXPECT_EQ(ReadNeighbourMAC(Context(), c.ip, src).value_or(""), c.mac);
  }
  EXPECT_EQ(DefaultMACSources(true).neighbour_file, "");
  EXPECT_EQ(DefaultMACSources(false).neighbour_file, "/proc/net/arp");
}

TEST(MAC, IPv6NeighbourIn) {
  const std::string linux_out =
      "fd77::2 dev veth0 lladdr 02:77:00:00:00:02 STALE\n"
      "fd77::1 dev veth0 FAILED\n"
      "fe80::1 dev veth0 lladdr 02:77:00:00:00:03 router REACHABLE\n"
      "fd77::1 dev veth1 lladdr 02:77:00:00:00:01 REACHABLE\n";
  // The FAILED row for fd77::1 has no lladdr and is passed over; the veth1 row gives the address.
  EXPECT_EQ(IPv6NeighbourIn(linux_out, "fd77::1", false), "02:77:00:00:00:01");
  // Addresses are compared in canonical form, so fd77:0:0::2 finds the fd77::2 row.
  EXPECT_EQ(IPv6NeighbourIn(linux_out, "fd77:0:0::2", false), "02:77:00:00:00:02");
  // A %zone suffix is dropped before comparing.
  EXPECT_EQ(IPv6NeighbourIn(linux_out, "fe80::1%veth0", false), "02:77:00:00:00:03");
  EXPECT_EQ(IPv6NeighbourIn(linux_out, "fd77::9", false), "");
  // An IPv4 address finds nothing in IPv6 output.
  EXPECT_EQ(IPv6NeighbourIn(linux_out, "10.0.0.1", false), "");
  const std::string windows_out =
      "Interface 1: Loopback Pseudo-Interface 1\r\n\r\n"
      "Internet Address                              Physical Address   Type\r\n"
      "--------------------------------------------  -----------------  -----------\r\n"
      "ff02::c                                                          Permanent\r\n"
      "fd77::1                                       00-00-00-00-00-00  Unreachable\r\n"
      "fd77::1                                       02-77-00-00-00-0c  Reachable\r\n";
  // In netsh output the all-zero Unreachable row is skipped and the later Reachable row answers.
  EXPECT_EQ(IPv6NeighbourIn(windows_out, "fd77::1", true), "02:77:00:00:00:0c");
  // A row with no physical address gives nothing.
  EXPECT_EQ(IPv6NeighbourIn(windows_out, "ff02::c", true), "");
}

TEST(MAC, KeptMACs) {
  const std::string a = "02:77:00:00:00:0a", b = "02:77:00:00:00:0b", c = "02:77:00:00:00:0c",
                    d = "02:77:00:00:00:0d", e = "02:77:00:00:00:0e";
  // The MACs are kept as one comma-separated string; an empty one holds none.
  EXPECT_THAT(KeptMACs(""), ElementsAre());
  EXPECT_THAT(KeptMACs("02-77-00-00-00-0A"), ElementsAre(a));  // as stored before
  // Entries are normalised, junk is dropped, and a repeat keeps only its first place.
  EXPECT_THAT(KeptMACs(a + ", junk," + b + "," + a), ElementsAre(a, b));
  // At most four are kept: of five, the fifth is dropped.
  EXPECT_THAT(KeptMACs(a + "," + b + "," + c + "," + d + "," + e), ElementsAre(a, b, c, d));
  // A pairing puts its card first; one kept moves up; the oldest goes.
  EXPECT_EQ(WithMACFirst("", b), b);
  EXPECT_EQ(WithMACFirst(a, b), b + "," + a);
  // A kept address given in another spelling moves to the front and is not added twice.
  EXPECT_EQ(WithMACFirst(b + "," + a, "02-77-00-00-00-0A"), a + "," + b);
  // Adding a fifth drops d, the last of the four.
  EXPECT_EQ(WithMACFirst(a + "," + b + "," + c + "," + d, e), e + "," + a + "," + b + "," + c);
  // A value that is not a MAC leaves the list unchanged.
  EXPECT_EQ(WithMACFirst(a, "none"), a);
  // Whatever reads one MAC takes the first.
  EXPECT_EQ(NormalizeMAC(WithMACFirst(a, b)), b);
  // KeepsMAC compares normalised forms, so the dashed spelling of a matches; an empty list keeps
  // nothing.
  EXPECT_TRUE(KeepsMAC(b + "," + a, "02-77-00-00-00-0a"));
  EXPECT_FALSE(KeepsMAC(b + "," + a, c));
  EXPECT_FALSE(KeepsMAC("", ""));
}

TEST(MAC, TraceWithoutNeighbourFile) {
  Fixture f;
  // Neighbours is never called, so the file does not exist and opening it fails.
  MACTraceResult r = MACTrace(Context(), "127.0.0.8", f.src);
  // The step's line carries the open error in parentheses, and the check below confirms the
  // closing one ends it.
  EXPECT_THAT(r.lines[0], ::testing::StartsWith("neighbour list file: not allowed (open "));
  EXPECT_EQ(r.lines[0].back(), ')');
}

TEST(MAC, ArpOnlyForDottedIPv4) {
  Fixture f;
  // Only dotted IPv4 reaches arp or the setup page. Names, an option-like -a, text with a shell
  // separator, IPv6 and an empty string are all turned away.
  for (const char* ip : {"tv.lan", "-a", "127.0.0.8; reboot", "::1", ""}) {
    EXPECT_EQ(arpLookup(Context(), ip, f.src), "") << ip;
    EXPECT_EQ(castMACWhy(Context(), ip, f.src).why, "no answer") << ip;
  }
  // None of them started a command.
  EXPECT_TRUE(f.runs.empty());
}

TEST(MAC, CastSetupPage) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string mac, why;
  };
  std::string zeros;
  // zeros holds kMaxDeviceValues copies of "0,", and the case adds a final 0, so the array has one
  // value more than the limit.
  for (size_t i = 0; i < json::kMaxDeviceValues; ++i) zeros += "0,";
  // The second row shows an invalid device_info address does not stop the search, and the
  // top-level mac_address is used. An answer over the value limit is unreadable even though it
  // holds a valid address. A non-200 status is reported with its code and reason.
  std::vector<Case> cases = {
      {"device info", 200, R"({"device_info":{"mac_address":"AA:BB:CC:00:00:07"}})",
       "aa:bb:cc:00:00:07", ""},
      {"top level after a bad device info", 200,
       R"({"device_info":{"mac_address":"none"},"mac_address":"aabbcc000008"})",
       "aa:bb:cc:00:00:08", ""},
      {"net", 200, R"({"net":{"mac_address":"aa-bb-cc-00-00-09"}})", "aa:bb:cc:00:00:09", ""},
      {"no address", 200, R"({"name":"Living room"})", "", "answered without the address"},
      {"not json", 200, "<html>", "", "unreadable answer"},
      {"more values than any device's", 200,
       R"({"mac_address":"aa:bb:cc:00:00:0b","x":[)" + zeros + "0]}", "", "unreadable answer"},
      {"refused", 404, "nope", "", "answered 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Server srv;
    std::string target;
    // Records the request target so the query string castMACWhy sends can be checked.
    srv.Get("/setup/eureka_info", [&](const httplib::Request& req, httplib::Response& res) {
      target = req.target;
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    // The system chooses the port; zero or less means the bind failed.
    int port = srv.bind_to_any_port("127.0.0.21");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until stop, so it runs on its own thread.
    std::thread t([&] { srv.listen_after_bind(); });
    Fixture f;
    f.src.cast_http_port = port;
    CastMAC got = castMACWhy(Context(), "127.0.0.21", f.src);
    // stop must come before join, or the serving thread never returns.
    srv.stop();
    t.join();
    EXPECT_EQ(got.mac, c.mac);
    EXPECT_EQ(got.why, c.why);
    // Only device_info and net are asked for, with detail.
    EXPECT_EQ(target, "/setup/eureka_info?params=device_info,net&options=detail");
  }
}

TEST(MAC, CastSetupPageBodyLimit) {
  httplib::Server srv;
  // A valid answer whose address lies past the first 256 KiB.
  std::string body =
      R"({"pad":")" + std::string(300000, 'x') + R"(","mac_address":"aa:bb:cc:00:00:0a"})";
  srv.Get("/setup/eureka_info", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.22");
  std::thread t([&] { srv.listen_after_bind(); });
  Fixture f;
  f.src.cast_http_port = port;
  CastMAC got = castMACWhy(Context(), "127.0.0.22", f.src);
  srv.stop();
  t.join();
  // The 300000 bytes of padding run past 256 KiB (262144 bytes) before the address begins, and the
  // result is an unreadable answer instead of the address.
  EXPECT_EQ(got.mac, "");
  EXPECT_EQ(got.why, "unreadable answer");
}

TEST(MAC, RunCommand) {
  Result<std::string> out =
      RunCommand({"printf", "%s|%s", "a b", "$HOME;x"}, std::chrono::seconds(5));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "a b|$HOME;x");  // no shell saw the arguments

  // A program that cannot be found is an error, not empty output.
  EXPECT_FALSE(RunCommand({"/nonexistent/txnu-cmd"}, std::chrono::seconds(5)).has_value());
  // A nonzero exit is reported as run, the program name, then exit status and its number.
  EXPECT_EQ(RunCommand({"false"}, std::chrono::seconds(5)).error().message(),
            "run false: exit status 1");

  // A command past its bound is killed and reported.
  Result<std::string> slow = RunCommand({"sleep", "30"}, std::chrono::milliseconds(50));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "run sleep: took too long");
}

// What the neighbour table says of an address, and when it could not be
// read: the tool could not run (or ran past its limit), as opposed to a
// table that was read and does not list the address, whatever its lines.
TEST(MAC, ReadNeighbourMAC) {
  // An error of the ErrExitStatus kind. Windows arp ending this way counts as a table that was
  // read and has no entry, unlike an arp that could not start.
  const Error exit_status = Error::Wrap("run arp: exit status 1", ErrExitStatus());
  struct Case {
    std::string name;
    bool windows;
    bool file;  // the neighbour list file can be read
    std::string ip;
    std::string tool_output;
    std::optional<Error> tool_error;
    std::vector<std::vector<std::string>> runs;
    std::string mac;  // when read
    bool read;
  };
  // On Linux the file is read without running arp, and arp runs only when the file cannot be read;
  // an arp that exits 255 there counts as unread. IPv6 always runs ip. On Windows, netsh lines
  // that are not understood still count as a read table that lists nothing.
  const std::vector<Case> cases = {
      {"linux ipv4: the file is the table, arp is not run",
       false,
       true,
       "127.0.0.9",
       "",
       std::nullopt,
       {},
       "aa:bb:cc:00:00:03",
       true},
      {"linux ipv4: not in the file", false, true, "127.0.0.5", "", std::nullopt, {}, "", true},
      {"linux ipv4 mapped",
       false,
       true,
       "::ffff:127.0.0.7",
       "",
       std::nullopt,
       {},
       "aa:bb:cc:00:00:01",
       true},
      {"linux ipv4 without the file: arp",
       false,
       false,
       "127.0.0.8",
       "? (127.0.0.8) at aa:bb:cc:00:00:04 [ether] on eth0\n",
       std::nullopt,
       {{"arp", "-a", "127.0.0.8"}},
       "aa:bb:cc:00:00:04",
       true},
      {"linux ipv4 without the file or arp",
       false,
       false,
       "127.0.0.8",
       "",
       Error("run arp: No such file or directory"),
       {{"arp", "-a", "127.0.0.8"}},
       "",
       false},
      {"linux arp that could not read the file either",
       false,
       false,
       "127.0.0.8",
       "",
       Error::Wrap("run arp: exit status 255", ErrExitStatus()),
       {{"arp", "-a", "127.0.0.8"}},
       "",
       false},
      {"linux ipv6 without ip",
       false,
       true,
       "fd77::1",
       "",
       Error("run ip: No such file or directory"),
       {{"ip", "-6", "neigh", "show", "fd77::1"}},
       "",
       false},
      {"linux ipv6 past its limit",
       false,
       true,
       "fd77::1",
       "",
       Error("run ip: took too long"),
       {{"ip", "-6", "neigh", "show", "fd77::1"}},
       "",
       false},
      {"windows arp: no entry matches",
       true,
       false,
       "127.0.0.8",
       "",
       exit_status,
       {{"arp", "-a", "127.0.0.8"}},
       "",
       true},
      {"windows arp that could not start",
       true,
       false,
       "127.0.0.8",
       "",
       Error("run arp: not in the system folder"),
       {{"arp", "-a", "127.0.0.8"}},
       "",
       false},
      {"windows netsh in another language, lines not understood",
       true,
       false,
       "fd77::1",
       "Schnittstelle 12: Ethernet\r\nunverstanden\r\n",
       std::nullopt,
       {{"netsh", "interface", "ipv6", "show", "neighbors"}},
       "",
       true},
      {"windows netsh that failed",
       true,
       false,
       "fd77::1",
       "",
       Error::Wrap("run netsh: exit status 1", ErrExitStatus()),
       {{"netsh", "interface", "ipv6", "show", "neighbors"}},
       "",
       false},
      {"a name is in no table", false, true, "tv.lan", "", std::nullopt, {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Without the file, opening it fails and the Linux IPv4 path falls back to arp.
    if (c.file) f.Neighbours(kProcArp);
    f.arp_output = c.tool_output;
    // tool_output and tool_error apply to whichever tool runs, since the hook ignores argv.
    f.arp_fails = c.tool_error.has_value();
    if (c.tool_error) f.run_error = *c.tool_error;
    MACSources src = DefaultMACSources(c.windows);
    src.run = f.src.run;
    if (!c.windows) src.neighbour_file = f.src.neighbour_file;
    Result<std::string> got = ReadNeighbourMAC(Context(), c.ip, src);
    EXPECT_EQ(got.has_value(), c.read);
    if (got) {
      EXPECT_EQ(*got, c.mac);
    } else {
      // Every unread case is of the ErrNoNeighbourTable kind, with the tool's own message in
      // parentheses.
      EXPECT_TRUE(got.error().Is(ErrNoNeighbourTable()));
      EXPECT_EQ(got.error().message(),
                "can't read this computer's neighbour table (" + c.tool_error->message() + ")");
    }
    EXPECT_EQ(f.runs, c.runs);
    // A repeat read agrees with the first; value_or maps an unread table to empty.
    EXPECT_EQ(ReadNeighbourMAC(Context(), c.ip, src).value_or(""), c.mac);
  }
}

// Where the system hands its table to programs (Windows' IP helper), that
// table decides: no file, arp or netsh output is read for it, and the trace
// goes on to arp and the setup page only for an IPv4 address it does not
// list.
TEST(MAC, SystemTableIsTheTable) {
  const std::vector<NeighbourRow> rows = {
      {"127.0.0.7", "00-00-00-00-00-00"},  // still being resolved
      {"127.0.0.7", "AA-BB-CC-00-00-07"},
      {"fd77:0:0:0:0:0:0:1", "aa-bb-cc-00-00-61"},
  };
  EXPECT_EQ(NeighbourRowsMAC(rows, "127.0.0.7"), "aa:bb:cc:00:00:07");
  EXPECT_EQ(NeighbourRowsMAC(rows, "fd77::1"), "aa:bb:cc:00:00:61");
  EXPECT_EQ(NeighbourRowsMAC(rows, "127.0.0.8"), "");

  struct Case {
    std::string name;
    std::string ip;
    std::string asked;                 // the address the table is asked for
    std::optional<std::string> table;  // its answer; nullopt: cannot be read
    std::string mac;
    bool read;
    std::vector<std::string> trace;
    size_t runs;  // commands the trace runs (arp)
  };
  // Only the unlisted IPv4 case goes on to arp. An unlisted IPv6 address ends the trace at the
  // table, and an unreadable table gives a not allowed line with the wrapped error.
  const std::vector<Case> cases = {
      {"ipv4 listed",
       "127.0.0.7",
       "127.0.0.7",
       "AA-BB-CC-00-00-07",
       "aa:bb:cc:00:00:07",
       true,
       {"neighbour table: aa:bb:cc:00:00:07"},
       0},
      {"ipv4-mapped, asked dotted",
       "::ffff:127.0.0.7",
       "127.0.0.7",
       "aa:bb:cc:00:00:07",
       "aa:bb:cc:00:00:07",
       true,
       {"neighbour table: aa:bb:cc:00:00:07"},
       0},
      {"ipv6 in its long spelling, asked short",
       "fd77:0::0:1",
       "fd77::1",
       "aa:bb:cc:00:00:61",
       "aa:bb:cc:00:00:61",
       true,
       {"neighbour table: aa:bb:cc:00:00:61"},
       0},
      {"ipv4 not listed: the trace goes on",
       "127.0.0.8",
       "127.0.0.8",
       "",
       "",
       true,
       {"neighbour table: TV not listed", "arp: nothing"},
       1},
      {"ipv6 not listed: nothing else takes IPv6",
       "fd77::2",
       "fd77::2",
       "",
       "",
       true,
       {"neighbour table: TV not listed"},
       0},
      {"cannot be read",
       "fd77::2",
       "fd77::2",
       std::nullopt,
       "",
       false,
       {"neighbour table: not allowed (can't read this computer's neighbour table "
        "(GetIpNetTable2 failed (1)))"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Neighbours(kProcArp);  // never read while the system's table is there
    MACSources src = DefaultMACSources(/*windows=*/true);
    src.neighbour_file = f.src.neighbour_file;
    src.run = f.src.run;
    src.cast_http_port = src.cast_https_port = 1;
    std::vector<std::string> asked;
    // Records each address it is asked about; the mapped IPv4 address arrives dotted and the long
    // IPv6 spelling arrives compressed.
    src.system_table = [&](const std::string& ip) -> Result<std::string> {
      asked.push_back(ip);
      if (!c.table) return Fail(Error("GetIpNetTable2 failed (1)"));
      return *c.table;
    };
    Result<std::string> got = ReadNeighbourMAC(Context(), c.ip, src);
    ASSERT_EQ(got.has_value(), c.read);
    if (got) {
      EXPECT_EQ(*got, c.mac);
    } else {
      EXPECT_TRUE(got.error().Is(ErrNoNeighbourTable()));
    }
    // ReadNeighbourMAC asks the table exactly once; the trace below asks again, after this check.
    EXPECT_THAT(asked, ElementsAre(c.asked));
    // Reading the system table runs no command.
    EXPECT_TRUE(f.runs.empty());
    MACTraceResult trace = MACTrace(Context(), c.ip, src);
    if (c.runs > 0) trace.lines.resize(2);  // the setup page's line says why it failed
    EXPECT_EQ(trace.lines, c.trace);
    // Every run counted comes from the trace, as the read above ran none.
    EXPECT_EQ(f.runs.size(), c.runs);
  }
}

// The tools run with the caller's context: its end stops them, and an ended
// context runs nothing.
TEST(MAC, TableToolsEndWithTheContext) {
  Fixture f;
  // A context that can be cancelled by hand.
  Context ctx = Context().WithCancel();
  MACSources src = DefaultMACSources(false);
  src.run = f.src.run;
  // Runs ip through the hook with empty output, which counts as a read table listing nothing.
  ASSERT_TRUE(ReadNeighbourMAC(ctx, "fd77::1", src));
  ASSERT_EQ(f.stops.size(), 1u);
  EXPECT_FALSE(f.stops[0].stop_requested());
  // Cancelling after the call returned still reaches the token the hook kept, so the token follows
  // the context, not the call.
  ctx.Cancel();
  EXPECT_TRUE(f.stops[0].stop_requested());
  // With the context ended, the read fails as canceled before any tool runs, and the trace below
  // starts none either, so runs stays at one.
  Result<std::string> ended = ReadNeighbourMAC(ctx, "fd77::1", src);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrCanceled()));
  EXPECT_EQ(MACTrace(ctx, "127.0.0.8", f.src).mac, "");
  EXPECT_EQ(f.runs.size(), 1u);
}

// A setup page that holds its answer: ending the context ends the trace's
// wait for it at once.
TEST(MAC, TraceEndsWithTheContext) {
  httplib::Server srv;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  // The handler blocks until release is set, so the setup page never answers by itself.
  srv.Get("/setup/eureka_info", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    asked = true;
    cv.wait(lock, [&] { return release; });
    res.status = 404;
  });
  int port = srv.bind_to_any_port("127.0.0.23");
  ASSERT_GT(port, 0);
  std::thread t([&] { srv.listen_after_bind(); });
  Fixture f;
  f.src.cast_http_port = port;
  // An hour-long timeout leaves only cancellation to end the wait within the check below.
  f.src.cast_timeout = std::chrono::hours(1);
  Context ctx = Context().WithCancel();
  std::promise<MACTraceResult> traced;
  std::future<MACTraceResult> result = traced.get_future();
  // The trace runs on its own thread and hands its result back through the promise.
  std::thread tracer([&] { traced.set_value(MACTrace(ctx, "127.0.0.23", f.src)); });
  // Waiting until the request has arrived makes the cancel land while the trace waits for the
  // answer.
  EXPECT_TRUE(tx::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return asked;
  }));
  ctx.Cancel();
  // The wait is bounded by kEventuallyLimit and recorded before the handler is released, so a late
  // 404 answer cannot make it pass.
  const bool ended = result.wait_for(tx::testing::kEventuallyLimit) == std::future_status::ready;
  {
    // The handler must be released before the server can stop and its thread be joined.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  tracer.join();
  srv.stop();
  t.join();
  // Asserted only after every thread is joined; returning earlier would destroy joinable
  // std::thread objects, which calls std::terminate.
  ASSERT_TRUE(ended);
  EXPECT_EQ(result.get().lines.back(), "the TV's Chromecast setup page: no answer");
}

TEST(MAC, CheckDeviceMAC) {
  const std::string mine = "aa:bb:cc:dd:ee:01";
  // The error a table read returns when it cannot be read, of the ErrNoNeighbourTable kind.
  const Error unread = Error::Wrap("can't read this computer's neighbour table (run ip: gone)",
                                   ErrNoNeighbourTable());
  // kSame: the check passes. kOther: it fails with ErrOtherDevice. kUnread: it fails with the
  // table's own error.
  enum Want { kSame, kOther, kUnread };
  struct Case {
    const char* name;
    std::string host;
    std::string stored;
    Result<std::string> table;  // what the table lists for the address
    Want want;
    std::string asked;  // the address the table is asked about ("" for none)
  };
  // A table that does not list the address passes. A device with nothing stored also passes and
  // asks nothing. A stored list matches on any of its cards. Hosts are asked about in normal form:
  // IPv6 lowered and compressed, brackets dropped, mapped IPv4 dotted. An unreadable table fails
  // only when something is stored.
  const Case cases[] = {
      {"the device's own MAC", "192.168.1.20", mine, "AA-BB-CC-DD-EE-01", kSame, "192.168.1.20"},
      {"another MAC", "192.168.1.20", mine, "aa:bb:cc:dd:ee:99", kOther, "192.168.1.20"},
      {"not listed", "192.168.1.20", mine, "", kSame, "192.168.1.20"},
      {"no MAC stored", "192.168.1.20", "", "aa:bb:cc:dd:ee:99", kSame, ""},
      {"a host name, looked up", "tv.lan", mine, "aa:bb:cc:dd:ee:99", kOther, "127.0.0.1"},
      {"a host name at the device's own", "tv.lan", mine, mine, kSame, "127.0.0.1"},
      {"one of the kept cards", "192.168.1.20", "aa:bb:cc:dd:ee:02," + mine, "aa:bb:cc:dd:ee:01",
       kSame, "192.168.1.20"},
      {"none of the kept cards", "192.168.1.20", "aa:bb:cc:dd:ee:02," + mine, "aa:bb:cc:dd:ee:99",
       kOther, "192.168.1.20"},
      {"ipv6, the device's own", "FD77::0:1", mine, "aa:bb:cc:dd:ee:01", kSame, "fd77::1"},
      {"ipv6, another MAC", "[fd77::1]", mine, "aa:bb:cc:dd:ee:99", kOther, "fd77::1"},
      {"ipv4-mapped, another MAC", "::ffff:192.168.1.20", mine, "aa:bb:cc:dd:ee:99", kOther,
       "192.168.1.20"},
      {"a table that can't be read", "fd77::1", mine, Fail(unread), kUnread, "fd77::1"},
      {"a table that can't be read, nothing kept", "fd77::1", "", Fail(unread), kSame, ""},
  };
  // Names are looked up where the machine's own hosts file cannot change
  // the answer ("localhost" may also give ::1).
  SetHostResolver([](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    // Only tv.lan resolves, to 127.0.0.1.
    if (host == "tv.lan") return std::vector<std::string>{"127.0.0.1"};
    return Fail(Error("lookup: no such host"));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // Returns the case's table answer, value or error, and records each address it was given.
    NeighbourFunc table = [&](const std::string& ip) {
      asked.push_back(ip);
      return c.table;
    };
    // Port 0: no connection is made, the table is read once.
    MACCheck got{"before", "before"};
    Status st = CheckDeviceMAC(Context(), c.host, c.stored, 0, table, &got);
    EXPECT_EQ(st.has_value(), c.want == kSame);
    if (c.want == kOther) {
      EXPECT_TRUE(st.error().Is(ErrOtherDevice()));
      // seen holds the table's answer in normalised form.
      EXPECT_EQ(got.seen, NormalizeMAC(*c.table));
    }
    if (c.want == kUnread) {
      EXPECT_EQ(st.error().message(), unread.message());
    }
    EXPECT_EQ(asked,
              c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
    // address is the one the table was asked about, or empty when none was.
    EXPECT_EQ(got.address, c.asked);
  }
  // Reset so later lookups use the system resolver again.
  SetHostResolver(nullptr);

  // A name is checked where a request to it goes: the installed resolver's
  // answer, where one is installed.
  SetHostResolver([](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    if (host == "kodi.lan") return std::vector<std::string>{"127.0.0.77"};
    return Fail(Error("lookup: no such host"));
  });
  std::vector<std::string> asked;
  MACCheck named;
  Status by_name = CheckDeviceMAC(
      Context(), "kodi.lan", mine, 0,
      [&](const std::string& ip) {
        asked.push_back(ip);
        return mine;
      },
      &named);
  SetHostResolver(nullptr);
  EXPECT_TRUE(by_name) << by_name.error().message();
  // The table is asked about the resolver's address for kodi.lan.
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.77"});
  EXPECT_EQ(named.address, "127.0.0.77");

  // An ended context reads nothing and passes nothing.
  Context done = Context().WithCancel();
  done.Cancel();
  Status ended =
      CheckDeviceMAC(done, "192.168.1.20", mine, 0, [&](const std::string&) { return mine; });
  ASSERT_FALSE(ended);
  // Cancelled before anything is read, the check fails as canceled.
  EXPECT_TRUE(ended.error().Is(ErrCanceled()));

  // With a port, a connection is made first, so that the table holds
  // whoever has the address now; then the table is read.
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  ASSERT_EQ(::fcntl(server, F_SETFL, O_NONBLOCK), 0);  // accept tells, never waits
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  size_t reads = 0;
  // Stays -1 unless the table callback finds a pending connection.
  int accepted = -1;
  MACCheck at;
  // localhost resolves through the system again, as the resolver was reset, and the connection
  // goes to the listener's port.
  Status got = CheckDeviceMAC(
      Context(), "localhost", mine, port,
      [&](const std::string&) {
        ++reads;
        // With the socket non-blocking, this succeeds only if the connection was made before the
        // table was read.
        accepted = ::accept(server, nullptr, nullptr);  // the connection came first
        return std::string("aa:bb:cc:dd:ee:99");
      },
      &at);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrOtherDevice()));
  EXPECT_EQ(got.error().message(), "another device now has this address");
  // The table is read once.
  EXPECT_EQ(reads, 1u);
  EXPECT_GE(accepted, 0);
  EXPECT_EQ(at.address, "127.0.0.1");  // where the name was reached
  if (accepted >= 0) ::close(accepted);
  ::close(server);

  // A refusal answers too: the address's holder is in the table now.
  reads = 0;
  // The listener is closed, so the port refuses. A refusal still counts as an answer, and the
  // table is read once.
  EXPECT_TRUE(CheckDeviceMAC(Context(), "127.0.0.1", mine, port, [&](const std::string&) {
    ++reads;
    return mine;
  }));
  EXPECT_EQ(reads, 1u);

  // No answer at all (TCP to a multicast address fails at once, and nothing
  // is sent): an entry of the table may be stale, so nothing passes and the
  // table is not read.
  reads = 0;
  Status silent = CheckDeviceMAC(Context(), "224.0.0.1", mine, 8080, [&](const std::string&) {
    ++reads;
    return mine;
  });
  ASSERT_FALSE(silent);
  // The failure is classed as unreachable and the table is never read.
  EXPECT_EQ(KindOf(silent.error()), NetKind::kUnreachable) << silent.error().message();
  EXPECT_EQ(reads, 0u);

  // The system's table never lists loopback addresses.
  for (const char* loopback : {"127.0.0.5", "::1", "::ffff:127.0.0.1"}) {
    // These calls use no hook. Loopback addresses in IPv4, IPv6 and mapped form each give an empty
    // result.
    EXPECT_EQ(SystemNeighbourMAC(Context(), loopback), "") << loopback;
  }
}

}  // namespace
}  // namespace tx::netutil
