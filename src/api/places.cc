/*
 * Serves the hub's HTTP routes for network places, activities, the timer, settings, the reset
 * notice and title lookup. InstallHubHandlers makes one shared HubHandlers and binds each of its
 * handlers into a RouteHandlers slot; every bound lambda holds the shared pointer, so the object
 * lives while any route does. Handlers that take a body read a JSON object and answer 400 with the
 * error's message on bad input or a change the hub or store refuses (404 when an activity cannot
 * run). Otherwise they answer 200, mostly with the resulting state.
 */
#include "api/places.h"

#include <memory>
#include <utility>

#include "api/access.h"
#include "api/fields.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/time.h"
#include "core/activities.h"
#include "core/config.h"
#include "core/netwatch.h"

namespace tx::api {

namespace {

// The hub's refusal of an activity without a proper name; a name with a
// control character gets the same answer.
constexpr std::string_view kActivityName = "give each activity a name (40 letters at most)";

// A paired app as the settings show it: the stored token without its hash.
OrderedJson TokenJson(const core::Token& t) {
  OrderedJson j;
  j["id"] = t.id;
  j["name"] = t.name;
  j["created"] = FormatRFC3339(t.created);
  j["lastUsed"] = FormatRFC3339(t.last_used);
  return j;
}

// Built as an array, so an empty list is sent as [] rather than null.
OrderedJson ActivityList(const std::vector<core::Activity>& list) {
  OrderedJson out = OrderedJson::array();
  for (const core::Activity& a : list) out.push_back(core::ToJson(a));
  return out;
}

// Reaches the hub and store through server_ on every call, so each answer shows their state at
// that moment.
class HubHandlers {
 public:
  HubHandlers(Server* server, HubHandlerOptions options)
      : server_(server), options_(std::move(options)) {
    // An empty option is filled with the default search, so LookupTitles calls it without a check.
    if (!options_.search) options_.search = lookup::Search;
  }

  void GetNetwork(Request&, Response& res, const Caller&) { AnswerNetwork(res); }

  void StartSearch(Request&, Response& res, const Caller&) {
    core::Hub* hub = server_->hub;
    // The hub allows one search at a time; its progress goes out as
    // "network" events.
    searches_.Spawn([hub](std::stop_token) { hub->SearchNetwork(); });
    WriteJSON(res, 200, Json{{"ok", true}});
  }

  void ConfirmPlace(Request& req, Response& res, const Caller&) {
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());
    std::optional<std::string> network;
    // An absent "network" reaches the hub as an empty string.
    if (Status st = TextField(*body, "network", &network); !st) {
      return Fail(res, 400, st.error().message());
    }
    server_->hub->ConfirmNetwork(network.value_or(""));
    AnswerNetwork(res);
  }

  void PutPlace(Request& req, Response& res, const Caller&) {
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());
    std::optional<std::string> network, name;
    // Each check runs only after the previous one passed, so the first failure's message is the
    // answer.
    Status st = TextField(*body, "network", &network);
    if (st) st = TextField(*body, "name", &name);
    if (st) st = PlainName(name, "name");
    if (!st) return Fail(res, 400, st.error().message());
    // The hub's own refusal is a 400 as well, with its message.
    if (Status named = server_->hub->NamePlace(network.value_or(""), name.value_or("")); !named) {
      return Fail(res, 400, named.error().message());
    }
    AnswerNetwork(res);
  }

  void GetActivities(Request&, Response& res, const Caller&) {
    core::Hub& hub = *server_->hub;
    OrderedJson out;
    out["activities"] = ActivityList(hub.Activities());
    out["running"] = core::ToJson(hub.ActivityStatus());
    WriteJSON(res, 200, out);
  }

