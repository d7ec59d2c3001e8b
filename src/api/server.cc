#include "api/server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"

namespace tx::api {

namespace {

constexpr std::string_view kNotPaired = "not paired with this hub";
constexpr std::string_view kOwnerOnly = "only the hub's own screen can change this";
constexpr std::string_view kOriginRefused =
    " is not allowed to use this hub. On the hub's own screen, open Setup and add it under "
    "allowed websites.";
constexpr std::string_view kWrongCode =
    "That code didn't match. Check the code on the hub and try again.";
constexpr std::string_view kTooManyCodes = "too many wrong codes; try again in ";
constexpr std::string_view kWhere =
    "The code is shown on the hub's screen and on devices already paired with it.";
constexpr std::string_view kTwoHosts = "bad request: more than one Host header";
constexpr size_t kMaxRequesterName = 60;

void LogSaveError(const Status& st) {
  if (!st) Logf("saving the settings failed: {}", st.error().message());
}

// Sets "Retry-After" to the wait in whole seconds, rounded up, and returns
// them.
int64_t RetryAfter(Response& res, Duration wait) {
  int64_t seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  res.SetHeader("Retry-After", std::to_string(seconds));
  return seconds;
}

// The SAX reader that keeps the first JSON value and its error text; it
// stops at nesting deeper than json::kMaxDepth before building any of it.
using FirstValue = json::BoundedReader<Json>;

// Reads the top-level text fields `keys` of the first JSON value of a
// body, as a record with just those fields would be read, without building
// any other value: every other key and everything nested is only scanned,
// so a body costs what plain text of its size costs. An absent or null key
// keeps its text; a key of another type, a body that is no object (other
// than null) and bad JSON give the body errors of ReadBody.
class TextFields {
 public:
  struct Field {
    const char* key;
    std::string* out;
  };
  explicit TextFields(std::initializer_list<Field> fields) : fields_(fields) {
    type_errors_.resize(fields_.size());
  }

  Status Read(const Request& req) {
    if (req.body_too_large) return Fail(Error("bad request body: http: request body too large"));
    if (!req.body_error.empty()) return Fail(Error("bad request body: " + req.body_error));
    if (TrimSpace(req.body).empty()) return {};
    bool ok = Json::sax_parse(req.body, this, Json::input_format_t::json,
                              /*strict=*/false);
    if (!ok) {
      return Fail(Error("bad request body: " + (error_.empty() ? "unexpected EOF" : error_)));
    }
    if (!top_type_.empty()) {
      return Fail(Errorf("bad request body: cannot read {} into an object", top_type_));
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!type_errors_[i].empty()) {
        return Fail(Errorf("bad request body: cannot read {} into the text field \"{}\"",
                           type_errors_[i], fields_[i].key));
      }
    }
    return {};
  }

  // The SAX interface of nlohmann::json.
  bool null() { return Value(nullptr, "null"); }
  bool boolean(bool) { return Value(nullptr, "boolean"); }
  bool number_integer(Json::number_integer_t) { return Value(nullptr, "number"); }
  bool number_unsigned(Json::number_unsigned_t) { return Value(nullptr, "number"); }
  bool number_float(Json::number_float_t, const std::string&) { return Value(nullptr, "number"); }
  bool string(std::string& s) { return Value(&s, "string"); }
  bool binary(Json::binary_t&) { return Value(nullptr, "binary"); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    (void)Value(nullptr, "object");
    return Deeper();
  }
  bool key(std::string& k) {
    if (depth_ == 1) {
      field_ = -1;
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (k == fields_[i].key) field_ = static_cast<int>(i);
      }
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      top_type_ = "array";
      return Deeper();
    }
    (void)Value(nullptr, "array");
    return Deeper();
  }
  bool end_array() {
    --depth_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

 private:
  // A value at the current depth: kept when it is a wanted key's.
  bool Value(std::string* text, const char* type) {
    if (depth_ == 0) {
      // A top-level value that is no object; null reads as an empty record.
      if (std::string_view(type) != "null") top_type_ = type;
      return true;
    }
    if (depth_ != 1 || field_ < 0) return true;
    const auto i = static_cast<size_t>(field_);
    field_ = -1;
    if (text != nullptr) {
      *fields_[i].out = std::move(*text);
      type_errors_[i].clear();
    } else if (std::string_view(type) != "null") {
      type_errors_[i] = type;
    }
    return true;
  }
  bool Deeper() {
    if (++depth_ <= json::kMaxDepth) return true;
    error_ = "JSON nested deeper than " + std::to_string(json::kMaxDepth) + " levels";
    return false;
  }

  std::vector<Field> fields_;
  std::vector<std::string> type_errors_;  // by field: the type of a value that is no text
  std::string top_type_;                  // a top-level value that is no object
  std::string error_;
  int depth_ = 0;
  int field_ = -1;  // the wanted field whose value comes next, -1 for none
};

}  // namespace

