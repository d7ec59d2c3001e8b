/*
 * Decides at start-up how this process relates to other hubs: it seeds a test copy's data from the
 * release, hands over to the installed copy, steps aside for a Store package or replaces an older
 * hub on the port. Instance owns an Installer built from the BuildInfo, with the test-copy names
 * whenever test_copy is set. StorePackage sets stopped_hub_ when it stops a website hub, and
 * TakeOverPort reads it later to wait out the lingering connections first. FillServer adds the
 * uninstall and self-update callbacks to the API server only on unpackaged Windows builds.
 */
#include "app/instance.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "api/update.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "netutil/http_client.h"

namespace tx::app {

namespace {

constexpr char kTestSuffix[] = " (test)";

// Whether two paths name one folder: the same file by the system's own
// identity (through links, "..", another spelling), or, where that cannot
// be told, the same canonical path.
bool SameFolder(const std::string& a_text, const std::string& b_text) {
  // equivalent reports false with an error when either path is missing, so a folder not yet made
  // falls through to the canonical comparison.
  const std::filesystem::path a = fs::StdPath(a_text), b = fs::StdPath(b_text);
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  std::filesystem::path ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  std::filesystem::path cb = std::filesystem::weakly_canonical(b, ec);
  if (ec) return false;
  return ca.lexically_normal() == cb.lexically_normal();
}

}  // namespace

std::string RunningVersion(const std::string& port) {
  // A 2 s timeout and a 64 KiB cap on the body keep the probe short.
  netutil::HttpClient client({.timeout = 2s, .max_body = 64 << 10});
  auto r = client.Get(Context(), "http://127.0.0.1:" + port + "/api/v1/info");
  // Every failure gives "", which callers take as no known running hub.
  if (!r || r->head.code != 200) return "";
  // Parses without throwing; bad JSON gives a discarded value, which the object check rejects.
  Json j = Json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string()) return "";
  return j["version"].get<std::string>();
}

void SeedTestCopy(const std::string& data_dir, const std::string& release_dir) {
  if (release_dir.empty()) return;
  // A test copy started on the release's own folder would find the
  // release's certificate equal to itself and delete it.
  if (SameFolder(data_dir, release_dir)) return;
  // A certificate of the release's would make the TVs take the two copies
  // for one remote.
  auto cert = fs::ReadFile(fs::Join(data_dir, "tvremote-cert.pem"));
  auto release_cert = fs::ReadFile(fs::Join(release_dir, "tvremote-cert.pem"));
  // An empty certificate is never removed, even when both files are empty.
  if (cert && release_cert && !cert->empty() && *cert == *release_cert) {
    (void)fs::Remove(fs::Join(data_dir, "tvremote-cert.pem"));
    (void)fs::Remove(fs::Join(data_dir, "tvremote-key.pem"));
  }
  // An existing hub.json means the test copy already has its own data, which must not be
  // overwritten.
  if (fs::Exists(fs::Join(data_dir, "hub.json"))) return;
  (void)fs::MakeDirs(data_dir, 0700);
  // "hub.key" unlocks the secrets that "hub.json" keeps.
  for (const char* name : {"hub.json", "hub.key", "adbkey"}) {
    auto data = fs::ReadFile(fs::Join(release_dir, name));
    // Missing files are skipped, and a failed write is logged without stopping the other files.
    if (!data) continue;
    if (Status s = fs::WriteFile(fs::Join(data_dir, name), *data, 0600); !s) {
      Logf("test copy: {}", s.error().message());
    }
  }
}

std::string TestBuildName(const std::string& name) {
  // Adds the suffix once: "Hub" becomes "Hub (test)", and "Hub (test)" stays as it is.
  return EndsWith(name, kTestSuffix) ? name : name + kTestSuffix;
}

Instance::Instance(System& system, BuildInfo build, Clock* clock, Notifier notify)
    : system_(system),
      build_(std::move(build)),
      installer_(system, InstallNames::For(!build_.test_copy.empty()), build_.version, clock),
      notify_(notify ? std::move(notify) : Notifier(Notify)) {}

