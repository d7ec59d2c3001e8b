#include "app/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "api/devices.h"
#include "api/events.h"
#include "api/http.h"
#include "api/places.h"
#include "api/server.h"
#include "api/web.h"
#include "app/drivers.h"
#include "app/flags.h"
#include "app/platform.h"
#include "app/resolver.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/hub.h"
#include "core/store.h"
#include "netutil/addr.h"

#ifndef TX_VERSION
#define TX_VERSION "dev"
#endif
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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fchmod(fd, 0600);
    close(fd);
  }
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

int Run(const std::vector<std::string>& args) {
  signal(SIGPIPE, SIG_IGN);
  RegisterDrivers();

  // 1. The command line.
  std::string default_data = DefaultDataDir();
  Flags defaults;
  defaults.data = default_data;
  Result<Flags> parsed = ParseFlags(args, defaults);
  if (!parsed || parsed->help) {
    if (!parsed) std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
    std::fputs(Usage(default_data).c_str(), stderr);
    return parsed ? 0 : 2;
  }
  const Flags flags = *parsed;

  // 2. Certificates and host-name resolution.
  FixNetworking();

  // 4. Uninstalling: nothing is installed on this system, so there is
  // nothing to remove.
  if (flags.uninstall) return 0;

  // 5, 6. Console and data folder. The log "hub.log" is started (emptied)
  // only once this process is known to be the hub of its folder: when it
  // listens, or to record why it cannot run. A second start that finds the
  // port busy must not empty the log of the hub that already runs.
  SetConsoleTitle("Tarnix hub");
  (void)fs::MakeDirs(flags.data, 0700);

  // 7. The settings.
  Result<std::unique_ptr<core::Store>> opened = core::Store::Open(flags.data);
  if (!opened) {
    StartLog(flags.data);
    Notify("Tarnix can't use its data folder " + flags.data + ": " + opened.error().message());
    Logf("can't use data folder {}: {}", flags.data, opened.error().message());
    log::Flush();
    return 1;
  }
  std::unique_ptr<core::Store> owned_store = std::move(*opened);

  // 9. A downloaded update left from before.
  if (flags.app) unlink(fs::Join(flags.data, "update.apk").c_str());

  // 10. The Android TV drivers' key and certificate folder is the data
  // folder; it is set here once those drivers are built in.

  // 11. Where to listen.
  core::Config cfg = owned_store->Get();
  std::string listen = flags.listen.empty() ? fmt::format(":{}", cfg.port) : flags.listen;
  std::string host, port;
  if (!api::SplitHostPort(listen, &host, &port)) port = "";
  std::string app_address = "http://localhost:" + port + "/";

  // 14. Listen; a busy port means the hub already runs.
  api::HttpHandler handler;
  auto owned_http = std::make_unique<api::HttpServer>(
      [&handler](api::Request& req, api::Response& res) { handler(req, res); });
  if (!owned_http->Listen(listen)) {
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

  // 15. The Google TV driver's hub name is set here once it is built in.

  // 16. The hub and the API server.
  core::Hub* hub = core::Hub::New(store).release();  // lives as long as the process
  auto* server = new api::Server();                  // lives as long as the process
  server->hub = hub;
  server->store = store;
  server->version = TX_VERSION;
  server->platform = flags.app ? "android" : "windows";
  server->site_origins = SplitOrigins(TX_SITE_ORIGINS);
  server->web = &api::PackedWebFiles();
  server->data_dir = flags.data;
  server->on_pair_code = [](const std::string& code, const std::string& name) {
    Print(PairCodeText(code, name));
  };
  if (!flags.app) {
    server->on_quit = [] {
      Logf("quit from the app");
      End(0);
    };
  }
  // The handlers of the other areas fill their slots.
  api::InstallDeviceHandlers(*server);
  api::InstallHubHandlers(*server);
  api::InstallEventStream(*server);
  handler = server->Handler();

  // 17. The banner.
  std::string banner = fmt::format("Tarnix hub {}\n", TX_VERSION);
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

  // 18. The app window, once the server is up.
  if (flags.open && !flags.app) {
    std::thread([app_address] {
      Clock::Real().SleepFor(300ms, std::stop_token());
      OpenApp(app_address);
    }).detach();
  }

  // 19. Serve until the listener fails.
  Status served = http->Serve();
  Logf("serving failed: {}", served ? "listener closed" : served.error().message());
  End(1);
}

}  // namespace tx::app
