// The hub program built as release 1.2.0 beside a fake hub on its port: an
// older hub gives the port up, a newer one keeps it, and uninstalling on
// this system touches nothing. Run inside the isolated namespace.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/fs.h"
#include "core/store.h"
#include "testing/fakehub/fake_hub.h"
#include "testing/program/hub_program.h"

namespace tx {
namespace {

using testing::Eventually;
using testing::FakeHub;
using testing::HubProgram;

std::unique_ptr<FakeHub> StartHub(const std::string& version) {
  auto hub = FakeHub::Start("127.0.0.1", testing::FreeLoopbackPort(), version);
  EXPECT_TRUE(hub) << hub.error().message();
  return hub ? std::move(*hub) : nullptr;
}

TEST(InstanceE2ETest, ReplacesAnOlderHub) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  // Off Windows there is no install to hand over to: both serve themselves.
  const Case cases[] = {{"without installing", {"-noinstall"}}, {"as installed", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = StartHub("1.0");
    ASSERT_TRUE(old);
    HubProgram hub(TARNIXHUB_RELEASE, c.flags, old->port());
    ASSERT_TRUE(Eventually([&] {
      auto info = hub.Call("GET", "/api/v1/info");
      return info.status == 200 && info.json().value("version", "") == "1.2.0";
    })) << hub.Output();
    EXPECT_NE(hub.Output().find("replacing the running hub 1.0 with 1.2.0"), std::string::npos)
        << hub.Output();
    // Logged before hub.log opened, and kept in it.
    EXPECT_NE(hub.DataFile("hub.log").find("replacing the running hub 1.0 with 1.2.0"),
              std::string::npos)
        << hub.DataFile("hub.log");
    EXPECT_TRUE(old->Quit());
    Json info = hub.Call("GET", "/api/v1/info").json();
    EXPECT_EQ(info["canUninstall"], false);
    EXPECT_EQ(info["canQuit"], true);
  }
}

TEST(InstanceE2ETest, ARealOlderHubQuitsWhenAsked) {
  // A development build reports "dev", which any release counts as older.
  HubProgram old(TARNIXHUB);
  ASSERT_TRUE(old.Up()) << old.Output();
  HubProgram hub(TARNIXHUB_RELEASE, {"-noinstall"}, old.port());
  ASSERT_TRUE(Eventually([&] {
    auto info = hub.Call("GET", "/api/v1/info");
    return info.status == 200 && info.json().value("version", "") == "1.2.0";
  })) << hub.Output();
  EXPECT_NE(hub.Output().find("replacing the running hub dev with 1.2.0"), std::string::npos)
      << hub.Output();
  // The old hub took the request as its owner's and ended normally.
  EXPECT_EQ(old.Wait(), 0);
  EXPECT_NE(old.DataFile("hub.log").find("quit from the app"), std::string::npos);
}

TEST(InstanceE2ETest, LeavesANewerHubAlone) {
  for (const char* version : {"9.0", "1.2.0"}) {
    SCOPED_TRACE(version);
    auto running = StartHub(version);
    ASSERT_TRUE(running);
    HubProgram hub(TARNIXHUB_RELEASE, {"-noinstall"}, running->port());
    EXPECT_EQ(hub.Wait(), 0);
    EXPECT_NE(hub.Output().find("127.0.0.1:" + std::to_string(running->port()) +
                                " is busy - the hub is probably already running.\n"),
              std::string::npos)
        << hub.Output();
    EXPECT_EQ(hub.Output().find("replacing"), std::string::npos) << hub.Output();
    EXPECT_FALSE(running->Quit());
    EXPECT_EQ(running->Requests(), std::vector<std::string>{"GET /api/v1/info"});
  }
}

TEST(InstanceE2ETest, UninstallTouchesNothingHere) {
  auto running = StartHub("1.2.0");
  ASSERT_TRUE(running);
  HubProgram hub(TARNIXHUB_RELEASE, {"-uninstall"}, running->port());
  EXPECT_EQ(hub.Wait(), 0);
  EXPECT_EQ(hub.Output(), "");
  EXPECT_EQ(running->Requests(), std::vector<std::string>{});
  // The data folder holds only the test's own capture of the output.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(hub.dir())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"out.txt"});
}

TEST(InstanceE2ETest, TestCopyStartsFromTheReleaseSettings) {
  char tmpl[] = "/tmp/tx-config-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string config = tmpl;
  {
    auto release = core::Store::Open(config + "/Tarnix");
    ASSERT_TRUE(release) << release.error().message();
    ASSERT_TRUE((*release)->Update([](core::Config& c) { c.name = "Den"; }));
  }
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  {
    HubProgram hub(TARNIXHUB_TESTCOPY);
    ASSERT_TRUE(hub.Up()) << hub.Output();
    Json info = hub.Call("GET", "/api/v1/info").json();
    EXPECT_EQ(info["name"], "Den (test)");
    EXPECT_EQ(info["canUninstall"], false);
    struct stat st {};
    ASSERT_EQ(stat((hub.dir() + "/hub.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second start keeps its own settings and its name marked once.
    hub.Restart();
    ASSERT_TRUE(hub.Up()) << hub.Output();
    EXPECT_EQ(hub.Call("GET", "/api/v1/info").json()["name"], "Den (test)");
  }
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(config);
}

TEST(InstanceE2ETest, TestCopyOnTheReleaseFolderLeavesItsCertificate) {
  char tmpl[] = "/tmp/tx-config-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string config = tmpl;
  const std::string release = config + "/Tarnix";
  {
    auto store = core::Store::Open(release);
    ASSERT_TRUE(store) << store.error().message();
  }
  const std::string cert = "-----BEGIN CERTIFICATE-----\nreleases own\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nkey\n-----END RSA PRIVATE KEY-----\n";
  ASSERT_TRUE(fs::WriteFile(release + "/tvremote-cert.pem", cert, 0600));
  ASSERT_TRUE(fs::WriteFile(release + "/tvremote-key.pem", key, 0600));
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  for (const std::string& data : {release, release + "/", config + "/./Tarnix"}) {
    SCOPED_TRACE(data);
    HubProgram hub(TARNIXHUB_TESTCOPY, {"-data", data});
    ASSERT_TRUE(hub.Up()) << hub.Output();
    EXPECT_EQ(fs::ReadFile(release + "/tvremote-cert.pem").value_or(""), cert);
    EXPECT_EQ(fs::ReadFile(release + "/tvremote-key.pem").value_or(""), key);
  }
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(config);
}

}  // namespace
}  // namespace tx
