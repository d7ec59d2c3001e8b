// The hub's remote certificate in a temporary folder: the files it writes
// (modes, the clear PKCS #1 key), the certificate's fields as the openssl
// tool reads them, loading it again, making a new one when the key is
// gone, concurrent first calls, failures that are not kept, and the
// identity built from it.
#include "drivers/googletv/cert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"

namespace tx::googletv {
namespace {

// The standard output of a shell command.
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

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tx-tvcert-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";  // made by the first call
    SetCertDir(dir_);
    SetHubName("");
    ForgetCertForTest();
  }
  void TearDown() override {
    ForgetCertForTest();
    SetCertDir(".");
    SetHubName("");
    Shell("rm -rf '" + root_ + "'");
  }
  std::string CertPath() const { return dir_ + "/tvremote-cert.pem"; }
  std::string KeyPath() const { return dir_ + "/tvremote-key.pem"; }

  std::string root_, dir_;
};

TEST_F(CertTest, MadeWrittenAndReadBack) {
  Result<std::shared_ptr<const ClientCert>> made = LoadClientCert();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(StartsWith(CertNote(),
                         "made a NEW remote certificate (the TV will ask to pair): "
                         "couldn't load " +
                             CertPath() + ": "))
      << CertNote();

  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(CertPath()), 0600u);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  Result<std::string> key = fs::ReadFile(KeyPath());
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(StartsWith(*key, "-----BEGIN RSA PRIVATE KEY-----\n")) << "clear PKCS #1";
  EXPECT_EQ(CertNote().find("PRIVATE KEY"), std::string::npos);

  // The certificate as the openssl tool sees it.
  std::string text = Shell("openssl x509 -noout -text -in '" + CertPath() + "'");
  EXPECT_NE(text.find("Subject: O = Tarnix, CN = atvremote"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: O = Tarnix, CN = atvremote"), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Client Authentication"), std::string::npos) << text;
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::string end = Shell("openssl x509 -noout -enddate -in '" + CertPath() + "'");
  EXPECT_NE(end.find(std::to_string(tm.tm_year + 1900 + 30) + " GMT"), std::string::npos) << end;
  std::string serial = Shell("openssl x509 -noout -serial -in '" + CertPath() + "'");
  ASSERT_TRUE(StartsWith(serial, "serial="));
  std::string hex(TrimSpace(serial.substr(7)));
  EXPECT_LE(hex.size(), 16u);
  if (hex.size() == 16) {
    EXPECT_LE(hex[0], '3') << "below 2^62";
  }

  // The print is the SHA-256 of the DER, as openssl prints it.
  std::string fp = Shell("openssl x509 -noout -fingerprint -sha256 -in '" + CertPath() + "'");
  std::string want;
  for (char c : fp.substr(fp.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      want.push_back(static_cast<char>(std::tolower(c)));
  }
  EXPECT_EQ(MyCertPrint(), want);
  EXPECT_EQ(MyCertPrint().size(), 64u);

  // Cached: the same certificate, even once the files are gone.
  ASSERT_EQ(unlink(CertPath().c_str()), 0);
  Result<std::shared_ptr<const ClientCert>> again = LoadClientCert();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), made->get());
}

TEST_F(CertTest, ANextProcessLoadsTheSavedOne) {
  Result<std::shared_ptr<const ClientCert>> made = LoadClientCert();
  ASSERT_TRUE(made.has_value());
  ForgetCertForTest();
  Result<std::shared_ptr<const ClientCert>> loaded = LoadClientCert();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ((*loaded)->der, (*made)->der);
  EXPECT_EQ(CertNote(), "loaded the saved remote certificate from " + CertPath());
}

TEST_F(CertTest, UnusableFilesGiveANewCertificate) {
  Result<std::shared_ptr<const ClientCert>> first = LoadClientCert();
  ASSERT_TRUE(first.has_value());
  const std::string first_der = (*first)->der;
  const std::string first_key = fs::ReadFile(KeyPath()).value();
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"key deleted", [&] { unlink(KeyPath().c_str()); }},
      {"certificate not PEM", [&] { (void)fs::WriteFile(CertPath(), "not a certificate", 0600); }},
      {"a key of another certificate", [&] { (void)fs::WriteFile(KeyPath(), first_key, 0600); }},
  };
  std::string before = first_der;
  for (const Case& c : cases) {
    c.damage();
    ForgetCertForTest();
    Result<std::shared_ptr<const ClientCert>> made = LoadClientCert();
    ASSERT_TRUE(made.has_value()) << c.what;
    EXPECT_NE((*made)->der, before) << c.what;
    EXPECT_TRUE(StartsWith(CertNote(), "made a NEW remote certificate")) << c.what;
    before = (*made)->der;
    // What was written is what is used.
    ForgetCertForTest();
    Result<std::shared_ptr<const ClientCert>> loaded = LoadClientCert();
    ASSERT_TRUE(loaded.has_value()) << c.what;
    EXPECT_EQ((*loaded)->der, before) << c.what;
  }
}

TEST_F(CertTest, ConcurrentFirstCallsMakeOne) {
  std::vector<std::string> ders(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ders.size(); i++) {
      threads.emplace_back([&ders, i] {
        Result<std::shared_ptr<const ClientCert>> c = LoadClientCert();
        if (c) ders[i] = (*c)->der;
      });
    }
  }
  for (const std::string& der : ders) {
    EXPECT_FALSE(der.empty());
    EXPECT_EQ(der, ders[0]);
  }
  ForgetCertForTest();
  Result<std::shared_ptr<const ClientCert>> loaded = LoadClientCert();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->der, ders[0]) << "the files hold the one made";
}

TEST_F(CertTest, AFailedWriteIsNotKept) {
  ASSERT_TRUE(fs::WriteFile(root_ + "/file", "x", 0600).has_value());
  SetCertDir(root_ + "/file/sub");  // a folder that cannot be made
  Result<std::shared_ptr<const ClientCert>> failed = LoadClientCert();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(MyCertPrint(), "");
  EXPECT_EQ(GetIdentity().service, "com.tarnix.hub");
  EXPECT_EQ(GetIdentity().client, "Tarnix (hub)");
  SetCertDir(dir_);
  EXPECT_TRUE(LoadClientCert().has_value()) << "the next call tries again";
}

TEST_F(CertTest, Identity) {
  const std::string id6 = MyCertPrint().substr(0, 6);
  ASSERT_EQ(id6.size(), 6u);
  struct Case {
    std::string hub_name;
    std::string client;
  };
  const Case cases[] = {
      {"Den ", "Tarnix (Den)"},
      {"", "Tarnix (" + id6 + ")"},
      {"  ", "Tarnix (" + id6 + ")"},
      {"Living room", "Tarnix (Living room)"},
  };
  for (const Case& c : cases) {
    SetHubName(c.hub_name);
    Identity id = GetIdentity();
    EXPECT_EQ(id.service, "com.tarnix." + id6) << Quote(c.hub_name);
    EXPECT_EQ(id.client, c.client) << Quote(c.hub_name);
  }
}

}  // namespace
}  // namespace tx::googletv