// ---- Requests that wait on outside services

std::optional<Response> OutsideServiceAnswer(const Request& req) {
  std::string_view path = req.RawPath();
  auto under = [&](std::string_view prefix) {
    return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
  };
  std::string_view text;
  if (under("/api/v1/spotify")) {
    text = "Spotify is slow to answer right now; try again in a moment.";
  } else if (under("/api/v1/lookup")) {
    text = "The title search is slow to answer right now; try again in a moment.";
  } else if (under("/api/v1/update")) {
    text = "The update server is slow to answer right now; try again in a moment.";
  } else {
    return std::nullopt;
  }
  Response res;
  Fail(res, 503, text);
  return res;
}

// ---- JSON helpers

OrderedJson PairEventData(const std::string& code, const std::string& expires,
                          const std::string& name, int wrong_tries) {
  return OrderedJson{
      {"code", code}, {"expires", expires}, {"name", name}, {"wrongTries", wrong_tries}};
}

void WriteJSONText(Response& res, int status, std::string text) {
  res.SetHeader("Content-Type", "application/json");
  res.SetHeader("Cache-Control", "no-store");
  res.status = status;
  res.body = std::move(text);
  res.body += '\n';
}

void WriteJSON(Response& res, int status, const Json& value) {
  WriteJSONText(res, status, json::Write(value));
}

void WriteJSON(Response& res, int status, const OrderedJson& value) {
  WriteJSONText(res, status, json::Write(value));
}

void Fail(Response& res, int status, std::string_view text) {
  WriteJSON(res, status, Json{{"error", std::string(text)}});
}

Status ReadBody(const Request& req, Json* out) {
  if (req.body_too_large) return Fail(Error("bad request body: http: request body too large"));
  if (!req.body_error.empty()) return Fail(Error("bad request body: " + req.body_error));
  if (TrimSpace(req.body).empty()) return {};
  Json value;
  FirstValue sax(value);
  bool ok = Json::sax_parse(req.body, &sax, Json::input_format_t::json, /*strict=*/false);
  if (!ok) {
    return Fail(Error("bad request body: " + (sax.error.empty() ? "unexpected EOF" : sax.error)));
  }
  json::NumbersToFloat(&value);
  *out = std::move(value);
  return {};
}

// ---- StreamGuard

StreamGuard::~StreamGuard() {
  if (release_) release_();
}

// ---- Server

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      pair_(PairingOptions{.clock = options_.clock,
                           .lifetime = options_.pair_lifetime,
                           .pause = options_.pair_pause}) {}

Server::~Server() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // Each jthread is asked to stop and joined as it goes.
}

void Server::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  tasks_.emplace_back([fn = std::move(fn)](std::stop_token stop) { fn(stop); });
}

void Server::Emit(const std::string& type, OrderedJson data) {
  if (hub != nullptr) hub->Emit(type, std::move(data));
}

