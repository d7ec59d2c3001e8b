#include "api/pairing.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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
  std::string spaced = " " + a.code.substr(0, 3) + " " + a.code.substr(3) + " ";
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

TEST(PairingTest, FiveWrongTriesCancelAndPause) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::vector<std::string> logged;
  log::SetTestSink([&](std::string_view line) { logged.emplace_back(line); });

  std::string code = p.Start("Phone", kPhone).code;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(p.Check(Wrong(code), kPhone));
  EXPECT_EQ(p.Now().code, code);  // still live after four
  EXPECT_FALSE(p.Check(Wrong(code), kPhone));
  EXPECT_EQ(p.Now().code, "");
  EXPECT_FALSE(p.Check(code, kPhone));  // the right code no longer works
  log::SetTestSink(nullptr);
  EXPECT_EQ(logged, (std::vector<std::string>{"pairing paused for 192.168.1.50 after 5 wrong codes",
                                              "pairing code cancelled after 5 wrong tries"}));

  // No new code for this address for a minute.
  EXPECT_TRUE(p.Start("Phone", kPhone).paused);
  clock.Advance(59s);
  Pairing::Started s = p.Start("Phone", kPhone);
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.code, "");
  clock.Advance(1s);
  Pairing::Started t = p.Start("Phone", kPhone);
  EXPECT_FALSE(t.paused);
  EXPECT_TRUE(t.made);

  // A fresh code starts its count at zero.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(p.Check(Wrong(t.code), kPhone));
  EXPECT_TRUE(p.Check(t.code, kPhone));
}

TEST(PairingTest, ParallelGuessesAreAllCounted) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::string code = p.Start("Phone", kPhone).code;
  std::atomic<int> matched{0};
  {
    std::vector<std::jthread> guessers;
    for (int t = 0; t < 8; ++t) {
      guessers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          std::string guess = std::to_string(100000 + t * 1000 + i);
          if (guess != code && p.Check(guess, kPhone)) matched++;
        }
      });
    }
  }
  EXPECT_EQ(matched.load(), 0);
  EXPECT_FALSE(p.Check(code, kPhone));  // cancelled after the fifth wrong guess
  EXPECT_TRUE(p.Start("Phone", kPhone).paused);
}

// One address's wrong codes cool only that address down; the others may
// still start and use a code.
TEST(PairingTest, CoolDownIsPerAddress) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::vector<std::string> logged;
  log::SetTestSink([&](std::string_view line) { logged.emplace_back(line); });
  std::string code = p.Start("Phone", kPhone).code;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(p.Check(Wrong(code), kPhone));
  log::SetTestSink(nullptr);
  EXPECT_EQ(logged, (std::vector<std::string>{"pairing paused for 192.168.1.50 after 5 wrong codes",
                                              "pairing code cancelled after 5 wrong tries"}));
  EXPECT_TRUE(p.Start("Phone", kPhone).paused);

  Pairing::Started other = p.Start("Tablet", kTablet);
  ASSERT_TRUE(other.made);
  // The cooling address neither guesses nor uses up the new code.
  EXPECT_FALSE(p.Check(other.code, kPhone));
  EXPECT_TRUE(p.Check(other.code, kTablet));

  clock.Advance(60s);
  EXPECT_TRUE(p.Start("Phone", kPhone).made);
}

// Five wrong codes cancel the code whoever typed them; an address is cooled
// down only by five of its own within a minute.
TEST(PairingTest, WrongCodesOfSeveralAddresses) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::string code = p.Start("Phone", kPhone).code;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.Check(Wrong(code), kPhone));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(p.Check(Wrong(code), kTablet));
  EXPECT_EQ(p.Now().code, "");  // cancelled
  Pairing::Started again = p.Start("Phone", kPhone);
  ASSERT_TRUE(again.made);
  clock.Advance(30s);
  EXPECT_FALSE(p.Check(Wrong(again.code), kPhone));  // the fourth within a minute
  clock.Advance(31s);                                // the first three no longer count
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.Check(Wrong(again.code), kPhone));
  EXPECT_FALSE(p.Start("Phone", kPhone).paused);
  EXPECT_FALSE(p.Check(Wrong(again.code), kPhone));  // five within the last minute
  EXPECT_TRUE(p.Start("Phone", kPhone).paused);
  EXPECT_FALSE(p.Start("Tablet", kTablet).paused);
}

// Twenty wrong codes from all addresses together within a minute cool
// everyone down, also an address that never guessed.
TEST(PairingTest, SharedBound) {
  struct Case {
    std::string name;
    int wrong;         // wrong codes, each from an address of its own
    Duration halfway;  // time passed after the first half of them
    bool want_paused;  // for a fresh address afterwards
  };
  for (const Case& c : std::vector<Case>{{"nineteen", 19, 0s, false},
                                         {"twenty", 20, 0s, true},
                                         {"twenty within a minute", 20, 59s, true},
                                         {"twenty over more than a minute", 20, 60s, false}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Pairing p(PairingOptions{.clock = &clock});
    for (int i = 0; i < c.wrong; ++i) {
      if (i == c.wrong / 2) clock.Advance(c.halfway);
      std::string client = "10.0.0." + std::to_string(i + 1);
      std::string code = p.Start("Guess", client).code;  // a new one after every fifth
      ASSERT_FALSE(code.empty()) << i;
      EXPECT_FALSE(p.Check(Wrong(code), client));
    }
    Pairing::Started fresh = p.Start("Family", "10.0.1.1");
    EXPECT_EQ(fresh.paused, c.want_paused);
    if (c.want_paused) {
      clock.Advance(60s);
      EXPECT_TRUE(p.Start("Family", "10.0.1.1").made);
    }
  }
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
