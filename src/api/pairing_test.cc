#include "api/pairing.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/time.h"

namespace tx::api {
namespace {

std::string Wrong(const std::string& code) { return code == "000000" ? "111111" : "000000"; }

constexpr char kPhone[] = "192.168.1.50";
constexpr char kTablet[] = "192.168.1.51";

TEST(PairingTest, CodeLifeCycle) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});

  EXPECT_EQ(p.Now().code, "");
  EXPECT_TRUE(p.Now().expires.IsZero());
  EXPECT_FALSE(p.Check("123456", kPhone));  // nothing live

  Pairing::Started a = p.Start("Phone", kPhone);
  ASSERT_TRUE(a.made);
  ASSERT_EQ(a.code.size(), 6u);
  EXPECT_EQ(a.expires, Time::FromWall(clock.WallNow() + 5min));

  // A second start within the lifetime gives the same code and expiry.
  clock.Advance(1min);
  Pairing::Started b = p.Start("Tablet", kPhone);
  EXPECT_FALSE(b.made);
  EXPECT_EQ(b.code, a.code);
  EXPECT_EQ(b.expires, a.expires);
  EXPECT_EQ(p.Now().name, "Phone");

  // Spaces anywhere are ignored; the match uses the code up.
  std::string spaced = fmt::format(" {} {} ", a.code.substr(0, 3), a.code.substr(3));
  EXPECT_TRUE(p.Check(spaced, kPhone));
  EXPECT_FALSE(p.Check(a.code, kPhone));
  EXPECT_EQ(p.Now().code, "");

  // An expired code is refused, and the next start makes a new one.
  Pairing::Started c = p.Start("Phone", kPhone);
  ASSERT_TRUE(c.made);
  clock.Advance(5min + 1s);
  EXPECT_EQ(p.Now().code, "");
  EXPECT_FALSE(p.Check(c.code, kPhone));
  EXPECT_TRUE(p.Start("Phone", kPhone).made);
}

// Five wrong tries refuse their address for the code and cool it down for
// a minute; the code stays live for everyone else.
TEST(PairingTest, FiveWrongTriesRefuseOnlyTheirAddress) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::vector<std::string> logged;
  log::SetTestSink([&](std::string_view line) { logged.emplace_back(line); });

  std::string code = p.Start("Phone", kPhone).code;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.Try(Wrong(code), kPhone), Pairing::Checked::kWrong);
  EXPECT_EQ(p.Now().code, code);  // still live
  EXPECT_EQ(p.Now().wrong, 5);
  EXPECT_EQ(p.Try(code, kPhone), Pairing::Checked::kRefused);  // not even the right one
  log::SetTestSink(nullptr);
  EXPECT_EQ(logged,
            (std::vector<std::string>{"pairing paused for 192.168.1.50 after 5 wrong codes"}));

  // No new code for this address for a minute.
  EXPECT_TRUE(p.Start("Phone", kPhone).paused);
  clock.Advance(59s);
  Pairing::Started s = p.Start("Phone", kPhone);
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.code, "");
  // Once it cooled down it is still refused for that code, which another
  // address uses.
  clock.Advance(1s);
  EXPECT_EQ(p.Start("Phone", kPhone).code, code);
  EXPECT_EQ(p.Try(code, kPhone), Pairing::Checked::kRefused);
  EXPECT_TRUE(p.Check(code, kTablet));

  // A fresh code starts every count at zero.
  Pairing::Started t = p.Start("Phone", kPhone);
  ASSERT_TRUE(t.made);
  EXPECT_EQ(p.Now().wrong, 0);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(p.Check(Wrong(t.code), kPhone));
  EXPECT_TRUE(p.Check(t.code, kPhone));
}

