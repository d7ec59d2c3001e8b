// The hub's JSON API: the Server that the entry fills, the route table with
// its access levels, the cross-origin wrapper, the JSON helpers every
// handler uses, caller identification, pairing and tokens.
//
// Handlers of other areas (devices, places, activities, timer, settings,
// title look-up, music, event stream, updates) plug into the Server's
// `handlers` slots; a slot left empty answers 404.
//
// Thread safety: the entry fills the public fields before Handler() is
// called; afterwards they are only read. Handlers run on the HTTP server's
// worker lanes (worker_pool.h), a bounded number at once, each request on
// one worker; the pairing code, the open-stream registry and the task list
// have their own locks, and none is held while the hub or the store is
// called.
#ifndef TX_API_SERVER_H_
#define TX_API_SERVER_H_

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/access.h"
#include "api/http.h"
#include "api/pairing.h"
#include "api/web.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "core/hub.h"
#include "core/store.h"

namespace tx::api {

// Who sent a request.
struct Caller {
  bool owner = false;    // the hub's own computer
  std::string token_id;  // the matched paired token, "" when none

  bool allowed() const { return owner || !token_id.empty(); }
};

// Who may call a route.
enum class Level {
  kAnyone = 0,  // anyone who reaches the port
  kPaired = 1,  // the owner or a paired app; else 401
  kOwner = 2,   // the owner only; else 403
};

// Every route handler: it writes exactly one answer.
using RouteHandler = std::function<void(Request&, Response&, const Caller&)>;

// The handlers that other areas of the API supply. The names follow the
// route table; an empty slot answers 404.
struct RouteHandlers {
  // Devices, commands and presets.
  RouteHandler devices, add_device, patch_device, delete_device, device_debug;
  RouteHandler get_presets, put_presets, command, discover, drivers, put_remote;
  // Places, network, activities, timer, settings and title look-up.
  RouteHandler confirm_place, put_place, get_activities, put_activities, run_activity;
  RouteHandler get_timer, put_timer, lookup_titles, get_network, start_search;
  RouteHandler get_settings, put_settings, get_reset, dismiss_reset;
  // Event stream.
  RouteHandler events;
  // Updates.
  RouteHandler get_update, post_update, fetch_apk;
  // Music.
  RouteHandler spotify_get, spotify_put, spotify_delete, spotify_login, spotify_callback;
  RouteHandler spotify_now, spotify_devices, spotify_check, spotify_search, spotify_playlists;
  RouteHandler spotify_recent, spotify_tracks, spotify_play, spotify_queue, spotify_control;
};

// Timings and facts of the server; tests replace them.
struct ServerOptions {
  Clock* clock = &Clock::Real();
  Duration wrong_code_delay = 500ms;  // before answering a wrong pairing code
  Duration quit_delay = 300ms;        // between the answer and OnQuit/OnUninstall
  Duration touch_interval = 60s;      // a token's lastUsed is written at most this often
  Duration pair_lifetime = 5min;
  Duration pair_pause = 60s;              // the pairing cool-down after too many wrong codes
  std::string host_name = OwnHostName();  // for the "Host" rule of the owner
};

// Ends with a stop request when the token it watches is removed.
class StreamGuard {
 public:
  ~StreamGuard();
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
  std::stop_token stop_token() const { return source_->get_token(); }

 private:
  friend class Server;
  StreamGuard() = default;
  std::function<void()> release_;
  std::shared_ptr<std::stop_source> source_;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- Filled by the entry before Handler(); never changed afterwards.
  core::Hub* hub = nullptr;      // devices and events
  core::Store* store = nullptr;  // the hub's store (&hub->store())
  std::string version;           // "1.9.10", "dev"
  std::string platform;          // "windows", "android"
  std::vector<std::string> site_origins;
  const WebFiles* web = nullptr;  // null: no web files
  std::function<void(const std::string& code, const std::string& name)> on_pair_code;
  std::function<void()> on_quit;
  std::function<void()> on_uninstall;
  std::function<Status(std::string_view program)> self_update;
  std::string update_via;  // "store" or ""
  bool test_build = false;
  std::string data_dir;
  // The port the HTTP server listens on (a -listen address may differ from
  // the stored one); 0 when unknown, and the settings then give the stored
  // port.
  int listen_port = 0;
  RouteHandlers handlers;