  void PutActivities(Request& req, Response& res, const Caller&) {
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());
    std::vector<core::Activity> list;
    // Without an "activities" field the hub is handed an empty list.
    if (const Json* sent = FieldValue(*body, "activities")) {
      if (!sent->is_array()) {
        // A present field that is not an array is refused with its JSON type named.
        return Fail(res, 400,
                    fmt::format("bad request body: cannot read {} into the list field "
                                "\"activities\"",
                                sent->type_name()));
      }
      for (const Json& item : *sent) {
        // A null entry decodes as an empty activity, which the hub refuses.
        Result<core::Activity> a = item.is_null() ? core::Activity{} : core::ActivityFromJson(item);
        if (!a) return Fail(res, 400, BodyError(a.error()).message());
        // The name is judged after trimming, and one bad entry refuses the whole list before the
        // hub sees it.
        if (HasControlChar(TrimSpace(a->name))) return Fail(res, 400, kActivityName);
        list.push_back(std::move(*a));
      }
    }
    core::Hub& hub = *server_->hub;
    if (Status st = hub.SetActivities(std::move(list)); !st) {
      return Fail(res, 400, st.error().message());
    }
    OrderedJson out;
    // Answers with the list the hub now holds, read back after the change.
    out["activities"] = ActivityList(hub.Activities());
    WriteJSON(res, 200, out);
  }

  void RunActivity(Request& req, Response& res, const Caller&) {
    if (Status st = server_->hub->RunActivity(req.Param("id")); !st) {
      // Any refusal of the run, whatever its cause, is answered as 404.
      return Fail(res, 404, st.error().message());
    }
    WriteJSON(res, 200, Json{{"ok", true}});
  }

  void GetTimer(Request&, Response& res, const Caller&) {
    WriteJSON(res, 200, core::ToJson(server_->hub->Timer()));
  }

  void PutTimer(Request& req, Response& res, const Caller&) {
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());
    // An absent minutes counts as 0 and an absent activity as the empty string; the hub decides
    // what those mean.
    std::optional<int> minutes;
    std::optional<std::string> activity;
    Status st = IntField(*body, "minutes", &minutes);
    if (st) st = TextField(*body, "activity", &activity);
    if (!st) return Fail(res, 400, st.error().message());
    core::Hub& hub = *server_->hub;
    if (Status set = hub.SetTimer(minutes.value_or(0), activity.value_or("")); !set) {
      return Fail(res, 400, set.error().message());
    }
    WriteJSON(res, 200, core::ToJson(hub.Timer()));
  }

  void GetSettings(Request&, Response& res, const Caller&) {
    core::Store& store = *server_->store;
    const core::Config cfg = store.Get();
    // Other devices reach the hub where it listens, which a -listen address
    // may have moved away from the stored port.
    const int port = server_->listen_port > 0 ? server_->listen_port : cfg.port;
    OrderedJson addresses;  // null when the computer has no private address
    // One URL per local address, each with the port chosen above.
    for (const std::string& ip : netutil::LocalIPs(options_.facts)) {
      addresses.push_back(fmt::format("http://{}:{}", ip, port));
    }
    OrderedJson tokens = OrderedJson::array();
    for (const core::Token& t : cfg.tokens) tokens.push_back(TokenJson(t));
    OrderedJson out;
    out["addresses"] = std::move(addresses);
    // An empty list is sent as null.
    out["allowed_origins"] =
        cfg.allowed_origins.empty() ? OrderedJson() : OrderedJson(cfg.allowed_origins);
    out["config_path"] = store.Path();
    out["name"] = cfg.name;
    out["port"] = port;
    // Only while the notice of a "hub.json" that was set aside holds.
    if (std::string kept = store.ResetKept(); !kept.empty()) out["reset_kept"] = kept;
    out["site_origins"] = server_->site_origins;
    out["tokens"] = std::move(tokens);
    WriteJSON(res, 200, out);
  }

  void PutSettings(Request& req, Response& res, const Caller&) {
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());
    std::optional<std::string> name, origins;
    Status st = TextField(*body, "name", &name);
    if (st) st = TextField(*body, "allowed_origins", &origins);
    if (st) st = PlainName(name, "name");
    if (!st) return Fail(res, 400, st.error().message());
    // The name is stored trimmed, and an absent or empty one leaves the stored name as it is.
    std::string new_name = name ? std::string(TrimSpace(*name)) : "";
    std::optional<std::vector<std::string>> new_origins;
    // Origins are replaced whenever the field is sent, so empty text clears the list.
    if (origins) new_origins = ParseAllowedOrigins(*origins);
    // Both changes go to the store in one update; a failed save is answered as 400.
    Status saved = server_->store->Update([&](core::Config& c) {
      if (!new_name.empty()) c.name = new_name;
      if (new_origins) c.allowed_origins = *new_origins;
    });
    if (!saved) return Fail(res, 400, saved.error().message());
    WriteJSON(res, 200, Json{{"ok", true}});
  }

  // The notice of a reset for the screens that show the empty home: the
  // kept file's name, and for the owner its full path (the data folder's
  // path is the owner's to see, as in the settings). {} when there is none.
  void GetReset(Request&, Response& res, const Caller& c) {
    std::string kept = server_->store->ResetKept();
    OrderedJson out = OrderedJson::object();
    if (!kept.empty()) {
      // filename() keeps only the last part of the path.
      out["kept"] = fs::PathText(fs::StdPath(kept).filename());
      if (c.owner) out["path"] = kept;
    }
    WriteJSON(res, 200, out);
  }

  // The household has read the notice; the kept file stays.
  void DismissReset(Request&, Response& res, const Caller&) {
    Status saved = server_->store->Update([](core::Config& c) { c.reset_kept.clear(); });
    if (!saved) return Fail(res, 400, saved.error().message());
    WriteJSON(res, 200, Json{{"ok", true}});
  }

  void LookupTitles(Request& req, Response& res, const Caller&) {
    // Query text and country are used as sent in the URL; the request's stop signal goes to the
    // search in its Context.
    std::vector<lookup::Title> titles =
        options_.search(Context(req.stop), req.Query("q"), req.Query("country"));
    OrderedJson out;
    out["titles"] = lookup::ToJson(titles);
    WriteJSON(res, 200, out);
  }

 private:
  // GetNetwork, ConfirmPlace and PutPlace all answer with this, the hub's network state after the
  // call.
  void AnswerNetwork(Response& res) { WriteJSON(res, 200, core::ToJson(server_->hub->Network())); }

  Server* const server_;
  HubHandlerOptions options_;
  TaskGroup searches_;
};

}  // namespace

