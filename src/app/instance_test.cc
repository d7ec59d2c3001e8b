#include "app/instance.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "testing/fakehub/fake_hub.h"
#include "testing/files/temp_dir.h"
#include "testing/system/recording_system.h"

namespace tx::app {
namespace {

using testing::FileMode;
using testing::FileText;
using testing::TempDir;

std::unique_ptr<testing::FakeHub> StartHub(const std::string& version, bool obey = true) {
  auto hub = testing::FakeHub::Start("127.0.0.1", 0, version, obey);
  EXPECT_TRUE(hub) << hub.error().message();
  return hub ? std::move(*hub) : nullptr;
}

// A hub of `version` on a port of its own, or none for ""; `port` is the
// port to ask (where nothing listens without a hub).
std::unique_ptr<testing::FakeHub> HubOnPort(const std::string& version, std::string* port) {
  *port = "1";
  if (version.empty()) return nullptr;
  std::unique_ptr<testing::FakeHub> hub = StartHub(version);
  if (hub) *port = std::to_string(hub->port());
  return hub;
}

TEST(InstanceTest, SeedTestCopy) {
  struct Case {
    const char* name;
    bool has_config;           // the test folder already has "hub.json"
    std::string cert;          // the test folder's certificate; "" for none
    std::string release_cert;  // the release's
    bool cert_kept;
  };
  const Case cases[] = {
      {"first start", false, "", "CERT", false},
      {"the release's certificate is dropped", true, "CERT", "CERT", false},
      {"its own certificate is kept", true, "MINE", "CERT", true},
      {"an empty certificate is kept", true, "", "", true},
      {"dropped before the first copy", false, "CERT", "CERT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string release = tmp.Sub("Tarnix"), test = tmp.Sub("Tarnix-Test");
    std::filesystem::create_directories(release);
    ASSERT_TRUE(fs::WriteFile(release + "/hub.json", "{\"name\":\"Living room\"}", 0600));
    ASSERT_TRUE(fs::WriteFile(release + "/hub.key", "KEY", 0600));
    ASSERT_TRUE(fs::WriteFile(release + "/adbkey", "ADB", 0644));
    ASSERT_TRUE(fs::WriteFile(release + "/tvremote-cert.pem", c.release_cert, 0600));
    ASSERT_TRUE(fs::WriteFile(release + "/tvremote-key.pem", "RELEASE KEY", 0600));
    if (c.has_config || !c.cert.empty()) {
      std::filesystem::create_directories(test);
      ASSERT_TRUE(fs::WriteFile(test + "/tvremote-cert.pem", c.cert, 0600));
      ASSERT_TRUE(fs::WriteFile(test + "/tvremote-key.pem", "TEST KEY", 0600));
    }
    if (c.has_config) {
      ASSERT_TRUE(fs::WriteFile(test + "/hub.json", "{}", 0600));
    }

    SeedTestCopy(test, release);
    SeedTestCopy(test, release);  // again: nothing more happens

    bool had_cert = c.has_config || !c.cert.empty();
    EXPECT_EQ(std::filesystem::exists(test + "/tvremote-cert.pem"), had_cert && c.cert_kept);
    EXPECT_EQ(std::filesystem::exists(test + "/tvremote-key.pem"), had_cert && c.cert_kept);
    if (c.has_config) {
      EXPECT_EQ(FileText(test + "/hub.json"), "{}");
      EXPECT_FALSE(std::filesystem::exists(test + "/adbkey"));
    } else {
      if (!had_cert) {
        EXPECT_EQ(FileMode(test), 0700u);
      }
      EXPECT_EQ(FileText(test + "/hub.json"), "{\"name\":\"Living room\"}");
      EXPECT_EQ(FileText(test + "/hub.key"), "KEY");
      EXPECT_EQ(FileText(test + "/adbkey"), "ADB");
      for (const char* name : {"hub.json", "hub.key", "adbkey"}) {
        EXPECT_EQ(FileMode(test + "/" + name), 0600u) << name;
      }
    }
  }
  // The test copy started on the release's own folder, under any spelling
  // of it: the release's files stay as they are.
  {
    TempDir tmp;
    std::string release = tmp.Sub("Tarnix");
    std::filesystem::create_directories(release);
    std::filesystem::create_directory_symlink(release, tmp.Sub("link"));
    ASSERT_TRUE(fs::WriteFile(release + "/tvremote-cert.pem", "CERT", 0600));
    ASSERT_TRUE(fs::WriteFile(release + "/tvremote-key.pem", "KEY", 0600));
    for (const std::string& spelling : {release, release + "/", release + "/.", tmp.Sub("link")}) {
      SCOPED_TRACE(spelling);
      SeedTestCopy(spelling, release);
      EXPECT_EQ(FileText(release + "/tvremote-cert.pem"), "CERT");
      EXPECT_EQ(FileText(release + "/tvremote-key.pem"), "KEY");
      EXPECT_FALSE(std::filesystem::exists(release + "/hub.json"));
    }
  }
  // No release folder: nothing at all.
  TempDir tmp;
  SeedTestCopy(tmp.Sub("Tarnix-Test"), "");
  EXPECT_FALSE(std::filesystem::exists(tmp.Sub("Tarnix-Test")));
}

TEST(InstanceTest, TestBuildNames) {
  struct Case {
    const char* name;
    BuildInfo build;
    std::string stored;
    bool app;
    std::string want_stored;
    std::string want_pairing;
  };
  const BuildInfo release{.version = "1.2.0"};
  const BuildInfo copy{.version = "1.2.0", .test_copy = "1"};
  const BuildInfo marked{.version = "1.2.0", .test_mark = "beta"};
  const Case cases[] = {
      {"release", release, "Tarnix", false, "Tarnix", "Tarnix"},
      {"release in the phone app, no name", release, "", true, "", "phone"},
      {"test copy", copy, "Tarnix", false, "Tarnix (test)", "Tarnix (test) test"},
      {"marked build", marked, "Den", false, "Den (test)", "Den (test) test"},
      {"already marked", copy, "Den (test)", false, "Den (test)", "Den (test) test"},
      {"other case is not the mark", copy, "Den (Test)", false, "Den (Test) (test)",
       "Den (Test) (test) test"},
      {"empty name", copy, "", false, " (test)", "(test) test"},
      {"phone test build", marked, "", true, " (test)", "(test) test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto store = core::Store::Open(tmp.Sub("data"));
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Update([&](core::Config& cfg) { cfg.name = c.stored; }));
    RecordingSystem system;
    Instance instance(system, c.build);
    ASSERT_TRUE(instance.NameTestBuild(**store));
    ASSERT_TRUE(instance.NameTestBuild(**store));  // a second start: once only
    EXPECT_EQ((*store)->Get().name, c.want_stored);
    auto reopened = core::Store::Open(tmp.Sub("data"));
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->Get().name, c.want_stored);  // saved
    EXPECT_EQ(instance.PairingName((*store)->Get().name, c.app), c.want_pairing);
  }
}

TEST(InstanceTest, TestCopyListensOnItsOwnPort) {
  RecordingSystem system;
  TempDir tmp;
  Instance copy(system, {.version = "1.2.0", .test_copy = "1"});
  std::string listen;
  copy.SetUpTestCopy(tmp.Sub("data"), &listen);
  EXPECT_EQ(listen, ":8766");
  listen = "127.0.0.1:9000";
  copy.SetUpTestCopy(tmp.Sub("data"), &listen);
  EXPECT_EQ(listen, "127.0.0.1:9000");
  Instance release(system, {.version = "1.2.0"});
  listen = "";
  release.SetUpTestCopy(tmp.Sub("data"), &listen);
  EXPECT_EQ(listen, "");
}

TEST(InstanceTest, StorePackage) {
  const std::string notice_start = "Tarnix from the website is also installed on this computer.";
  struct Case {
    const char* name;
    BuildInfo build;
    bool app;
    bool packaged;        // the system's package query
    std::string program;  // this program's file name
    bool website;         // the website's copy is installed
    bool want_store;
    bool want_open;
    bool want_notice;  // on the first start; never on the second
    bool want_quit;    // the website copy on the port was asked to quit
  };
  const BuildInfo release{.version = "1.2.0"};
  const Case cases[] = {
      {"not a package", release, false, false, "TarnixHub.exe", true, false, true, false, false},
      {"package, no website copy", release, false, true, "TarnixHub.exe", false, true, true, false,
       false},
      {"package beside the website copy", release, false, true, "TarnixHub.exe", true, true, true,
       true, true},
      {"started at login", release, false, true, "TarnixHub-AtLogin.exe", true, true, false, false,
       true},
      {"inside the phone app", release, true, true, "TarnixHub.exe", true, false, true, false,
       false},
      {"a test copy is never a package",
       {.version = "1.2.0", .test_copy = "1"},
       false,
       true,
       "TarnixHub.exe",
       true,
       false,
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    RecordingSystem system;
    system.packaged = c.packaged;
    system.own_path = tmp.Sub("WindowsApps/Tarnix_1.2.0_x64/" + c.program);
    system.folders = {{"LOCALAPPDATA", tmp.Sub("local")}};
    std::string website = tmp.Sub("local/Tarnix/TarnixHub.exe");
    if (c.website) {
      std::filesystem::create_directories(tmp.Sub("local/Tarnix"));
      ASSERT_TRUE(fs::WriteFile(website, "MZ", 0755));
    }
    std::vector<std::string> notices;
    Instance instance(system, c.build, &Clock::Real(),
                      [&](const std::string& text) { notices.push_back(text); });
    std::string data = tmp.Sub("roaming/Tarnix");
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "second start");
      auto hub = StartHub("1.0");
      ASSERT_TRUE(hub);
      bool open = true;
      bool store = instance.StorePackage(c.app, std::to_string(hub->port()), data, &open);
      EXPECT_EQ(store, c.want_store);
      EXPECT_EQ(open, c.want_open);
      EXPECT_EQ(hub->Quit(), c.want_quit);
      api::Server server;
      instance.FillServer(server, c.app, store, [](int) {});
      EXPECT_EQ(server.update_via, c.want_store ? "store" : "");
      if (c.want_store) {
        EXPECT_FALSE(server.on_uninstall);
        EXPECT_FALSE(server.self_update);
      }
    }
    ASSERT_EQ(notices.size(), c.want_notice ? 1u : 0u);
    if (c.want_notice) {
      EXPECT_EQ(notices[0], notice_start +
                                " To keep only the Store version, open Settings > Apps > "
                                "Installed apps and uninstall the Tarnix whose publisher is "
                                "\"Tarnix\", then delete the folder " +
                                tmp.Sub("local/Tarnix") + ". Your devices and settings stay.");
      EXPECT_EQ(FileText(data + "/" + kWebsiteNoticeMarker), "shown\n");
      EXPECT_EQ(FileMode(data + "/" + kWebsiteNoticeMarker), 0600u);
      EXPECT_EQ(FileMode(data), 0700u);
      // Deleting the marker brings the notice back.
      std::filesystem::remove(data + "/" + kWebsiteNoticeMarker);
      bool open = true;
      instance.StorePackage(c.app, "1", data, &open);
      EXPECT_EQ(notices.size(), 2u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(data + "/" + kWebsiteNoticeMarker));
    }
  }
}

TEST(InstanceTest, ServerCallbacks) {
  struct Case {
    const char* name;
    BuildInfo build;
    bool windows;
    bool app;
    bool uninstall;
    bool self_update;
  };
  const Case cases[] = {
      {"release on Windows", {.version = "1.2.0"}, true, false, true, true},
      {"test copy: no self-update",
       {.version = "1.2.0", .test_copy = "1"},
       true,
       false,
       true,
       false},
      {"phone app", {.version = "1.2.0"}, true, true, false, false},
      {"off Windows: nothing that would do nothing",
       {.version = "1.2.0"},
       false,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSystem system;
    system.windows = c.windows;
    Instance instance(system, c.build);
    api::Server server;
    instance.FillServer(server, c.app, false, [](int) {});
    EXPECT_EQ(static_cast<bool>(server.on_uninstall), c.uninstall);
    EXPECT_EQ(static_cast<bool>(server.self_update), c.self_update);
    EXPECT_EQ(server.update_via, "");
    EXPECT_EQ(server.test_build, c.build.TestBuild());
  }
  // The uninstall callback uninstalls, then ends the process with 0.
  RecordingSystem system;
  Instance instance(system, {.version = "1.2.0"});
  api::Server server;
  int ended = -1;
  instance.FillServer(server, false, false, [&](int status) {
    EXPECT_FALSE(system.Commands().empty());
    ended = status;
  });
  server.on_uninstall();
  EXPECT_EQ(ended, 0);
}

TEST(InstanceTest, ReplaceOlderHub) {
  struct Case {
    const char* name;
    std::string ours;
    std::string running;  // "" for no hub on the port
    bool replaced;
  };
  const Case cases[] = {
      {"older hub", "1.2.0", "1.0", true},
      {"older by a later part", "1.10.0", "1.9.10", true},
      {"same version", "1.2.0", "1.2.0", false},
      {"newer hub", "1.2.0", "2.0", false},
      {"a development build never replaces", "dev", "1.0", false},
      {"nothing answers", "1.2.0", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string port;
    std::unique_ptr<testing::FakeHub> hub = HubOnPort(c.running, &port);
    if (!c.running.empty()) {
      ASSERT_TRUE(hub);
    }
    RecordingSystem system;
    Instance instance(system, {.version = c.ours});
    std::vector<std::string> logged;
    log::SetTestSink([&](std::string_view line) { logged.emplace_back(line); });
    bool replaced = instance.ReplaceOlderHub(port);
    log::SetTestSink(nullptr);
    EXPECT_EQ(replaced, c.replaced);
    if (hub) {
      std::vector<std::string> want = {"GET /api/v1/info"};
      if (c.replaced) want.push_back("POST /api/v1/hub/quit");
      EXPECT_EQ(hub->Requests(), want);
      EXPECT_EQ(hub->Quit(), c.replaced);
    }
    EXPECT_EQ(logged, c.replaced ? std::vector<std::string>{"replacing the running hub " +
                                                            c.running + " with " + c.ours}
                                 : std::vector<std::string>{});
  }
}

// The port is taken over only from a hub this process stopped: an older
// hub asked to quit now, or the website copy that a Store package asked
// to quit before.
TEST(InstanceTest, TakeOverPort) {
  struct Case {
    const char* name;
    std::string running;  // "" for no hub on the port
    bool website;         // a Store package stopped the website copy first
    bool listens;
  };
  const Case cases[] = {
      {"an older hub", "1.0", false, true},
      {"a newer hub", "2.0", false, false},
      {"nothing stopped, nothing answers", "", false, false},
      {"the website copy a Store package stopped", "1.2.0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string port;
    std::unique_ptr<testing::FakeHub> hub = HubOnPort(c.running, &port);
    if (!c.running.empty()) {
      ASSERT_TRUE(hub);
    }
    RecordingSystem system;
    system.packaged = c.website;
    system.own_path = tmp.Sub("WindowsApps/Tarnix_1.2.0_x64/TarnixHub.exe");
    system.folders = {{"LOCALAPPDATA", tmp.Sub("local")}};
    if (c.website) {
      std::filesystem::create_directories(tmp.Sub("local/Tarnix"));
      ASSERT_TRUE(fs::WriteFile(tmp.Sub("local/Tarnix/TarnixHub.exe"), "MZ", 0755));
    }
    Instance instance(system, {.version = "1.2.0"}, &Clock::Real(), [](const std::string&) {});
    bool open = true;
    (void)instance.StorePackage(false, port, tmp.Sub("data"), &open);
    int calls = 0;
    EXPECT_EQ(instance.TakeOverPort(port, [&] { return ++calls > 0; }), c.listens);
    EXPECT_EQ(calls, c.listens ? 1 : 0);
    if (hub) {
      EXPECT_EQ(hub->Quit(), c.listens);
    }
  }
}

TEST(InstanceTest, RunningVersion) {
  auto hub = StartHub("1.0");
  ASSERT_TRUE(hub);
  EXPECT_EQ(RunningVersion(std::to_string(hub->port())), "1.0");
  hub->SetVersion("");
  EXPECT_EQ(RunningVersion(std::to_string(hub->port())), "");
  EXPECT_EQ(RunningVersion("1"), "");
}

}  // namespace
}  // namespace tx::app
