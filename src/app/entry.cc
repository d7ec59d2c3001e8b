#include "app/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "api/devices.h"
#include "api/events.h"
#include "api/http.h"
#include "api/music.h"
#include "api/places.h"
#include "api/server.h"
#include "api/update.h"
#include "api/web.h"
#include "app/drivers.h"
#include "app/flags.h"
#include "app/instance.h"
#include "app/platform.h"
#include "app/resolver.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/hub.h"
#include "core/store.h"
#include "drivers/androidtv/key.h"
#include "drivers/googletv/cert.h"
#include "netutil/addr.h"
#include "spotify/spotify.h"

#ifndef TX_SITE_ORIGINS
#define TX_SITE_ORIGINS ""
#endif

namespace tx::app {

namespace {

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Ends the process at once with the log and the output flushed. Static
// destructors are not run: the hub's threads are still alive.
[[noreturn]] void End(int status) {
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// Opens "hub.log" in the folder (created with mode 0600, emptied) as the
// process log; on failure the log stays on standard error.
void StartLog(const std::string& dir) {
  std::string path = fs::Join(dir, "hub.log");
  (void)fs::WriteFile(path, "", 0600);  // log::Init empties it anyway
  (void)log::Init(path);
}

std::vector<std::string> SplitOrigins(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& part : Split(list, ",")) {
    std::string_view p = TrimSpace(part);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

}  // namespace

std::string ConsoleSafe(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0) {
      out.push_back('?');
      i += 1;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      out.push_back('?');
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string PairCodeText(const std::string& code, const std::string& name) {
  std::string head = code.substr(0, std::min<size_t>(3, code.size()));
  std::string tail = code.size() > 3 ? code.substr(3) : "";
  return fmt::format("\n  Pairing code for {}:   {} {}\n  (valid 5 minutes)\n\n", ConsoleSafe(name),
                     head, tail);
}

int Run(const std::vector<std::string>& args, const BuildInfo& build) {
#ifndef _WIN32  // Windows raises no broken-pipe signal
  signal(SIGPIPE, SIG_IGN);
#endif
  RegisterDrivers();

  // The command line. A test copy has a data folder of its own.
  std::string default_data = DefaultDataDir(build.test_copy.empty() ? "Tarnix" : "Tarnix-Test");
  Flags defaults;
  defaults.data = default_data;
  Result<Flags> parsed = ParseFlags(args, defaults);
  if (!parsed || parsed->help) {
    if (!parsed) std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
    std::fputs(Usage(default_data).c_str(), stderr);
    return parsed ? 0 : 2;
  }
  Flags flags = *parsed;

  // Certificates and host-name resolution.
  FixNetworking();

  // A test copy starts from the release's settings, on a port of its own.
  auto owned_instance = std::make_unique<Instance>(HostSystem(), build);
  Instance* instance = owned_instance.get();
  instance->SetUpTestCopy(flags.data, &flags.listen);

  // Uninstalling (nothing to remove off Windows).
  if (flags.uninstall) {
    instance->installer().Uninstall();
    return 0;
  }

  // Console and data folder. The log "hub.log" is started (emptied)
  // only once this process is known to be the hub of its folder: when it
  // listens, or to record why it cannot run. A second start that finds the
  // port busy must not empty the log of the hub that already runs.
  SetConsoleTitle("Tarnix hub");
  (void)fs::MakeDirs(flags.data, 0700);

  // The settings.
  Result<std::unique_ptr<core::Store>> opened = core::Store::Open(flags.data);
  if (!opened) {
    StartLog(flags.data);
    Notify("Tarnix can't use its data folder " + flags.data + ": " + opened.error().message());
    Logf("can't use data folder {}: {}", flags.data, opened.error().message());
    log::Flush();
    return 1;
  }
  std::unique_ptr<core::Store> owned_store = std::move(*opened);

  // A test build names itself so.
  if (Status s = instance->NameTestBuild(*owned_store); !s) {
    Logf("test build name: {}", s.error().message());
  }

  // A downloaded update left from before.
  if (flags.app) (void)fs::Remove(fs::Join(flags.data, "update.apk"));

  // The Android TV drivers' key and certificate folder is the data
  // folder.
  androidtv::SetKeyDir(flags.data);
  googletv::SetCertDir(flags.data);

  // Where to listen.
  core::Config cfg = owned_store->Get();
  std::string listen = flags.listen.empty() ? fmt::format(":{}", cfg.port) : flags.listen;
  std::string host, port;
  if (!api::SplitHostPort(listen, &host, &port)) port = "";
  std::string app_address = "http://localhost:" + port + "/";

  // A Store package never installs itself.
  const bool packaged = instance->StorePackage(flags.app, port, flags.data, &flags.open);

  // Any other copy installs itself and hands over to the installed one.
  if (!flags.app && !flags.noinstall && !packaged && instance->HandOver(port, args)) return 0;

  // Listen; a busy port means the hub already runs, and only an older
  // one gives it up.
  api::HttpHandler handler;
  // Requests that wait on outside services get workers of their own.
  auto owned_http = std::make_unique<api::HttpServer>(
      [&handler](api::Request& req, api::Response& res) { handler(req, res); },
      api::HttpOptions{.outside = api::OutsideServiceAnswer});
  auto try_listen = [&] { return owned_http->Listen(listen).has_value(); };
  bool listening = try_listen();
  if (!listening && !flags.app) listening = instance->TakeOverPort(port, try_listen);
  if (!listening) {
    Print(fmt::format("{} is busy - the hub is probably already running.\n", listen));
    if (!flags.app && flags.open) {
      OpenApp(app_address);
      Clock::Real().SleepFor(2s, std::stop_token());
    }
    return 0;
  }
  StartLog(flags.data);
  // From here on the hub serves until the process ends; what it holds is
  // never freed.
  core::Store* store = owned_store.release();
  api::HttpServer* http = owned_http.release();
  (void)owned_instance.release();  // the server's callbacks use it

  // The hub's name as Google TVs show it while pairing.
  googletv::SetHubName(instance->PairingName(store->Get().name, flags.app));

  // The hub and the API server.
  core::Hub* hub = core::Hub::New(store).release();  // lives as long as the process
  auto* server = new api::Server();                  // lives as long as the process
  auto* music = new spotify::Client(store);          // lives as long as the process
  server->hub = hub;
  server->store = store;
  server->version = build.version;
  server->platform = flags.app ? "android" : "windows";
  server->site_origins = SplitOrigins(TX_SITE_ORIGINS);
  server->web = &api::PackedWebFiles();
  server->data_dir = flags.data;
  server->listen_port = http->port();
  server->on_pair_code = [](const std::string& code, const std::string& name) {
    Print(PairCodeText(code, name));
  };
  if (!flags.app) {
    server->on_quit = [] {
      Logf("quit from the app");
      End(0);
    };
  }
  instance->FillServer(*server, flags.app, packaged, [](int status) { End(status); });
  // The handlers of the other areas fill their slots.
  api::InstallDeviceHandlers(*server);
  api::InstallHubHandlers(*server);
  api::InstallEventStream(*server);
  api::InstallMusicHandlers(*server, *music);
  api::InstallUpdateHandlers(*server);
  handler = server->Handler();

  // The banner.
  std::string banner = fmt::format("Tarnix hub {}\n", build.version);
  banner += fmt::format("Data:     {}\n", store->Path());
  if (!flags.app) {
    banner += fmt::format("On this computer:  {}\n", app_address);
    if (!StartsWith(listen, "127.")) {
      for (const std::string& ip : netutil::LocalIPs()) {
        banner += fmt::format("On your network:   http://{}:{}/\n", ip, port);
      }
    }
    banner += "\nKeep this window open (minimize it). Closing it stops the hub.\n";
  }
  Print(banner);

  // The app window, once the server is up.
  if (flags.open && !flags.app) {
    std::thread([app_address] {
      Clock::Real().SleepFor(300ms, std::stop_token());
      OpenApp(app_address);
    }).detach();
  }

  // Serve until the listener fails.
  Status served = http->Serve();
  Logf("serving failed: {}", served ? "listener closed" : served.error().message());
  End(1);
}

}  // namespace tx::app