TEST(PairingTest, ParallelGuessesAreAllCounted) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::string code = p.Start("Phone", kPhone).code;
  std::atomic<int> matched{0}, counted{0};
  {
    std::vector<std::jthread> guessers;
    for (int t = 0; t < 8; ++t) {
      guessers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          std::string guess = std::to_string(100000 + t * 1000 + i);
          if (guess == code) continue;
          Pairing::Checked c = p.Try(guess, kPhone);
          if (c == Pairing::Checked::kMatched) matched++;
          if (c == Pairing::Checked::kWrong) counted++;
        }
      });
    }
  }
  EXPECT_EQ(matched.load(), 0);
  EXPECT_EQ(counted.load(), 5);
  EXPECT_FALSE(p.Check(code, kPhone));  // its five are used up
  EXPECT_TRUE(p.Start("Phone", kPhone).paused);
  EXPECT_TRUE(p.Check(code, kTablet));
}

// An IPv6 host counts by its /64: other addresses of its prefix share its
// tries.
TEST(PairingTest, IPv6AddressesOfOnePrefixShareTheirTries) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::string code = p.Start("Phone", "fd00:1:2:3::50").code;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.Try(Wrong(code), fmt::format("fd00:1:2:3::{}", 100 + i)), Pairing::Checked::kWrong);
  }
  EXPECT_EQ(p.Try(code, "fd00:1:2:3::999"), Pairing::Checked::kRefused);
  EXPECT_TRUE(p.Start("Guess", "fd00:1:2:3::abc").paused);
  EXPECT_TRUE(p.Check(code, "fd00:1:2:4::50"));
}

// Other groups' wrong tries never cancel the code: the code's requester,
// and any other phone while the budget has room, still pairs with it.
TEST(PairingTest, OtherGroupsWrongTriesLeaveTheCodeLive) {
  for (const char* pairs : {kPhone, kTablet}) {
    SCOPED_TRACE(pairs);
    FakeClock clock;
    Pairing p(PairingOptions{.clock = &clock});
    std::vector<std::string> logged;
    log::SetTestSink([&](std::string_view line) { logged.emplace_back(line); });
    std::string code = p.Start("Phone", kPhone).code;
    for (int a = 0; a < 4; ++a) {
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p.Try(Wrong(code), fmt::format("10.0.0.{}", a + 1)), Pairing::Checked::kWrong);
      }
    }
    log::SetTestSink(nullptr);
    EXPECT_EQ(p.Now().code, code);
    EXPECT_EQ(p.Now().wrong, 20);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& l) { return l.starts_with("pairing held"); }),
              0);
    EXPECT_TRUE(p.Check(code, pairs));
  }
}

// Past `budget` wrong tries a minute of the groups other than the code's
// requester's, their tries are held, not looked at, until the minute has
// room; the requester's own tries are checked all the while.
TEST(PairingTest, OtherGroupsAreHeldToTheBudget) {
  struct Case {
    std::string name;
    std::string types_right;  // who types the right code while the others are held
    Pairing::Checked want;
  };
  for (const Case& c : std::vector<Case>{{"requester", kPhone, Pairing::Checked::kMatched},
                                         {"another phone", kTablet, Pairing::Checked::kHeld}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Pairing p(PairingOptions{.clock = &clock});
    std::vector<std::string> logged;
    log::SetTestSink([&](std::string_view line) { logged.emplace_back(line); });
    std::string code = p.Start("Phone", kPhone).code;
    // Sixty addresses guess, one a second.
    int wrong = 0, held = 0;
    for (int a = 0; a < 60; ++a) {
      if (a > 0) clock.Advance(1s);
      Pairing::Checked got = p.Try(Wrong(code), fmt::format("10.0.1.{}", a + 1));
      wrong += got == Pairing::Checked::kWrong ? 1 : 0;
      held += got == Pairing::Checked::kHeld ? 1 : 0;
    }
    log::SetTestSink(nullptr);
    EXPECT_EQ(wrong, 24);
    EXPECT_EQ(held, 36);
    EXPECT_EQ(p.Now().wrong, 24);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "pairing held: 24 wrong codes from other devices within a minute"}));
    // The requester's typo is still checked.
    EXPECT_EQ(p.Try(Wrong(code), kPhone), Pairing::Checked::kWrong);
    EXPECT_EQ(p.Now().wrong, 25);
    Duration wait{};
    EXPECT_EQ(p.Try(code, c.types_right, &wait), c.want);
    if (c.want != Pairing::Checked::kHeld) continue;
    // The first counted try leaves the minute a second later: room then.
    EXPECT_EQ(wait, 1s);
    clock.Advance(wait);
    EXPECT_TRUE(p.Check(code, c.types_right));
  }
}