HttpHandler Server::Handler() {
  auto router = std::make_shared<Router>();
  Router& r = *router;
  RouteHandlers& h = handlers;
  auto own = [this](void (Server::*m)(Request&, Response&, const Caller&)) {
    return [this, m](Request& req, Response& res, const Caller& c) { (this->*m)(req, res, c); };
  };
  const Level any = Level::kAnyone, paired = Level::kPaired, owner = Level::kOwner;
  const std::string v = "/api/v1";
  auto add = [&](const char* method, const std::string& path, Level level, RouteHandler fn) {
    r.Handle(method, v + path, Route(level, std::move(fn)));
  };

  add("GET", "/info", any, own(&Server::Info));
  add("POST", "/pair/start", any, own(&Server::PairStart));
  add("POST", "/pair", any, own(&Server::PairFinish));
  add("GET", "/pair/pending", paired, own(&Server::PairPending));
  add("GET", "/devices", paired, h.devices);
  add("POST", "/devices", paired, h.add_device);
  add("PATCH", "/devices/{id}", paired, h.patch_device);
  add("DELETE", "/devices/{id}", paired, h.delete_device);
  add("GET", "/devices/{id}/debug", paired, h.device_debug);
  add("POST", "/places/confirm", paired, h.confirm_place);
  add("PUT", "/places", paired, h.put_place);
  add("GET", "/activities", paired, h.get_activities);
  add("PUT", "/activities", paired, h.put_activities);
  add("POST", "/activities/{id}/run", paired, h.run_activity);
  add("GET", "/timer", paired, h.get_timer);
  add("PUT", "/timer", paired, h.put_timer);
  add("GET", "/devices/{id}/presets", paired, h.get_presets);
  add("PUT", "/devices/{id}/presets", paired, h.put_presets);
  add("GET", "/lookup", paired, h.lookup_titles);
  add("GET", "/spotify", paired, h.spotify_get);
  add("PUT", "/spotify", paired, h.spotify_put);
  add("DELETE", "/spotify", paired, h.spotify_delete);
  add("POST", "/spotify/login", paired, h.spotify_login);
  add("POST", "/spotify/callback", paired, h.spotify_callback);
  add("GET", "/spotify/now", paired, h.spotify_now);
  add("GET", "/spotify/devices", paired, h.spotify_devices);
  add("GET", "/spotify/check", paired, h.spotify_check);
  add("GET", "/spotify/search", paired, h.spotify_search);
  add("GET", "/spotify/playlists", paired, h.spotify_playlists);
  add("GET", "/spotify/recent", paired, h.spotify_recent);
  add("GET", "/spotify/tracks", paired, h.spotify_tracks);
  add("POST", "/spotify/play", paired, h.spotify_play);
  add("POST", "/spotify/queue", paired, h.spotify_queue);
  add("POST", "/spotify/control", paired, h.spotify_control);
  add("POST", "/devices/{id}/{cap}", paired, h.command);
  add("POST", "/discover", paired, h.discover);
  add("GET", "/network", paired, h.get_network);
  add("POST", "/network/search", paired, h.start_search);
  add("GET", "/drivers", paired, h.drivers);
  add("PUT", "/remote", paired, h.put_remote);
  add("GET", "/events", paired, h.events);
  add("DELETE", "/tokens/self", paired, own(&Server::ForgetSelf));
  add("GET", "/settings", owner, h.get_settings);
  add("PUT", "/settings", owner, h.put_settings);
  add("GET", "/settings/reset", paired, h.get_reset);
  add("DELETE", "/settings/reset", paired, h.dismiss_reset);
  add("DELETE", "/tokens/{id}", owner, own(&Server::DeleteToken));
  add("POST", "/hub/quit", owner, own(&Server::Quit));
  add("POST", "/hub/uninstall", owner, own(&Server::Uninstall));
  add("GET", "/update", paired, h.get_update);
  add("POST", "/update", paired, h.post_update);
  add("POST", "/update/apk", paired, h.fetch_apk);
  if (web != nullptr) {
    const WebFiles* files = web;
    r.Handle("GET", "/{path...}", [files](Request& req, Response& res) { files->Serve(req, res); });
  }
  return [this, router](Request& req, Response& res) {
    // Two hosts leave open which one the request is for.
    if (req.headers.count("Host") > 1) return Fail(res, 400, kTwoHosts);
    Cors(req, res, *router);
  };
}

