// The music routes. See music.h.
#include "api/music.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/fields.h"
#include "base/context.h"

namespace tx::api {
namespace {

using spotify::Client;

// One text member of a request body and where it goes.
struct Member {
  // The body member's name.
  const char* key;
  // Stays unset when the member is absent or null, and is filled with the text otherwise.
  std::optional<std::string>* out;
};

// Reads the text members of the request body; the body error when it is
// not readable (or a member is not a text).
Status ReadTexts(const Request& req, std::initializer_list<Member> members) {
  // When the body is not a readable JSON object, its error becomes the returned status before any
  // member is looked at.
  Result<Json> body = ReadObject(req);
  if (!body) return Fail(body.error());
  for (const Member& m : members) {
    // Stops at the first member that is present but not a text, so later outputs may stay unset.
    if (Status st = TextField(*body, m.key, m.out); !st) return st;
  }
  return {};
}

// 409 for an account that is not linked, 502 for every other error.
void MusicFail(Response& res, const Error& e) {
  // The error text goes to the client unchanged, and only the not-linked error gets a status other
  // than 502.
  Fail(res, e.Is(spotify::ErrNotConnected()) ? 409 : 502, e.message());
}

// Used by the calls that only report success: 200 with {"ok":true}, or the music error status.
void AnswerOK(Response& res, const Status& done) {
  if (!done) return MusicFail(res, done.error());
  WriteJSON(res, 200, Json{{"ok", true}});
}

void AnswerList(Response& res, const Result<std::vector<spotify::Item>>& items) {
  if (!items) return MusicFail(res, items.error());
  WriteJSON(res, 200, spotify::ItemsJson(*items));
}

class MusicHandlers {
 public:
  // Keeps only a reference to the client, so the client must outlive every bound handler.
  explicit MusicHandlers(Client& client) : client_(client) {}

  void Get(Request& req, Response& res, const Caller&) { AnswerStatus(req, res); }

  // Both members are read before anything changes, so an unreadable body saves nothing. The client
  // ID is applied first and a refused one returns early, so its speaker is not saved either.
  void Put(Request& req, Response& res, const Caller&) {
    std::optional<std::string> client_id, device;
    if (Status st = ReadTexts(req, {{"clientId", &client_id}, {"device", &device}}); !st) {
      return Fail(res, 400, st.error().message());
    }
    if (client_id) {
      if (Status st = client_.SetClientID(*client_id); !st) {
        return Fail(res, 400, st.error().message());
      }
    }
    if (device) {
      // A speaker that cannot be stored is a server-side failure, hence 500 rather than 400.
      if (Status st = client_.SetDevice(*device); !st) return Fail(res, 500, st.error().message());
    }
    AnswerStatus(req, res);
  }

  void Delete(Request& req, Response& res, const Caller&) {
    (void)client_.Disconnect();  // unlinked in memory even when the save fails
    AnswerStatus(req, res);
  }

  void Login(Request& req, Response& res, const Caller&) {
    std::optional<std::string> redirect;
    if (Status st = ReadTexts(req, {{"redirect", &redirect}}); !st) {
      return Fail(res, 400, st.error().message());
    }
    // A missing redirect is passed as an empty text, leaving its refusal to the client.
    Result<std::string> url = client_.LoginURL(redirect.value_or(""));
    if (!url) return Fail(res, 400, url.error().message());
    WriteJSON(res, 200, Json{{"url", *url}});
  }

  void Callback(Request& req, Response& res, const Caller&) {
    std::optional<std::string> code, state;
    Status read = ReadTexts(req, {{"code", &code}, {"state", &state}});
    // An unreadable body and a missing or empty code give the same 400, so the error text of a bad
    // body is not shown here.
    if (!read || code.value_or("").empty()) return Fail(res, 400, "sign-in code missing");
    // The stop signal of the request is passed to the token exchange.
    if (Status st = client_.Finish(Context(req.stop), *code, state.value_or("")); !st) {
      return Fail(res, 400, st.error().message());
    }
    AnswerStatus(req, res);
  }

  void Now(Request& req, Response& res, const Caller&) {
    Result<spotify::NowPlaying> now = client_.Now(Context(req.stop));
    if (!now) return MusicFail(res, now.error());
    WriteJSON(res, 200, now->ToJson());
  }