std::vector<std::string> ParseAllowedOrigins(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n, ", start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece(text.substr(start, end - start));
    // After the last piece end is text.size(), so start becomes size + 1 and the loop ends.
    start = end + 1;
    if (piece.empty()) continue;
    if (piece.find("://") == std::string::npos) piece = "https://" + piece;
    std::string origin = NormOrigin(piece);
    if (!origin.empty()) out.push_back(std::move(origin));
  }
  return out;
}

void InstallHubHandlers(Server& server, HubHandlerOptions options) {
  // Shared so that every route's lambda keeps the same object alive.
  auto h = std::make_shared<HubHandlers>(&server, std::move(options));
  using Method = void (HubHandlers::*)(Request&, Response&, const Caller&);
  // Turns a member pointer into a route callback that calls it on the shared object.
  auto bind = [h](Method m) {
    return [h, m](Request& req, Response& res, const Caller& c) { ((*h).*m)(req, res, c); };
  };
  RouteHandlers& r = server.handlers;
  r.get_network = bind(&HubHandlers::GetNetwork);
  r.start_search = bind(&HubHandlers::StartSearch);
  r.confirm_place = bind(&HubHandlers::ConfirmPlace);
  r.put_place = bind(&HubHandlers::PutPlace);
  r.get_activities = bind(&HubHandlers::GetActivities);
  r.put_activities = bind(&HubHandlers::PutActivities);
  r.run_activity = bind(&HubHandlers::RunActivity);
  r.get_timer = bind(&HubHandlers::GetTimer);
  r.put_timer = bind(&HubHandlers::PutTimer);
  r.get_settings = bind(&HubHandlers::GetSettings);
  r.put_settings = bind(&HubHandlers::PutSettings);
  r.get_reset = bind(&HubHandlers::GetReset);
  r.dismiss_reset = bind(&HubHandlers::DismissReset);
  r.lookup_titles = bind(&HubHandlers::LookupTitles);
}

}  // namespace tx::api
