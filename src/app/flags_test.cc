/*
 * Checks ParseFlags against a table of argument lists, each parsed over defaults whose data is
 * "/def". A case expects either an exact error message or exact field values. A second test checks
 * fragments of Usage's layout.
 */
#include "app/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tx::app {
namespace {

// One message serves every -listen address that is not HOST:PORT.
constexpr char kBadListen[] = "-listen: expected HOST:PORT, e.g. 127.0.0.1:8765";

TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for success
    // Fields are filled by position (args, error, data, listen, app, open, noinstall); fields left
    // out keep the defaults passed to ParseFlags.
    std::string data = "/def", listen = "";
    bool app = false, open = true, noinstall = false;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-data", "/d"}, "", "/d"},
      {{"--data=/d", "-listen=127.0.0.1:9000"}, "", "/d", "127.0.0.1:9000"},
      {{"-listen", ":1234", "-app"}, "", "/def", ":1234", true},
      {{"-open=false"}, "", "/def", "", false, false},
      {{"-open=0", "-noinstall"}, "", "/def", "", false, false, true},
      // A switch takes no next argument: parsing stops at "false".
      {{"-open", "false", "-app"}, "", "/def", "", false, true},
      {{"-data"}, "flag needs an argument: -data"},
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-open=maybe"}, "invalid boolean value \"maybe\" for -open: parse error"},
      {{"---data=x"}, "bad flag syntax: ---data=x"},
      {{"--", "-nosuch"}, ""},
      {{"-listen", "localhost:8765"}, "", "/def", "localhost:8765"},
      {{"-listen=[::1]:8765"}, "", "/def", "[::1]:8765"},
      {{"-listen=:0"}, "", "/def", ":0"},
      {{"-listen="}, "", "/def", ""},
      {{"-listen", "nonsense"}, kBadListen},
      {{"-listen=127.0.0.1"}, kBadListen},
      {{"-listen=127.0.0.1:"}, kBadListen},
      {{"-listen=127.0.0.1:65536"}, kBadListen},
      {{"-listen=127.0.0.1:http"}, kBadListen},
      {{"-listen=::1:8765"}, kBadListen},
      {{"-listen=[nonsense]:8765"}, kBadListen},
      {{"-listen=a b:8765"}, kBadListen},
      {{"-listen=user@host:8765"}, kBadListen},
      {{"-listen=127.0.0.1:80:90"}, kBadListen},
      {{"-listen=[::1]:80:90"}, kBadListen},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The joined arguments label any failure with the case that caused it.
    SCOPED_TRACE(joined);
    Flags defaults;
    defaults.data = "/def";
    Result<Flags> f = ParseFlags(c.args, defaults);
    if (!c.error.empty()) {
      ASSERT_FALSE(f.has_value());
      // Errors are compared by their full message, so any change to the wording must be made here
      // too.
      EXPECT_EQ(f.error().message(), c.error);
      continue;
    }
    // The uninstall and help fields are not checked by this table.
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->data, c.data);
    EXPECT_EQ(f->listen, c.listen);
    EXPECT_EQ(f->app, c.app);
    EXPECT_EQ(f->open, c.open);
    EXPECT_EQ(f->noinstall, c.noinstall);
  }
}

TEST(FlagsTest, Usage) {
  std::string u = Usage("/home/x/.config/Tarnix");
  EXPECT_TRUE(u.starts_with("Usage of tarnixhub:\n"));
  // The text must match exactly, including the tab and the quoted default path.
  EXPECT_NE(u.find("  -data string\n    \tfolder for hub.json and keys (default "
                   "\"/home/x/.config/Tarnix\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -open\n    \topen the app window on start (default true)\n"),
            std::string::npos);
  EXPECT_NE(u.find("-uninstall\n    \tremove the hub from this computer\n"), std::string::npos);
}

}  // namespace
}  // namespace tx::app
