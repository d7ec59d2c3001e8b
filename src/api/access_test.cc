/*
 * Table tests for the access helpers. Each row gives an input and the expected result, and the
 * input is streamed into the failure message so a failing row names itself. HostIsLocal runs with
 * "den-pc" as the own host name, and its rows cover ports, trailing dots, userinfo, extra colons,
 * out-of-range ports and brackets.
 */
#include "api/access.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tx::api {
namespace {

TEST(NormOriginTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://localhost:8765", "http://localhost:8765"},
           {"HTTP://LOCALHOST:5173", "http://localhost:5173"},
           {"  https://tarnix.example/path?q#f ", "https://tarnix.example"},
           {"http://192.168.1.20:8765", "http://192.168.1.20:8765"},
           {"http://[::1]:8765", "http://[::1]:8765"},
           {"https://example.com:443", "https://example.com:443"},
           {"null", ""},
           {"", ""},
           {"localhost:8765", ""},
           {"http://", ""},
           {"http://exa mple.com", ""},
           {"http://example.com:80x", ""},
       }) {
    EXPECT_EQ(NormOrigin(c.in), c.want) << c.in;
  }
}

TEST(LoopbackOriginTest, Table) {
  struct Case {
    std::string origin;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://localhost:8765", true},
           {"http://localhost", true},
           {"http://127.0.0.1:9000", true},
           {"http://[::1]:8765", true},
           {"https://localhost:8765", false},
           {"http://127.0.0.2", false},
           {"http://localhost.evil.example", false},
           {"null", false},
       }) {
    EXPECT_EQ(LoopbackOrigin(c.origin), c.want) << c.origin;
  }
}

// Covers the IPv4 127/8 range and its IPv4-mapped IPv6 form. Names are not resolved, so
// "localhost" and the empty string are false.
TEST(IsLoopbackIPTest, Table) {
  struct Case {
    std::string ip;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.9.8.7", true},
                                         {"::1", true},
                                         {"::ffff:127.0.0.1", true},
                                         {"::ffff:192.168.1.2", false},
                                         {"192.168.1.2", false},
                                         {"", false},
                                         {"localhost", false}}) {
    EXPECT_EQ(IsLoopbackIP(c.ip), c.want) << c.ip;
  }
}

// IPv4 and mapped IPv4 keep their plain address, and global IPv6 collapses to its /64. Link-local
// addresses collapse to fe80::/10 with their zone, so different links stay apart, while a zone on
// a non-link-local address is dropped.
TEST(AddressGroupTest, Table) {
  struct Case {
    std::string ip;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.2", "192.168.1.2"},
                                         {"::ffff:192.168.1.2", "192.168.1.2"},
                                         {"fd00:1:2:3:4:5:6:7", "fd00:1:2:3::/64"},
                                         {"fd00:1:2:3::99", "fd00:1:2:3::/64"},
                                         {"fe80::1", "fe80::/10"},
                                         // A link's addresses, with its name.
                                         {"fe80::1:70%eth0", "fe80::/10%eth0"},
                                         {"fe80::9:1:2:3%eth0", "fe80::/10%eth0"},
                                         {"fe80:0:0:5::1%eth0", "fe80::/10%eth0"},
                                         {"fe80::1:70%wlan0", "fe80::/10%wlan0"},
                                         {"fd00:1:2:3::99%eth0", "fd00:1:2:3::/64"},
                                         {"::ffff:10.0.0.7", "10.0.0.7"},
                                         {"nonsense", "nonsense"}}) {
    EXPECT_EQ(AddressGroup(c.ip), c.want) << c.ip;
  }
}

TEST(HostIsLocalTest, Table) {
  struct Case {
    std::string host;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"localhost:8765", true},
                                         {"LOCALHOST", true},
                                         {"127.0.0.1:8765", true},
                                         {"[::1]:8765", true},
                                         {"den-pc:8765", true},
                                         {"DEN-PC", true},
                                         {"evil.example:8765", false},
                                         {"localhost.evil.example", false},
                                         {"192.168.1.20:8765", false},
                                         {"", false},
                                         {"localhost.:8765", true},
                                         {"127.0.0.2", true},
                                         {"localhost:8765@evil.example", false},
                                         {"evil.example@localhost:8765", false},
                                         {"localhost:8765:80", false},
                                         {"localhost:", false},
                                         {"localhost:123456", false},
                                         {"localhost:65536", false},
                                         {"[::1]:65535", true},
                                         {"localhost:80x", false},
                                         {"localhost/evil", false},
                                         {"localhost evil", false},
                                         {"::1", false},
                                         {"[::1]", true},
                                         {"[::1]x", false},
                                         {"[::1]:", false},
                                         {"[localhost]:8765", false},
                                         {":8765", false}}) {
    // With "den-pc" as the own name, "den-pc:8765" and "DEN-PC" count as local, since the
    // comparison ignores case.
    EXPECT_EQ(HostIsLocal(c.host, "den-pc"), c.want) << c.host;
  }
  // With no own host name, a name other than localhost or a loopback literal is never local.
  EXPECT_FALSE(HostIsLocal("x", ""));
}

}  // namespace
}  // namespace tx::api