// Being held is told once while the guessing goes on, though the minute
// refills as each of its tries leaves it; again once the guessing stopped
// for a minute and began anew.
TEST(PairingTest, BeingHeldIsLoggedOnceAGuessingSpell) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::vector<std::string> logged;
  log::SetTestSink([&](std::string_view line) {
    if (line.starts_with("pairing held")) logged.emplace_back(line);
  });
  std::string code = p.Start("Phone", kPhone).code;
  // Sixty addresses take turns, one try a second, for three minutes.
  int wrong = 0;
  for (int s = 0; s < 180; ++s) {
    wrong += p.Try(Wrong(code), fmt::format("10.0.1.{}", s % 60 + 1)) == Pairing::Checked::kWrong;
    clock.Advance(1s);
  }
  EXPECT_GT(wrong, 48);
  EXPECT_EQ(logged.size(), 1u);
  clock.Advance(60s);
  for (int a = 0; a < 30; ++a) p.Try(Wrong(code), fmt::format("10.0.2.{}", a + 1));
  log::SetTestSink(nullptr);
  EXPECT_EQ(logged.size(), 2u);
}

// A guess while no code is live is wrong all the same: five of them cool
// their group down.
TEST(PairingTest, GuessesAheadOfACodeCoolTheirGroupDown) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.Try("123456", kTablet), Pairing::Checked::kWrong);
  EXPECT_TRUE(p.Start("Guess", kTablet).paused);
  std::string code = p.Start("Phone", kPhone).code;
  EXPECT_EQ(p.Try(code, kTablet), Pairing::Checked::kRefused);
  EXPECT_TRUE(p.Check(code, kPhone));
}

// A code given back after its match is live again for the rest of its
// time, with what was counted against it; never once a new code was made,
// nor for a text that did not match.
TEST(PairingTest, GivenBackCodeIsLiveUntilANewOne) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  const std::string code = p.Start("Phone", kPhone).code;
  ASSERT_FALSE(p.Check(Wrong(code), kTablet));
  ASSERT_TRUE(p.Check(code, kPhone));
  p.GiveBack(Wrong(code));
  EXPECT_EQ(p.Now().code, "");
  p.GiveBack(" " + code + " ");
  EXPECT_EQ(p.Now().code, code);
  EXPECT_EQ(p.Now().name, "Phone");
  EXPECT_EQ(p.Now().wrong, 1);
  EXPECT_TRUE(p.Check(code, kPhone));

  // A code used up, then another made and used up: the first is gone.
  p.GiveBack(code);
  ASSERT_TRUE(p.Check(code, kPhone));
  const std::string next = p.Start("Tablet", kTablet).code;
  ASSERT_TRUE(p.Check(next, kTablet));
  p.GiveBack(code);
  EXPECT_EQ(p.Now().code, "");
  // The end of its time ends a given-back code too.
  const std::string last = p.Start("Phone", kPhone).code;
  ASSERT_TRUE(p.Check(last, kPhone));
  clock.Advance(5min + 1s);
  p.GiveBack(last);
  EXPECT_EQ(p.Now().code, "");
}

TEST(SecretTest, Forms) {
  NewToken a = NewSecret();
  NewToken b = NewSecret();
  EXPECT_EQ(a.id.size(), 12u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.secret.size(), 43u);
  EXPECT_EQ(a.secret.find_first_of("+/="), std::string::npos);
  EXPECT_NE(a.secret, b.secret);
  EXPECT_EQ(HashSecret("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace tx::api
