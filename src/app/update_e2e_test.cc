// The hub program built as release 1.2.0 against the fake release site:
// "TX_UPDATE_SITE" names the site and "SSL_CERT_FILE" its CA. Run inside
// the isolated namespace.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/program/hub_program.h"
#include "testing/release/release_fake.h"

namespace tx {
namespace {

using testing::HubProgram;
using testing::ReleaseFake;

class UpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tx-update-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto fake = ReleaseFake::Start("127.0.0.63", dir_);
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    setenv("TX_UPDATE_SITE", fake_->Base().c_str(), 1);
    setenv("SSL_CERT_FILE", fake_->CAFile().c_str(), 1);
  }
  void TearDown() override {
    // The fake is stopped first, while its folder still exists.
    fake_.reset();
    unsetenv("TX_UPDATE_SITE");
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<ReleaseFake> fake_;
};

TEST_F(UpdateE2ETest, ReleaseProgramChecksAndRefusesToReplaceItself) {
  HubProgram hub(TARNIXHUB_RELEASE);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  auto check = hub.Call("GET", "/api/v1/update");
  ASSERT_EQ(check.status, 200) << check.body;
  Json j = check.json();
  EXPECT_EQ(j["current"], "1.2.0");
  EXPECT_EQ(j["latest"], "2.0.0");
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["how"], "download");
  EXPECT_EQ(j["url"], fake_->Base() + "download.html");
  // The check sends the running version as the h query parameter, and it is the first request the
  // fake saw.
  EXPECT_EQ(fake_->Requests().at(0), "GET /app/version.json?h=1.2.0");

  auto post = hub.Call("POST", "/api/v1/update");
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(post.json()["error"], "this hub can't update itself; use the download link");
}

TEST_F(UpdateE2ETest, PhoneAppDownloadsThePackage) {
  HubProgram hub(TARNIXHUB_RELEASE, {"-app"});
  ASSERT_TRUE(hub.Up()) << hub.Output();
  auto r = hub.Call("POST", "/api/v1/update/apk");
  ASSERT_EQ(r.status, 200) << r.body;
  // 200 << 10 is 204800 bytes; the file on disk must match that exactly, and the .part file must
  // be gone.
  EXPECT_EQ(r.json()["size"], 200 << 10);
  std::string apk = hub.dir() + "/update.apk";
  ASSERT_TRUE(std::filesystem::exists(apk));
  EXPECT_EQ(std::filesystem::file_size(apk), 200u << 10);
  EXPECT_FALSE(std::filesystem::exists(hub.dir() + "/update.apk.part"));
}

}  // namespace
}  // namespace tx
