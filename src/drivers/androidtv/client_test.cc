// The debug-bridge client: its bytes, its key file, and its conversations
// with the fake debug-bridge daemon on 127.0.0.2, on a fake clock.
#include "drivers/androidtv/client.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/strings.h"
#include "testing/androidtv/fake_adbd.h"
#include "testing/androidtv/key_folder.h"
#include "testing/eventually.h"

namespace tx::androidtv {
namespace {

using tx::testing::Eventually;
using testing::FakeAdbd;
using testing::KeyFolder;
using testing::Prompt;

std::string TestData(const std::string& name) {
  auto text = fs::ReadFile(std::string(TX_ANDROIDTV_TESTDATA) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : "";
}

std::string BlobOf(const Key& key) {
  std::optional<std::string> blob = PublicKeyBlob(key.get());
  EXPECT_TRUE(blob.has_value());
  return blob.value_or("");
}

TEST(WireTest, ConnectPacketBytes) {
  std::string p = EncodePacket(kCNXN, kVersion, kMaxPayloadSent, std::string_view("host::\0", 7));
  EXPECT_EQ(p.size(), 31u);
  EXPECT_EQ(HexEncode(p),
            "434e584e"
            "00000001"
            "00000400"
            "07000000"
            "32020000"
            "bcb1a7b1"
            "686f73743a3a00");
}

TEST(WireTest, PublicKeyBlobOfAFixedKey) {
  KeyFolder folder(TestData("adbkey_pkcs8.pem"));
  Result<Key> key = LoadKey();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  std::string blob = BlobOf(*key);
  ASSERT_EQ(blob.size(), 524u);
  EXPECT_EQ(ReadWord(blob, 0), 64u);
  EXPECT_EQ(Base64Encode(blob).size(), 700u);
  // The modulus, least significant word first, is what openssl prints.
  std::string modulus(blob.begin() + 8, blob.begin() + 264);
  std::reverse(modulus.begin(), modulus.end());
  EXPECT_EQ("Modulus=" + AsciiUpper(HexEncode(modulus)) + "\n", TestData("modulus.txt"));
  // n0inv times the low word of the modulus is -1 modulo 2^32.
  EXPECT_EQ(static_cast<uint32_t>(ReadWord(blob, 4) * ReadWord(blob, 8)), 0xFFFFFFFFu);
  EXPECT_EQ(ReadWord(blob, 520), 65537u);
}

TEST(KeyTest, FileForms) {
  const std::string fixed = TestData("adbkey_pkcs8.pem");
  std::string fixed_blob;
  {
    KeyFolder folder(fixed);
    fixed_blob = BlobOf(*LoadKey());
  }
  struct Case {
    std::string name;
    std::string file;  // "" : none
    bool same_as_fixed;
  };
  const Case cases[] = {
      {"PKCS#8", fixed, true},
      {"PKCS#1", TestData("adbkey_pkcs1.pem"), true},
      {"elliptic curve", TestData("ec_pkcs8.pem"), false},
      {"not PEM", "hello", false},
      {"missing", "", false},
  };
  for (const Case& c : cases) {
    KeyFolder folder(c.file);
    Result<Key> key = LoadKey();
    ASSERT_TRUE(key.has_value()) << c.name;
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048) << c.name;
    EXPECT_EQ(BlobOf(*key) == fixed_blob, c.same_as_fixed) << c.name;
    Result<std::string> now = fs::ReadFile(folder.path());
    ASSERT_TRUE(now.has_value()) << c.name;
    if (c.same_as_fixed) {
      EXPECT_EQ(*now, c.file) << c.name << ": a key that reads well is never rewritten";
      continue;
    }
    // A new key was written as a clear PKCS#8 file that only the owner reads.
    EXPECT_TRUE(StartsWith(*now, "-----BEGIN PRIVATE KEY-----")) << c.name;
    struct stat st {};
    ASSERT_EQ(stat(folder.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(*KeyPem(key->get()), *now) << c.name;
    // The same key serves every later call.
    EXPECT_EQ(LoadKey()->get(), key->get()) << c.name;
  }
}

TEST(KeyTest, ClientsStartingTogetherShareOneKey) {
  KeyFolder folder;
  std::vector<Key> keys(4);
  {
    std::vector<std::jthread> threads;
    for (Key& k : keys) threads.emplace_back([&k] { k = *LoadKey(); });
  }
  for (const Key& k : keys) EXPECT_EQ(k.get(), keys[0].get());
  KeyFolder again(*fs::ReadFile(folder.path()));
  EXPECT_EQ(BlobOf(*LoadKey()), BlobOf(keys[0])) << "the file holds the shared key";
}

TEST(KeyTest, UnwritableFolderStillGivesOneKey) {
  KeyFolder folder;
  ASSERT_TRUE(fs::WriteFile(folder.dir() + "/file", "x", 0600));
  SetKeyDir(folder.dir() + "/file/sub");
  Result<Key> a = LoadKey();
  Result<Key> b = LoadKey();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get());
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeAdbdOptions o;
    o.clock = &clock_;
    auto f = FakeAdbd::Start(o);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
    key_ = *LoadKey();
  }
  void TearDown() override { EXPECT_EQ(fake_->faults(), std::vector<std::string>{}); }

  ClientOptions Options() {
    ClientOptions o;
    o.clock = &clock_;
    return o;
  }
  void Trust() { fake_->AllowBlob(BlobOf(key_)); }

  // Runs `call` on a thread of its own; once `ready` holds, moves the fake
  // clock on a second at a time until the call has returned.
  template <typename T>
  T Advancing(std::function<T()> call, const std::function<bool()>& ready) {
    auto result = std::async(std::launch::async, std::move(call));
    while (!ready() && result.wait_for(1ms) != std::future_status::ready) {
    }
    while (result.wait_for(2ms) != std::future_status::ready) clock_.Advance(1s);
    return result.get();
  }

  KeyFolder folder_;
  FakeClock clock_;
  std::unique_ptr<FakeAdbd> fake_;
  Key key_;
};

TEST_F(ClientTest, KnownKey) {
  Trust();
  fake_->SetOutput("echo hi", "hi\n");
  Client c(Options());
  Result<std::string> out = c.Shell(fake_->address(), "echo hi");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "hi\n");
  EXPECT_EQ(fake_->tokens(), 1);
  EXPECT_EQ(fake_->signatures(), 1);
  EXPECT_EQ(fake_->connected(), 1);
  EXPECT_TRUE(fake_->keys_offered().empty());
  // The connection stays for the next command.
  ASSERT_TRUE(c.Shell(fake_->address(), "echo hi").has_value());
  EXPECT_EQ(fake_->accepted(), 1);
}

TEST_F(ClientTest, TVThatAsksForNoKey) {
  fake_->SetNoAuth(true);
  Client c(Options());
  ASSERT_TRUE(c.Shell(fake_->address(), "true").has_value());
  EXPECT_EQ(fake_->signatures(), 0);
}

TEST_F(ClientTest, UnknownKeyInShellIsNotAllowed) {
  Client c(Options());
  Result<std::string> out = c.Shell(fake_->address(), "true");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrNotAllowed()));
  EXPECT_EQ(out.error().message(), "this TV hasn't allowed the hub yet");
  EXPECT_EQ(fake_->tokens(), 2);
  EXPECT_TRUE(fake_->keys_offered().empty()) << "no key is offered without Authorize";
  EXPECT_TRUE(fake_->opens().empty());
}