HttpHandler Server::Route(Level level, RouteHandler handler) {
  return [this, level, handler = std::move(handler)](Request& req, Response& res) {
    Caller c = Who(req);
    // A valid pairing keeps its connection's place (http_server.h).
    res.proof = c.token_id;
    if (level == Level::kPaired && !c.allowed()) return Fail(res, 401, kNotPaired);
    if (level == Level::kOwner && !c.owner) return Fail(res, 403, kOwnerOnly);
    if (!handler) return WriteNotFound(res);
    handler(req, res, c);
  };
}

void Server::Cors(Request& req, Response& res, const Router& router) {
  std::string origin = req.Header("Origin");
  if (origin.empty() || !StartsWith(req.Path(), "/api/")) return router.Serve(req, res);
  res.SetHeader("Access-Control-Allow-Origin", origin);
  res.SetHeader("Vary", "Origin");
  res.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
  res.SetHeader("Access-Control-Max-Age", "600");
  if (!req.Header("Access-Control-Request-Private-Network").empty() ||
      !req.Header("Access-Control-Request-Local-Network").empty()) {
    res.SetHeader("Access-Control-Allow-Private-Network", "true");
    res.SetHeader("Access-Control-Allow-Local-Network", "true");
  }
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  if (OriginAllowed(req, origin)) return router.Serve(req, res);
  Fail(res, 403, NormOrigin(origin) + std::string(kOriginRefused));
}

bool Server::OriginAllowed(const Request& req, std::string_view origin) {
  std::string o = NormOrigin(origin);
  if (o.empty()) return false;
  if (LoopbackOrigin(o)) return true;
  if (EqualFold(o, "http://" + req.Header("Host"))) return true;
  for (const std::string& site : site_origins) {
    if (o == NormOrigin(site)) return true;
  }
  if (store != nullptr) {
    for (const std::string& allowed : store->Get().allowed_origins) {
      if (o == NormOrigin(allowed)) return true;
    }
  }
  return false;
}

Caller Server::Who(const Request& req) {
  std::string origin = req.Header("Origin");
  // The hub's own computer: a loopback peer, no foreign page, and one plain
  // "Host" that names this computer (a rebound DNS name does not).
  if (IsLoopbackIP(req.remote_ip) && (origin.empty() || LoopbackOrigin(origin)) &&
      req.headers.count("Host") == 1 && HostIsLocal(req.Header("Host"), options_.host_name)) {
    return Caller{.owner = true, .token_id = ""};
  }
  std::string secret;
  std::string auth = req.Header("Authorization");
  if (StartsWith(auth, "Bearer ")) {
    secret = std::string(TrimSpace(std::string_view(auth).substr(7)));
  } else {
    secret = req.Query("token");
  }
  if (secret.empty() || store == nullptr) return {};
  std::string h = HashSecret(secret);
  core::Config cfg = store->Get();
  for (const core::Token& t : cfg.tokens) {
    if (ConstantTimeEqual(t.hash, h)) {
      TouchToken(t);
      return Caller{.owner = false, .token_id = t.id};
    }
  }
  return {};
}

void Server::TouchToken(const core::Token& token) {
  Time now = Time::Now(*options_.clock);
  int64_t since = now.UnixNanos() - token.last_used.UnixNanos();
  if (!token.last_used.IsZero() && since < options_.touch_interval.count()) return;
  std::string id = token.id;
  LogSaveError(store->Update([&](core::Config& cfg) {
    for (core::Token& t : cfg.tokens) {
      if (t.id == id) t.last_used = now;
    }
  }));
}