  // The HTTP handler: every route, the web files, inside the cross-origin
  // wrapper. Called once, after the fields are set.
  HttpHandler Handler();

  // Identifies the caller, refreshing a matched token's last use.
  Caller Who(const Request& req);
  // Whether a browser page of `origin` may call the API.
  bool OriginAllowed(const Request& req, std::string_view origin);
  // Removes every stored token with the id and ends its open event streams;
  // returns the save's error (the token is gone from memory either way).
  Status RemoveToken(const std::string& id);
  // For an event stream of `caller`: a guard whose stop token fires when
  // the caller's token is removed (at once when it already is gone). The
  // owner's guard never fires.
  std::unique_ptr<StreamGuard> WatchStream(const Caller& caller);

  Pairing& pairing() { return pair_; }
  Clock& clock() { return *options_.clock; }

 private:
  HttpHandler Route(Level level, RouteHandler handler);
  void Cors(Request& req, Response& res, const Router& router);
  void TouchToken(const core::Token& token);
  void Emit(const std::string& type, OrderedJson data);
  // Runs fn on a task of its own that the destructor stops and joins.
  void Spawn(std::function<void(std::stop_token)> fn);

  void Info(Request& req, Response& res, const Caller& c);
  void PairStart(Request& req, Response& res, const Caller& c);
  void PairFinish(Request& req, Response& res, const Caller& c);
  void PairPending(Request& req, Response& res, const Caller& c);
  void ForgetSelf(Request& req, Response& res, const Caller& c);
  void DeleteToken(Request& req, Response& res, const Caller& c);
  void Quit(Request& req, Response& res, const Caller& c);
  void Uninstall(Request& req, Response& res, const Caller& c);
  // Answers {"ok": true} and runs fn after the quit delay; without fn
  // answers 400 with `refusal`.
  void AnswerThenRun(Response& res, const std::function<void()>& fn, std::string_view refusal);

  const ServerOptions options_;
  Pairing pair_;

  struct OpenStream {
    std::string token_id;
    std::shared_ptr<std::stop_source> source;
  };
  std::mutex streams_mu_;
  std::list<OpenStream> streams_;  // guarded by streams_mu_

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;  // guarded by tasks_mu_
};

// For HttpOptions::outside: picks out the requests that wait on services
// outside the home (the music service, the title look-up, the update check
// and downloads), each with its answer when no worker of theirs frees in
// time: 503 with a text that says the service is slow. Nothing for the rest.
std::optional<Response> OutsideServiceAnswer(const Request& req);

// ---- JSON helpers.

// Sets "Content-Type: application/json" and "Cache-Control: no-store", the
// status, and the JSON text of the value followed by a line feed.
void WriteJSON(Response& res, int status, const Json& value);
void WriteJSON(Response& res, int status, const OrderedJson& value);
// The same with the value's JSON text already written.
void WriteJSONText(Response& res, int status, std::string text);
// The data of a "pair" event: the live code, its expiry as RFC 3339 text,
// its requester's name and the wrong tries counted for it so far.
OrderedJson PairEventData(const std::string& code, const std::string& expires,
                          const std::string& name, int wrong_tries);
// WriteJSON of {"error": text}.
void Fail(Response& res, int status, std::string_view text);
// Decodes the first JSON value of the body into *out. An empty or blank
// body leaves *out unchanged. Errors are "bad request body: ...".
Status ReadBody(const Request& req, Json* out);

}  // namespace tx::api

#endif  // TX_API_SERVER_H_