TEST_F(ClientTest, AuthorizeAcceptedAfterTwentySeconds) {
  fake_->SetPrompt(Prompt::kAccept, 20s);
  Client c(Options());
  auto done = std::async(std::launch::async, [&] { return c.Authorize(fake_->address()); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the fake's user looks at the prompt
  clock_.Advance(20s);
  Status s = done.get();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(fake_->keys_offered().size(), 1u);
  EXPECT_EQ(fake_->keys_offered()[0], BlobOf(key_));
  // The connection made by Authorize serves the next command.
  ASSERT_TRUE(c.Shell(fake_->address(), "true").has_value());
  EXPECT_EQ(fake_->accepted(), 1);
  // And the TV now knows the key: a new client gets in without a prompt.
  Client other(Options());
  ASSERT_TRUE(other.Shell(fake_->address(), "true").has_value());
  EXPECT_EQ(fake_->keys_offered().size(), 1u);
}

TEST_F(ClientTest, HandshakeFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeAdbd&)> setup;
    bool authorize;
    std::string want;  // "": the unreachable text
    // When the clock may move on: the client waits for what it can't get.
    std::function<bool(FakeAdbd&)> ready;
  };
  const std::string ask = ErrAskAllow().message();
  auto now = [](FakeAdbd&) { return true; };
  const Case cases[] = {
      {"refused", [](FakeAdbd& f) { f.SetPrompt(Prompt::kRefuse); }, true, ask,
       [](FakeAdbd& f) { return !f.keys_offered().empty(); }},
      {"nobody answers the prompt", [](FakeAdbd& f) { f.SetPrompt(Prompt::kSilent); }, true, ask,
       [](FakeAdbd& f) { return !f.keys_offered().empty(); }},
      {"silent TV", [](FakeAdbd& f) { f.SetSilent(true); }, false, "adb handshake: i/o timeout",
       [](FakeAdbd& f) { return f.accepted() > 0; }},
      // Packets that are ignored keep coming, each within the wait for one:
      // the handshake's own deadline ends it.
      {"ignored packets, no token", [](FakeAdbd& f) { f.SetStall(4s); }, false,
       "adb handshake: i/o timeout", [](FakeAdbd& f) { return f.accepted() > 0; }},
      {"ignored packets after the offer", [](FakeAdbd& f) { f.SetPrompt(Prompt::kStall); }, true,
       ask, [](FakeAdbd& f) { return !f.keys_offered().empty(); }},
      {"TV gone", [](FakeAdbd& f) { f.Stop(); }, false, "", now},
  };
  for (const Case& c : cases) {
    SetUp();
    c.setup(*fake_);
    Client client(Options());
    Status s = Advancing<Status>(
        [&]() -> Status {
          if (c.authorize) return client.Authorize(fake_->address());
          auto out = client.Shell(fake_->address(), "true");
          if (!out) return Fail(out.error());
          return {};
        },
        [&] { return c.ready(*fake_); });
    ASSERT_FALSE(s.has_value()) << c.name;
    std::string want = c.want.empty() ? "not reachable at " + fake_->address() +
                                            " (asleep, or network debugging off?)"
                                      : c.want;
    EXPECT_EQ(s.error().message(), want) << c.name;
    if (c.want == ask) {
      EXPECT_TRUE(s.error().Is(ErrAskAllow())) << c.name;
    }
    EXPECT_EQ(fake_->faults(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(ClientTest, OutputShapes) {
  Trust();
  struct Case {
    std::string name;
    std::function<void(FakeAdbd&)> setup;
    int acks;
  };
  const Case cases[] = {
      {"one write", [](FakeAdbd&) {}, 1},
      {"split", [](FakeAdbd& f) { f.SetSplit(5); }, 4},
      {"another stream first", [](FakeAdbd& f) { f.SetOtherStream(true); }, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    Trust();
    c.setup(*fake_);
    fake_->SetOutput("cat x", "line one\nline 2\n");  // 16 bytes
    Client client(Options());
    Result<std::string> out = client.Shell(fake_->address(), "cat x");
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(*out, "line one\nline 2\n") << c.name;
    // Every write of the stream was acknowledged before the TV went on.
    EXPECT_EQ(fake_->acks(), c.acks) << c.name;
  }
}

TEST_F(ClientTest, FailedCommandsAndReruns) {
  struct Case {
    std::string name;
    std::function<void(FakeAdbd&)> setup;
    std::string want;
    size_t opens;  // how often the command was sent
    bool slow;     // each attempt waits 9 s on the TV
  };
  const Case cases[] = {
      // No answer at all: the TV never opened the stream, so it runs again.
      {"slow", [](FakeAdbd& f) { f.SetSlow(9s); }, "adb: i/o timeout", 2, true},
      // The stream was open: the command may have run and is not repeated.
      {"slow after opening", [](FakeAdbd& f) { f.SetSlow(9s, true); }, "adb: i/o timeout", 1, true},
      {"bad packet", [](FakeAdbd& f) { f.SetBadPacket(true); }, "adb: adb: bad magic", 2, false},
  };
  for (const Case& c : cases) {
    SetUp();
    Trust();
    c.setup(*fake_);
    Client client(Options());
    auto result = std::async(std::launch::async,
                             [&] { return client.Shell(fake_->address(), "input keyevent 26"); });
    if (c.slow) {
      // The hub gives up 8 s after the OPEN, a second before the TV's pause
      // ends, so each step waits only for what has surely begun.
      ASSERT_TRUE(fake_->AwaitOpens(1)) << c.name;
      if (c.opens == 1) {
        ASSERT_TRUE(fake_->AwaitAcks(1)) << c.name;  // the hub saw it open
      }
      ASSERT_TRUE(clock_.AwaitWaiters(1)) << c.name;
      clock_.Advance(8s);
      if (c.opens == 2) {
        ASSERT_TRUE(fake_->AwaitOpens(2)) << c.name;
        ASSERT_TRUE(clock_.AwaitWaiters(2)) << c.name;  // both pauses
        clock_.Advance(8s);
      }
    }
    Result<std::string> out = result.get();
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
    EXPECT_EQ(fake_->opens().size(), c.opens) << c.name;
    EXPECT_EQ(fake_->accepted(), static_cast<int>(c.opens)) << c.name;
  }
}

TEST_F(ClientTest, OutputTooLarge) {
  Trust();
  fake_->SetEndless(true);
  Client c(Options());
  Result<std::string> out = c.Shell(fake_->address(), "logcat");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "adb: output too large");
  // The command ran: it is not sent again.
  EXPECT_EQ(fake_->opens().size(), 1u);
  EXPECT_EQ(fake_->accepted(), 1);
}

// Abort ends a call that waits, on a clock that never moves, and every
// later call.
TEST_F(ClientTest, AbortEndsTheCallInProgress) {
  struct Case {
    std::string name;
    std::function<void(FakeAdbd&)> setup;
    std::function<bool(FakeAdbd&)> waiting;
  };
  const Case cases[] = {
      {"endless handshake", [](FakeAdbd& f) { f.SetStall(4s); },
       [](FakeAdbd& f) { return f.accepted() > 0; }},
      {"silent TV", [](FakeAdbd& f) { f.SetSilent(true); },
       [](FakeAdbd& f) { return f.accepted() > 0; }},
      {"slow command",
       [this](FakeAdbd& f) {
         Trust();
         f.SetSlow(9s, true);
       },
       [](FakeAdbd& f) { return f.acks() > 0; }},
  };
  for (const Case& c : cases) {
    SetUp();
    c.setup(*fake_);
    Client client(Options());
    auto result =
        std::async(std::launch::async, [&] { return client.Shell(fake_->address(), "true"); });
    ASSERT_TRUE(Eventually([&] { return c.waiting(*fake_); })) << c.name;
    client.Abort();
    Result<std::string> out = result.get();
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), "adb: closed") << c.name;
    Result<std::string> later = client.Shell(fake_->address(), "true");
    ASSERT_FALSE(later.has_value()) << c.name;
    EXPECT_EQ(later.error().message(), "adb: closed") << c.name;
    EXPECT_EQ(fake_->accepted(), 1) << c.name;
  }
}

TEST_F(ClientTest, SlowCommandAnsweredInTime) {
  Trust();
  fake_->SetSlow(7s);
  fake_->SetOutput("sleep 7", "done\n");
  Client c(Options());
  auto out = std::async(std::launch::async, [&] { return c.Shell(fake_->address(), "sleep 7"); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(7s);
  Result<std::string> got = out.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "done\n");
  EXPECT_EQ(fake_->opens().size(), 1u);
}

TEST_F(ClientTest, NewAddressDropsTheOldConnection) {
  Trust();
  testing::FakeAdbdOptions o;
  o.addr = "127.0.0.3";
  o.clock = &clock_;
  auto second = FakeAdbd::Start(o);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  (*second)->AllowBlob(BlobOf(key_));
  Client c(Options());
  ASSERT_TRUE(c.Shell(fake_->address(), "true").has_value());
  ASSERT_TRUE(c.Shell((*second)->address(), "true").has_value());
  EXPECT_EQ((*second)->accepted(), 1);
  // The first TV's connection is gone: its session ended.
  ASSERT_TRUE(c.Shell(fake_->address(), "true").has_value());
  EXPECT_EQ(fake_->accepted(), 2);
  // After Reset the next command connects again.
  c.Reset();
  ASSERT_TRUE(c.Shell(fake_->address(), "true").has_value());
  EXPECT_EQ(fake_->accepted(), 3);
}

}  // namespace
}  // namespace tx::androidtv