void Instance::SetUpTestCopy(const std::string& data_dir, std::string* listen) {
  if (build_.test_copy.empty()) return;
  std::string config = ConfigFolder();
  SeedTestCopy(data_dir, config.empty() ? "" : fs::Join(config, "Tarnix"));
  // The test copy gets its own port unless a listen address was given.
  if (listen->empty()) *listen = ":8766";
}

Status Instance::NameTestBuild(core::Store& store) {
  if (!build_.TestBuild()) return {};
  // Skipping a name that already ends in the suffix avoids a store write at every start.
  if (EndsWith(store.Get().name, kTestSuffix)) return {};
  return store.Update([](core::Config& c) { c.name = TestBuildName(c.name); });
}

bool Instance::StorePackage(bool app, const std::string& port, const std::string& data_dir,
                            bool* open) {
  // false means this is not a Store package start and the caller goes on; true means the Store
  // package path was taken.
  if (app || !build_.test_copy.empty() || !system_.Packaged()) return false;
  // A program file name containing "atlogin", in any letter case, counts as a start at login:
  // nothing opens and no notice is shown.
  bool at_login = AsciiLower(BaseName(system_.OwnPath())).find("atlogin") != std::string::npos;
  if (at_login) *open = false;
  std::string website = installer_.WebsiteCopy();
  if (website.empty()) return true;
  // Stops a website hub that answers within 500 ms and records that, so TakeOverPort waits for the
  // port.
  if (PortAnswers(port, 500ms)) {
    installer_.StopRunningHub(port);
    stopped_hub_ = true;
  }
  std::string marker = fs::Join(data_dir, kWebsiteNoticeMarker);
  if (at_login || fs::Exists(marker)) return true;
  (void)fs::MakeDirs(data_dir, 0700);
  (void)fs::WriteFile(marker, "shown\n", 0600);  // a failure shows it again next time
  notify_(
      "Tarnix from the website is also installed on this computer. To keep only the Store "
      "version, open Settings > Apps > Installed apps and uninstall the Tarnix whose publisher "
      "is \"Tarnix\", then delete the folder " +
      FolderOf(website) + ". Your devices and settings stay.");
  return true;
}

bool Instance::HandOver(const std::string& port, const std::vector<std::string>& args) {
  // Whether a hub answers within 500 ms tells SelfInstall to stop it before copying.
  return installer_.SelfInstall(PortAnswers(port, 500ms), port, args);
}

bool Instance::ReplaceOlderHub(const std::string& port) {
  std::string running = RunningVersion(port);
  // Only a running hub with a known version older than this build is replaced.
  if (running.empty() || !api::Newer(build_.version, running)) return false;
  Logf("replacing the running hub {} with {}", ConsoleSafe(running), build_.version);
  installer_.StopRunningHub(port);
  return true;
}

bool Instance::TakeOverPort(const std::string& port, const std::function<bool()>& listen,
                            std::stop_token stop) {
  // After a hub was stopped earlier, the port is retried first; otherwise, or if that fails, an
  // older hub is replaced and the port is waited for.
  if (stopped_hub_ && installer_.ListenAfterStop(port, listen, stop)) return true;
  return ReplaceOlderHub(port) && installer_.ListenAfterStop(port, listen, stop);
}

std::string Instance::PairingName(const std::string& stored, bool app) const {
  // An empty stored name becomes "phone" for the app. Test builds append " test" and trim, so an
  // empty name becomes "test".
  std::string name = stored.empty() && app ? "phone" : stored;
  if (!build_.TestBuild()) return name;
  return std::string(TrimSpace(name + " test"));
}

void Instance::FillServer(api::Server& server, bool app, bool packaged,
                          std::function<void(int status)> end) {
  server.test_build = build_.TestBuild();
  // Only a packaged, non-app build is updated through the store.
  server.update_via = packaged && !app ? "store" : "";
  // Off Windows there is nothing to remove or replace: the callbacks stay
  // unset, so the API says so instead of reporting what never happened.
  if (app || packaged || !system_.IsWindows()) return;
  server.on_uninstall = [this, end] {
    installer_.Uninstall();
    // Reports exit status 0 once the uninstall has run.
    end(0);
  };
  // A test copy gets no self-update.
  if (build_.test_copy.empty()) {
    server.self_update = [this](std::string_view program) {
      return installer_.SelfUpdate(program);
    };
  }
}

}  // namespace tx::app