  void Devices(Request& req, Response& res, const Caller&) {
    // One context covers both the device list and the status read below.
    Context ctx(req.stop);
    Result<std::vector<spotify::Device>> devices = client_.Devices(ctx);
    if (!devices) return MusicFail(res, devices.error());
    OrderedJson list = OrderedJson::array();
    for (const spotify::Device& d : *devices) list.push_back(d.ToJson());
    OrderedJson out;
    out["devices"] = std::move(list);
    // The preferred speaker from the status is reported beside the list.
    out["chosen"] = client_.Status(ctx).device;
    WriteJSON(res, 200, out);
  }

  void Check(Request& req, Response& res, const Caller&) {
    Json out = Json::object();
    // Always 200: each check result is copied under its key, failures included as texts.
    for (auto& [key, text] : client_.Check(Context(req.stop))) out[key] = text;
    WriteJSON(res, 200, out);
  }

  void Search(Request& req, Response& res, const Caller&) {
    // A missing "q" is passed as an empty query.
    AnswerList(res, client_.Search(Context(req.stop), req.Query("q")));
  }
  void Playlists(Request& req, Response& res, const Caller&) {
    AnswerList(res, client_.Playlists(Context(req.stop)));
  }
  void Recent(Request& req, Response& res, const Caller&) {
    AnswerList(res, client_.Recent(Context(req.stop)));
  }
  void Tracks(Request& req, Response& res, const Caller&) {
    AnswerList(res, client_.Tracks(Context(req.stop), req.Query("uri")));
  }

  void Play(Request& req, Response& res, const Caller&) {
    std::optional<std::string> uri, context, device;
    if (Status st = ReadTexts(req, {{"uri", &uri}, {"context", &context}, {"device", &device}});
        !st) {
      return Fail(res, 400, st.error().message());
    }
    // Absent members become empty texts. The client's own refusals come back through AnswerOK as
    // 502.
    AnswerOK(res, client_.Play(Context(req.stop), uri.value_or(""), context.value_or(""),
                               device.value_or("")));
  }

  void Queue(Request& req, Response& res, const Caller&) {
    std::optional<std::string> uri;
    if (Status st = ReadTexts(req, {{"uri", &uri}}); !st) {
      return Fail(res, 400, st.error().message());
    }
    AnswerOK(res, client_.Queue(Context(req.stop), uri.value_or("")));
  }

  void Control(Request& req, Response& res, const Caller&) {
    std::optional<std::string> action;
    if (Status st = ReadTexts(req, {{"action", &action}}); !st) {
      return Fail(res, 400, st.error().message());
    }
    AnswerOK(res, client_.Control(Context(req.stop), action.value_or("")));
  }

 private:
  // The shared answer of the settings, unlink and callback routes: the client's status as JSON
  // with 200.
  void AnswerStatus(Request& req, Response& res) {
    WriteJSON(res, 200, client_.Status(Context(req.stop)).ToJson());
  }

  Client& client_;
};

}  // namespace

void InstallMusicHandlers(Server& server, spotify::Client& client) {
  // One shared instance is held by every bound handler, so it lives as long as any of them does.
  auto h = std::make_shared<MusicHandlers>(client);
  auto bind = [h](void (MusicHandlers::*m)(Request&, Response&, const Caller&)) {
    // Calls the chosen member function on the shared instance, forwarding the request, response
    // and caller unchanged.
    return [h, m](Request& req, Response& res, const Caller& c) { ((*h).*m)(req, res, c); };
  };
  // Only the music slots are set here, and every other slot of the handler table is left as it
  // was.
  RouteHandlers& r = server.handlers;
  r.spotify_get = bind(&MusicHandlers::Get);
  r.spotify_put = bind(&MusicHandlers::Put);
  r.spotify_delete = bind(&MusicHandlers::Delete);
  r.spotify_login = bind(&MusicHandlers::Login);
  r.spotify_callback = bind(&MusicHandlers::Callback);
  r.spotify_now = bind(&MusicHandlers::Now);
  r.spotify_devices = bind(&MusicHandlers::Devices);
  r.spotify_check = bind(&MusicHandlers::Check);
  r.spotify_search = bind(&MusicHandlers::Search);
  r.spotify_playlists = bind(&MusicHandlers::Playlists);
  r.spotify_recent = bind(&MusicHandlers::Recent);
  r.spotify_tracks = bind(&MusicHandlers::Tracks);
  r.spotify_play = bind(&MusicHandlers::Play);
  r.spotify_queue = bind(&MusicHandlers::Queue);
  r.spotify_control = bind(&MusicHandlers::Control);
}

}  // namespace tx::api
