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

TEST(PairingTest, CodeLifeCycle) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});

  EXPECT_EQ(p.Now().code, "");
  EXPECT_TRUE(p.Now().expires.IsZero());
  EXPECT_FALSE(p.Check("123456"));  // nothing live

  Pairing::Started a = p.Start("Phone");
  ASSERT_TRUE(a.made);
  ASSERT_EQ(a.code.size(), 6u);
  EXPECT_EQ(a.expires, Time::FromWall(clock.WallNow() + 5min));

  // A second start within the lifetime gives the same code and expiry.
  clock.Advance(1min);
  Pairing::Started b = p.Start("Tablet");
  EXPECT_FALSE(b.made);
  EXPECT_EQ(b.code, a.code);
  EXPECT_EQ(b.expires, a.expires);
  EXPECT_EQ(p.Now().name, "Phone");

  // Spaces anywhere are ignored; the match uses the code up.
  std::string spaced = " " + a.code.substr(0, 3) + " " + a.code.substr(3) + " ";
  EXPECT_TRUE(p.Check(spaced));
  EXPECT_FALSE(p.Check(a.code));
  EXPECT_EQ(p.Now().code, "");

  // An expired code is refused, and the next start makes a new one.
  Pairing::Started c = p.Start("Phone");
  ASSERT_TRUE(c.made);
  clock.Advance(5min + 1s);
  EXPECT_EQ(p.Now().code, "");
  EXPECT_FALSE(p.Check(c.code));
  EXPECT_TRUE(p.Start("Phone").made);
}

TEST(PairingTest, FiveWrongTriesCancelAndPause) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::vector<std::string> logged;
  log::SetTestSink([&](std::string_view line) { logged.emplace_back(line); });

  std::string code = p.Start("Phone").code;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(p.Check(Wrong(code)));
  EXPECT_EQ(p.Now().code, code);  // still live after four
  EXPECT_FALSE(p.Check(Wrong(code)));
  EXPECT_EQ(p.Now().code, "");
  EXPECT_FALSE(p.Check(code));  // the right code no longer works
  log::SetTestSink(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"pairing code cancelled after 5 wrong tries"});

  // No new code for a minute.
  EXPECT_TRUE(p.Start("Phone").paused);
  clock.Advance(59s);
  Pairing::Started s = p.Start("Phone");
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.code, "");
  clock.Advance(1s);
  Pairing::Started t = p.Start("Phone");
  EXPECT_FALSE(t.paused);
  EXPECT_TRUE(t.made);

  // A fresh code starts its count at zero.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(p.Check(Wrong(t.code)));
  EXPECT_TRUE(p.Check(t.code));
}

TEST(PairingTest, ParallelGuessesAreAllCounted) {
  FakeClock clock;
  Pairing p(PairingOptions{.clock = &clock});
  std::string code = p.Start("Phone").code;
  std::atomic<int> matched{0};
  {
    std::vector<std::jthread> guessers;
    for (int t = 0; t < 8; ++t) {
      guessers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          std::string guess = std::to_string(100000 + t * 1000 + i);
          if (guess != code && p.Check(guess)) matched++;
        }
      });
    }
  }
  EXPECT_EQ(matched.load(), 0);
  EXPECT_FALSE(p.Check(code));  // cancelled after the fifth wrong guess
  EXPECT_TRUE(p.Start("Phone").paused);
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