Status Server::RemoveToken(const std::string& id) {
  Status saved;
  if (store != nullptr) {
    saved = store->Update([&](core::Config& cfg) {
      std::erase_if(cfg.tokens, [&](const core::Token& t) { return t.id == id; });
    });
    LogSaveError(saved);
  }
  std::vector<std::shared_ptr<std::stop_source>> ending;
  {
    std::lock_guard<std::mutex> lock(streams_mu_);
    for (const OpenStream& s : streams_) {
      if (s.token_id == id) ending.push_back(s.source);
    }
  }
  for (auto& s : ending) s->request_stop();
  return saved;
}

std::unique_ptr<StreamGuard> Server::WatchStream(const Caller& caller) {
  std::unique_ptr<StreamGuard> guard(new StreamGuard());
  guard->source_ = std::make_shared<std::stop_source>();
  if (caller.token_id.empty()) return guard;
  std::list<OpenStream>::iterator it;
  {
    std::lock_guard<std::mutex> lock(streams_mu_);
    it = streams_.insert(streams_.end(), OpenStream{caller.token_id, guard->source_});
  }
  guard->release_ = [this, it] {
    std::lock_guard<std::mutex> lock(streams_mu_);
    streams_.erase(it);
  };
  // A removal that ran before the registration above is seen here.
  bool present = false;
  if (store != nullptr) {
    for (const core::Token& t : store->Get().tokens) present = present || t.id == caller.token_id;
  }
  if (!present) guard->source_->request_stop();
  return guard;
}

// ---- Pairing and token routes

void Server::Info(Request&, Response& res, const Caller& c) {
  std::string name = store != nullptr ? store->Get().name : "";
  WriteJSON(res, 200,
            Json{{"app", "Tarnix"},
                 {"name", name},
                 {"version", version},
                 {"platform", platform},
                 {"paired", c.allowed()},
                 {"owner", c.owner},
                 {"canQuit", c.owner && static_cast<bool>(on_quit)},
                 {"canUninstall", c.owner && static_cast<bool>(on_uninstall)}});
}

void Server::PairStart(Request& req, Response& res, const Caller& c) {
  std::string name;
  // A body error is ignored: whatever name was read is used.
  (void)TextFields({{"name", &name}}).Read(req);
  name = std::string(TrimSpace(name));
  if (name.size() > kMaxRequesterName) name.resize(kMaxRequesterName);
  if (name.empty()) name = "A browser";

  Pairing::Started s = pair_.Start(name, req.remote_ip, c.owner);
  if (s.paused) {
    // Says when pairing opens again: in the header; in the text "a minute"
    // for most of the first minute, then the seconds.
    int64_t seconds = RetryAfter(res, s.wait);
    std::string when = seconds >= 50 ? "a minute" : fmt::format("{} seconds", seconds);
    if (seconds == 1) when = "a second";
    return Fail(res, 429, std::string(kTooManyCodes) + when);
  }
  if (s.made) {
    Logf("pairing code made for {}; it is valid for 5 minutes", Quote(name));
    if (on_pair_code) on_pair_code(s.code, name);
  }
  std::string expires = FormatRFC3339(s.expires);
  Emit("pair", PairEventData(s.code, expires, name, pair_.Now().wrong));
  WriteJSON(res, 200, Json{{"ok", true}, {"expires", expires}, {"where", kWhere}});
}

