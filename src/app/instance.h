// The start-up decisions that keep one hub per port and one installed copy
// per computer: uninstalling, the Store package and the website's copy,
// handing over to the installed copy, replacing an older hub on the port,
// and the test copies that live beside a release. The entry calls each at
// its own step of start-up.
//
// Thread safety: an Instance is used by the entry's thread; the callbacks
// it puts into the API server may run on any thread.
#ifndef TX_APP_INSTANCE_H_
#define TX_APP_INSTANCE_H_

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/server.h"
#include "app/entry.h"
#include "app/install.h"
#include "app/platform.h"
#include "base/clock.h"
#include "base/error.h"
#include "core/store.h"

namespace tx::app {

// The name of the marker that the website-copy notice was shown.
inline constexpr char kWebsiteNoticeMarker[] = "website-copy-noted";

// The version of the hub on the loopback port from its /api/v1/info ("" for
// no answer in 2 s or an answer without a text "version").
std::string RunningVersion(const std::string& port);

// Fills a test copy's data folder from the release's: a remote certificate
// equal to the release's is dropped (the copy makes its own); a folder
// without "hub.json" gets the release's "hub.json", its key "hub.key" and
// "adbkey" (mode 0600). `release_dir` "" does nothing.
void SeedTestCopy(const std::string& data_dir, const std::string& release_dir);

// The stored name of a test build: with " (test)" once.
std::string TestBuildName(const std::string& name);

class Instance {
 public:
  using Notifier = std::function<void(const std::string& text)>;

  // `notify` shows a text to the user (Notify by default).
  Instance(System& system, BuildInfo build, Clock* clock = &Clock::Real(),
           Notifier notify = nullptr);

  Installer& installer() { return installer_; }

  // A test copy's data folder is seeded from the release's and its listen
  // address (when empty) becomes port 8766 on all interfaces. Nothing for
  // other builds.
  void SetUpTestCopy(const std::string& data_dir, std::string* listen);

  // In a test build the stored hub name gains " (test)" once.
  Status NameTestBuild(core::Store& store);

  // Decides whether the program runs from a Store package (never with
  // `app` or in a test copy) and, when it does, handles it: started at
  // login ("atlogin" in its file name) it opens no window; a website copy
  // on the port is asked to quit; the notice about that copy is shown once
  // per data folder. Returns whether it is a Store package.
  bool StorePackage(bool app, const std::string& port, const std::string& data_dir, bool* open);

  // Installs this program and hands over to the installed copy, which gets
  // `args`. Returns true when this process is to end.
  bool HandOver(const std::string& port, const std::vector<std::string>& args);

  // The port is busy: when the hub there is older than this program, it is
  // asked to give up the port. Returns whether it was (listen again).
  bool ReplaceOlderHub(const std::string& port);

  // The port is busy: takes it over when this process stopped the hub
  // there (a Store package's website copy) or the hub there is older
  // (ReplaceOlderHub), listening (`listen`, true once it does) as soon as
  // the stopped hub's port can be had (Installer::ListenAfterStop).
  // Returns whether it listens.
  bool TakeOverPort(const std::string& port, const std::function<bool()>& listen,
                    std::stop_token stop = {});

  // The name Google TVs show while pairing: the stored name ("phone" when
  // it is empty inside the phone app), with " test" in a test build.
  std::string PairingName(const std::string& stored, bool app) const;

  // Fills the server's test-build flag, uninstall and self-update callbacks
  // (only where this system has the tools) and update route. `end` ends the
  // process with a status.
  void FillServer(api::Server& server, bool app, bool packaged,
                  std::function<void(int status)> end);

 private:
  System& system_;
  BuildInfo build_;
  Installer installer_;
  Notifier notify_;
  bool stopped_hub_ = false;  // a hub on the port was asked to quit
};

}  // namespace tx::app

#endif  // TX_APP_INSTANCE_H_
