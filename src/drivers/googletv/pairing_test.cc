// Code pairing against the fake TV, over TLS 1.2 and 1.3: the typed code
// as people type it, the secret checked against the openssl tool's reading
// of both certificates, the remote channel the TV opens to the paired hub,
// and every refusal: typed codes, a wrong check byte (nothing is sent),
// statuses and missing fields in the TV's replies, an unreachable TV.
#include "drivers/googletv/pairing.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "drivers/googletv/cert.h"
#include "drivers/googletv/wire.h"
#include "testing/googletv/fake_tv.h"
#include "testing/program/hub_program.h"

namespace tx::googletv {
namespace {

using tx::testing::Eventually;
using tx::testing::FakeTV;
using tx::testing::FakeTVOptions;

// Same text as the constant in pairing.cc, which is not visible here because it sits in an unnamed
// namespace.
constexpr char kNoMatch[] = "that code didn't match. Check the code on the TV and try again";

// Returns the command's standard output; a failed popen gives an empty string, and the exit status
// is ignored.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Odd-length hex is left-padded with a zero without changing its value: "10001" becomes "010001"
// and then the bytes 01 00 01. std::stoi throws on a pair that is not hex.
std::string Unhex(std::string hex) {
  if (hex.size() % 2 == 1) hex = "0" + hex;
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The RSA modulus and exponent of a PEM certificate file, as the openssl
// tool prints them, in bytes.
std::string ModulusAndExponent(const std::string& pem_path) {
  // The modulus line is "Modulus=" followed by hex. The exponent's hex is taken from between "(0x"
  // and ")" after "Exponent: " in the text dump.
  std::string mod = Shell("openssl x509 -noout -modulus -in '" + pem_path + "'");
  std::string text = Shell("openssl x509 -noout -text -in '" + pem_path + "'");
  size_t e = text.find("Exponent: ");
  size_t open = text.find("(0x", e);
  size_t close = text.find(')', open);
  // If either marker is missing the result is empty, which the test asserts against.
  if (!StartsWith(mod, "Modulus=") || e == std::string::npos || open == std::string::npos)
    return "";
  // Modulus then exponent, the order PairingSecret uses for each key.
  return Unhex(std::string(TrimSpace(mod.substr(8)))) +
         Unhex(text.substr(open + 3, close - open - 3));
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary directory for the hub's certificate. ForgetCertForTest
    // drops any certificate remembered from an earlier test, so the code loads its certificate
    // from this directory.
    char tmpl[] = "/tmp/tx-tvpair-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetCertDir(dir_);
    SetHubName("Den");
    ForgetCertForTest();
  }
  // Restores the certificate directory and hub name and removes the temporary directory.
  void TearDown() override {
    ForgetCertForTest();
    SetCertDir(".");
    SetHubName("");
    Shell("rm -rf '" + dir_ + "'");
  }

  // tls_version 12 or 13 selects TLS 1.2 or 1.3 on the fake TV, which listens on 127.0.0.2.
  std::unique_ptr<FakeTV> StartTV(int tls_version = 13) {
    FakeTVOptions o;
    o.addr = "127.0.0.2";
    o.tls_version = tls_version;
    auto tv = FakeTV::Start(o);
    EXPECT_TRUE(tv.has_value()) << tv.error().message();
    return tv ? std::move(*tv) : nullptr;
  }
  // Only the port changes; the time-outs keep their defaults and the clock stays the real one.
  static PairingOptions To(const FakeTV& tv) {
    PairingOptions o;
    o.port = tv.pairing_port();
    return o;
  }
  // The first message the TV's remote service sends the hub (its field
  // number), or the dial or read error.
  static Result<uint64_t> FirstRemoteMessage(const FakeTV& tv) {
    // Dials the remote service as the hub would. Before pairing, the fake TV turns it away, which
    // shows up here as the dial or read error.
    Result<std::unique_ptr<netutil::Conn>> conn =
        DialTLS(Context(), tv.addr(), tv.remote_port(), 5s);
    if (!conn) return Fail(conn.error());
    (void)(*conn)->SetReadDeadline(Clock::Real().Now() + 10s);
    netutil::BufReader r(conn->get());
    Result<Message> m = ReadMsg(r);
    if (!m) return Fail(m.error());
    // A message without fields yields 0, which matches none of the field numbers checked.
    return m->fields().empty() ? 0 : m->fields().front().num;
  }

  std::string dir_;
};

TEST_F(PairingTest, PairsWithTheShownCode) {
  // Each pass starts a fresh fake TV, so trust gained in the 1.2 pass does not carry into the 1.3
  // pass.
  for (int version : {12, 13}) {
    SCOPED_TRACE(version);
    std::unique_ptr<FakeTV> tv = StartTV(version);
    ASSERT_TRUE(tv);

    Result<uint64_t> before = FirstRemoteMessage(*tv);
    ASSERT_FALSE(before.has_value()) << "an unpaired hub is turned away";
    EXPECT_NE(before.error().message().find("alert"), std::string::npos)
        << before.error().message();

    Result<std::unique_ptr<Pairing>> p = Pairing::Start(Context(), tv->addr(), To(*tv));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    const std::string code = tv->Code();
    ASSERT_EQ(code.size(), 6u);
    // The code is lower-cased and padded with spaces, which Finish trims and upper-cases before
    // checking.
    Status done = (*p)->Finish("  " + AsciiLower(code) + " ");
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_TRUE(tv->Trusts(MyCertPrint()));
    // The fake TV saw exactly the four steps, in order.
    EXPECT_EQ(tv->PairingSteps(), (std::vector<uint64_t>{10, 20, 30, 40}));

    Result<uint64_t> after = FirstRemoteMessage(*tv);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    // Once paired, the TV's first message on the remote channel has field 1 first.
    EXPECT_EQ(*after, 1u) << "the configure request";

    // The secret the hub sent, derived again from the openssl tool's
    // reading of both certificates.
    const std::string tv_pem = dir_ + "/tv.pem";
    ASSERT_TRUE(fs::WriteFile(tv_pem, tv->CertPEM(), 0600).has_value());
    std::string hub = ModulusAndExponent(dir_ + "/tvremote-cert.pem");
    std::string other = ModulusAndExponent(tv_pem);
    ASSERT_FALSE(hub.empty());
    ASSERT_FALSE(other.empty());
    const std::string input = dir_ + "/secret-input";
    // The input is the hub's modulus and exponent, then the TV's, then the code's last two bytes:
    // for code A1B2C3, substr(2) is "B2C3", which becomes the bytes B2 C3.
    ASSERT_TRUE(fs::WriteFile(input, hub + other + Unhex(code.substr(2)), 0600).has_value());
    // With -r the hex digest comes first on the line, so the first 64 characters are the 32-byte
    // digest in lower-case hex.
    std::string digest = Shell("openssl dgst -sha256 -r '" + input + "'").substr(0, 64);
    EXPECT_EQ(HexEncode(tv->LastSecret()), digest);
    // The digest's first byte, in hex, equals the code's first two symbols.
    EXPECT_EQ(AsciiUpper(digest.substr(0, 2)), code.substr(0, 2)) << "the check byte";
  }
}

TEST_F(PairingTest, TypedCodes) {
  std::unique_ptr<FakeTV> tv = StartTV();
  ASSERT_TRUE(tv);
  struct Case {
    const char* what;
    std::function<std::string(const std::string& shown)> typed;
    std::string error;
  };
  // Each case starts a new Pairing on the same fake TV, because Finish closes the channel whatever
  // the outcome.
  const Case cases[] = {
      {"five symbols", [](const std::string& c) { return c.substr(0, 5); },
       "the code has 6 characters"},
      {"seven symbols", [](const std::string& c) { return c + "0"; }, "the code has 6 characters"},
      {"nothing", [](const std::string&) { return "   "; }, "the code has 6 characters"},
      {"a letter beyond F", [](const std::string& c) { return c.substr(0, 5) + "G"; },
       "the code uses 0–9 and A–F only"},
      {"a wrong check byte",
       [](const std::string& c) {
         std::string bad = c;
         // Swaps the first symbol between '0' and another symbol, so the code stays well-formed
         // but its check byte is wrong.
         bad[0] = bad[0] == '0' ? '1' : '0';
         return bad;
       },
       kNoMatch},
  };
  // Counts the channels Finish has closed so far; after each case, the fake TV's count of ended
  // connections must catch up to it.
  int ended = 0;
  for (const Case& c : cases) {
    Result<std::unique_ptr<Pairing>> p = Pairing::Start(Context(), tv->addr(), To(*tv));
    ASSERT_TRUE(p.has_value()) << c.what << ": " << p.error().message();
    Status s = (*p)->Finish(c.typed(tv->Code()));
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
    ended++;
    EXPECT_TRUE(Eventually([&] { return tv->PairingConnectionsEnded() == ended; }))
        << c.what << ": the channel is closed";
  }
  std::vector<uint64_t> steps = tv->PairingSteps();
  // No secret step reached the TV, not even in the wrong-check-byte case.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), 40u), 0) << "no secret was sent";
  EXPECT_FALSE(tv->Trusts(MyCertPrint()));
}

TEST_F(PairingTest, TheTVsReplies) {
  struct Case {
    const char* what;
    uint64_t step;
    uint64_t status;
    bool with_field;
    bool at_start;  // the error comes from Start, else from Finish
    std::string error;
  };
  // step is the pairing step whose reply the fake TV scripts, status is that reply's status, and
  // with_field says whether the reply holds the expected field.
  const Case cases[] = {
      {"402 to the secret", 40, 402, true, false, kNoMatch},
      {"0 to the request", 10, 0, true, true, "the TV turned down pairing; try again"},
      {"500 to the configuration", 30, 500, true, true, "the TV turned down pairing; try again"},
      {"402 to the option", 20, 402, true, true, kNoMatch},
      {"the option's reply without its field", 20, 200, false, true,
       "the TV answered unexpectedly; try again"},
      {"the secret's reply without its field", 40, 200, false, false,
       "the TV answered unexpectedly; try again"},
  };
  for (const Case& c : cases) {
    // A fresh fake TV per case, so exactly one pairing connection should end.
    std::unique_ptr<FakeTV> tv = StartTV();
    ASSERT_TRUE(tv);
    tv->ScriptPairingReply(c.step, c.status, c.with_field);
    Result<std::unique_ptr<Pairing>> p = Pairing::Start(Context(), tv->addr(), To(*tv));
    Status s;
    if (c.at_start) {
      ASSERT_FALSE(p.has_value()) << c.what;
      // Start's error is turned into a Status so both paths are checked the same way.
      s = Fail(p.error());
    } else {
      ASSERT_TRUE(p.has_value()) << c.what << ": " << p.error().message();
      s = (*p)->Finish(tv->Code());
    }
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
    // The channel closes whether the failure came from Start, where the half-built Pairing is
    // destroyed, or from Finish.
    EXPECT_TRUE(Eventually([&] { return tv->PairingConnectionsEnded() == 1; }))
        << c.what << ": the channel is closed";
  }
}

TEST_F(PairingTest, AnUnreachableTV) {
  // A port expected to have no listener: the dial fails, and Start reports its fixed text rather
  // than the dial's own error.
  int port = tx::testing::FreeLoopbackPort();
  PairingOptions o;
  o.port = port;
  Result<std::unique_ptr<Pairing>> p = Pairing::Start(Context(), "127.0.0.1", o);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "can't reach the TV's remote service. Is it on and on this Wi-Fi?");
}

}  // namespace
}  // namespace tx::googletv