void Server::PairFinish(Request& req, Response& res, const Caller&) {
  std::string code, name;
  Status st = TextFields({{"code", &code}, {"name", &name}}).Read(req);
  if (!st) return Fail(res, 400, st.error().message());
  Duration wait{};
  Pairing::Checked checked = pair_.Try(code, req.remote_ip, &wait);
  if (checked == Pairing::Checked::kHeld) {
    // Nothing was looked at: the phone is told to wait, not that its code
    // is wrong. The answer waits as a wrong code's does, so that a held
    // guesser comes back no faster than a counted one.
    res.delay = options_.wrong_code_delay;
    return Fail(
        res, 429,
        fmt::format("Other devices on the network are typing wrong codes. Try again in {} s.",
                    RetryAfter(res, wait)));
  }
  if (checked != Pairing::Checked::kMatched) {
    // The screens that show the code tell that someone types wrong ones.
    if (checked == Pairing::Checked::kWrong) {
      Pairing::Current now = pair_.Now();
      if (!now.code.empty()) {
        Emit("pair", PairEventData(now.code, FormatRFC3339(now.expires), now.name, now.wrong));
      }
    }
    // The wait is the server's timer: it slows only this answer, and no
    // worker sleeps through it.
    res.delay = options_.wrong_code_delay;
    return Fail(res, 401, kWrongCode);
  }
  NewToken tok = NewSecret();
  name = std::string(TrimSpace(name));
  if (name.empty()) name = "Paired app";
  Time now = Time::Now(*options_.clock);
  std::string hub_name;
  if (store != nullptr) {
    core::Token t{.id = tok.id,
                  .name = name,
                  .hash = HashSecret(tok.secret),
                  .created = now,
                  .last_used = now};
    Status saved = store->Update([&](core::Config& cfg) { cfg.tokens.push_back(t); });
    if (!saved) {
      // A token that the file lacks would stop working at the next start:
      // the app is told, and nobody holds the token kept in memory. The
      // code stays live, as the screens still show it: once the folder
      // can be written, the same code pairs.
      LogSaveError(saved);
      (void)store->Update([&](core::Config& cfg) {
        std::erase_if(cfg.tokens, [&](const core::Token& k) { return k.id == t.id; });
      });
      pair_.GiveBack(code);
      return Fail(res, 400, saved.error().message());
    }
    hub_name = store->Get().name;
  }
  Emit("paired", OrderedJson{{"id", tok.id}, {"name", name}});
  WriteJSON(res, 200, Json{{"token", tok.secret}, {"id", tok.id}, {"hub", hub_name}});
}

void Server::PairPending(Request&, Response& res, const Caller&) {
  Pairing::Current c = pair_.Now();
  WriteJSON(res, 200,
            Json{{"code", c.code},
                 {"name", c.name},
                 {"expires", FormatRFC3339(c.expires)},
                 {"wrongTries", c.wrong}});
}

// A token's removal holds at once, for the server's places too (what the
// token proved is forgotten); a failed save is answered, since the token
// would work again after a restart.
void Server::ForgetSelf(Request&, Response& res, const Caller& c) {
  if (!c.token_id.empty()) {
    res.revoked = c.token_id;
    if (Status st = RemoveToken(c.token_id); !st) return Fail(res, 400, st.error().message());
  }
  WriteJSON(res, 200, Json{{"ok", true}});
}

void Server::DeleteToken(Request& req, Response& res, const Caller&) {
  res.revoked = req.Param("id");
  if (Status st = RemoveToken(res.revoked); !st) return Fail(res, 400, st.error().message());
  WriteJSON(res, 200, Json{{"ok", true}});
}

void Server::Quit(Request&, Response& res, const Caller&) {
  AnswerThenRun(res, on_quit, "this hub can't be stopped from the app");
}

void Server::Uninstall(Request&, Response& res, const Caller&) {
  AnswerThenRun(res, on_uninstall, "uninstall isn't available here");
}

void Server::AnswerThenRun(Response& res, const std::function<void()>& fn,
                           std::string_view refusal) {
  if (!fn) return Fail(res, 400, refusal);
  WriteJSON(res, 200, Json{{"ok", true}});
  // The pause lets the answer reach the app first.
  Spawn([fn, clock = options_.clock, delay = options_.quit_delay](std::stop_token stop) {
    if (clock->SleepFor(delay, stop)) fn();
  });
}

}  // namespace tx::api
