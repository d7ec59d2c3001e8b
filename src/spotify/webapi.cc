// The Web API calls of the music client: the one request function and the
// reading, playing and reporting operations built on it.
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "spotify/parts.h"
#include "spotify/spotify.h"

namespace tx::spotify {
namespace {

using Query = std::map<std::string, std::string>;

// No speaker is known to play on; Play then asks the service to play
// wherever it can. Never reaches a user.
const Error& ErrNothingPlaying() {
  // The error is allocated once and never destroyed, so the returned reference stays valid for as
  // long as the program runs. Play recognizes this error with Is against this one instance, so
  // every call must hand out the same object.
  static const Error* e = new Error(Error::Sentinel("nothing playing"));
  return *e;
}

// The sentence for a refused call: from the error answer
// {"error": {"message", "reason"}}, or from the body's text when it is not
// one.
std::string Sentence(int status, std::string_view body, std::string_view dashboard) {
  // Only a body that parses to an object or to JSON null is read as an error answer. An array, a
  // number, or text that is not JSON takes the fallback route below.
  Result<OrderedJson> answer = json::ParseOrdered(body);
  Result<std::pair<std::string, std::string>> read =
      answer && (answer->is_object() || answer->is_null()) ? Decode([&] {
        const OrderedJson& error = Member(*answer, "error");
        return std::make_pair(Text(error, "reason"), Text(error, "message"));
      })
                                                           : Fail(Error("not an error answer"));
  // Friendly turns the status, reason and message into the sentence for the user.
  if (read) return Friendly(status, read->first, read->second, dashboard);
  std::string_view text = TrimSpace(body);
  // Fallback: the trimmed body is passed as the message only when it is shorter than 300
  // characters. A longer body, such as a whole web page, is dropped, and the sentence rests on the
  // status alone.
  return Friendly(status, "", text.size() < 300 ? text : "", dashboard);
}

// The player answer in a line: whether it plays, the song, the speaker.
std::string PlayerText(const OrderedJson& player) {
  std::string t = fmt::format("playing {}", Bool(player, "is_playing"));
  const OrderedJson& item = Member(player, "item");
  if (!item.is_null()) t += fmt::format(", song {}", Quote(Text(item, "name")));
  const OrderedJson& d = Member(player, "device");
  // With no device the line ends here; otherwise the speaker's name, type, id and three flags are
  // appended.
  if (d.is_null()) return t + ", no device";
  return t + fmt::format(", on {} ({}, id {}, active {}, restricted {}, private session {})",
                         Quote(Text(d, "name")), Text(d, "type"), Quote(Text(d, "id")),
                         Bool(d, "is_active"), Bool(d, "is_restricted"),
                         Bool(d, "is_private_session"));
}

}  // namespace

Result<std::string> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                               const Query& query, const OrderedJson* body, int* refused) {
  // The token comes first, so a missing link fails with the token's own error (ErrNotConnected)
  // before anything is sent. The path is appended to settings_.api as is, so callers start it with
  // "/".
  Result<std::string> token = Token(ctx);
  if (!token) return Fail(token.error());
  netutil::HttpRequest req;
  req.method = std::string(method);
  req.url = settings_.api + std::string(path);
  // EncodeForm takes the map, whose keys are kept sorted, so the same query always gives the same
  // address.
  if (!query.empty()) req.url += "?" + EncodeForm(query);
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::Write(*body);
  }
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  Result<netutil::HttpResponse> got = api_http_.Do(ctx, req);
  // Transport failures become "can't reach Spotify: ...", the wording the header promises for
  // every Web API call.
  if (!got) return Fail(Wrapf(got.error(), "can't reach Spotify"));

  const int status = got->head.code;
  // A 401 means the service rejected the access token. Clearing the cache makes the next Token
  // call refresh it. The cache is cleared only if it still holds the token used here, so a token
  // another thread has already refreshed is kept. This call still fails below with the refusal
  // sentence.
  if (status == 401) {
    // The next call refreshes the token.
    std::lock_guard lock(mu_);
    if (access_ == *token) access_.clear();
  }
  // Any status below 300 counts as success; a no-content answer gives an empty body, which Get
  // treats as no content.
  if (status < 300) return std::move(got->body);
  // *refused is written only on a refusal, so callers start it at 0 and a transport or token
  // failure leaves it 0.
  if (refused != nullptr) *refused = status;
  return Fail(Error(Sentence(status, got->body, settings_.dashboard)));
}

tx::Status Client::Get(const Context& ctx, std::string_view path, const Query& query,
                       OrderedJson* out, int* refused) {
  Result<std::string> body = Do(ctx, "GET", path, query, nullptr, refused);
  if (!body) return Fail(body.error());
  // On an empty body *out is left untouched, so the caller's default-constructed OrderedJson stays
  // null.
  if (body->empty()) return {};
  Result<OrderedJson> decoded = json::ParseOrdered(*body);
  if (!decoded) {
    // The log names the path and the parse error but not the body; the user sees only kOddAnswer.
    Logf("spotify: {} {}: {}", kOddAnswer, path, decoded.error().message());
    return Fail(Error(kOddAnswer));
  }
  *out = std::move(*decoded);
  return {};
}

Result<NowPlaying> Client::Now(const Context& ctx) {
  OrderedJson answer;
  if (tx::Status got = Get(ctx, "/me/player", {{"additional_types", "track"}}, &answer); !got) {
    return Fail(got.error());
  }
  return Decode([&] { return ReadNow(answer); });
}

Result<std::vector<Device>> Client::Devices(const Context& ctx) {
  OrderedJson answer;
  if (tx::Status got = Get(ctx, "/me/player/devices", {}, &answer); !got) {
    return Fail(got.error());
  }
  return Decode([&] { return ReadDevices(answer); });
}

Result<std::vector<Item>> Client::Search(const Context& ctx, std::string_view q) {
  std::string text(TrimSpace(q));
  // A blank query returns before Token is called, so it succeeds even while nothing is linked.
  if (text.empty()) return std::vector<Item>{};
  OrderedJson answer;
  // limit 8 applies per type, so up to 32 entries over the four types reach SearchItems.
  tx::Status got =
      Get(ctx, "/search", {{"limit", "8"}, {"q", text}, {"type", "track,artist,album,playlist"}},
          &answer);
  if (!got) return Fail(got.error());
  return Decode([&] { return SearchItems(answer); });
}

Result<std::vector<Item>> Client::Playlists(const Context& ctx) {
  OrderedJson answer;
  if (tx::Status got = Get(ctx, "/me/playlists", {{"limit", "50"}}, &answer); !got) {
    return Fail(got.error());
  }
  return Decode([&] { return PlaylistItems(answer); });
}

Result<std::vector<Item>> Client::Recent(const Context& ctx) {
  OrderedJson answer;
  if (tx::Status got = Get(ctx, "/me/player/recently-played", {{"limit", "30"}}, &answer); !got) {
    return Fail(got.error());
  }
  return Decode([&] { return RecentItems(answer); });
}

Result<std::vector<Item>> Client::Tracks(const Context& ctx, std::string_view uri) {
  // ValidItemURI is checked first so that the indexes 1 and 2 exist. For example,
  // "spotify:album:abc" gives kind "album" and id "abc".
  if (!ValidItemURI(uri)) return Fail(Error("unknown Spotify item"));
  std::vector<std::string> parts = Split(uri, ":");
  const std::string& kind = parts[1];
  const std::string& id = parts[2];
  OrderedJson answer;
  if (kind == "album") {
    if (tx::Status got = Get(ctx, "/albums/" + id, {}, &answer); !got) return Fail(got.error());
    return Decode([&] { return AlbumItems(answer); });
  }
  if (kind == "playlist") {
    int refused = 0;
    tx::Status got = Get(ctx, "/playlists/" + id + "/items",
                         {{"additional_types", "track"}, {"limit", "100"}}, &answer, &refused);
    // The service answers 403 or 404 for the song list of a playlist the account does not own.
    // Other failures, with refused still 0, pass through unchanged.
    if (!got && (refused == 403 || refused == 404)) {
      return Fail(
          Error("Spotify only lists the songs of your own playlists. Tap Play to play this one"));
    }
    if (!got) return Fail(got.error());
    return Decode([&] { return PlaylistTracks(answer); });
  }
  // A valid URI of any other kind, such as a track or an artist, has no song list.
  return Fail(Error("this can't be opened"));
}

Result<std::string> Client::DeviceID(const Context& ctx, std::string_view name) {
  // Lookup order: a named speaker, matched by id or by name ignoring case; then the speaker the
  // player reports; then the only speaker the account sees; otherwise ErrNothingPlaying.
  if (!name.empty()) {
    Result<std::vector<Device>> devices = Devices(ctx);
    if (!devices) return Fail(devices.error());
    for (const Device& d : *devices) {
      if (d.id == name || EqualFold(d.name, name)) return d.id;
    }
    return Fail(Errorf("{} isn't available to Spotify right now. Turn it on and try again", name));
  }
  OrderedJson player;
  // A failed GET, or a player answer without a device, moves on to the speaker list instead of
  // failing.
  if (Get(ctx, "/me/player", {}, &player)) {
    Result<std::optional<std::pair<std::string, bool>>> device =
        Decode([&]() -> std::optional<std::pair<std::string, bool>> {
          const OrderedJson& d = Member(player, "device");
          if (d.is_null()) return std::nullopt;
          // A restricted speaker yields its name instead of its id, flagged so that the refusal
          // below can name it.
          if (Bool(d, "is_restricted")) return std::make_pair(Text(d, "name"), true);
          return std::make_pair(Text(d, "id"), false);
        });
    if (device && *device) {
      auto [text, restricted] = **device;
      if (restricted) {
        return Fail(Errorf(
            "Spotify doesn't let other apps change what plays on {}. Use the Spotify app for that "
            "one",
            text));
      }
      return text;
    }
  }
  // Failures of the speaker list also end in ErrNothingPlaying. With zero speakers, or with two or
  // more, none is chosen.
  Result<std::vector<Device>> devices = Devices(ctx);
  if (devices && devices->size() == 1) return devices->front().id;
  return Fail(ErrNothingPlaying());
}

tx::Status Client::Play(const Context& ctx, std::string_view uri, std::string_view context,
                        std::string_view device) {
  // PlayBody checks the uri and context before any request; no body means resume.
  Result<std::optional<OrderedJson>> body = PlayBody(uri, context);
  if (!body) return Fail(body.error());
  const OrderedJson* sent = *body ? &**body : nullptr;
  Result<std::string> id = DeviceID(ctx, device);
  // ErrNothingPlaying is the only DeviceID failure that does not stop the call. Play then asks
  // without a device_id and lets the service choose.
  if (!id) {
    if (!id.error().Is(ErrNothingPlaying())) return Fail(id.error());
    int refused = 0;
    Result<std::string> played = Do(ctx, "PUT", "/me/player/play", {}, sent, &refused);
    // A 404 here means the account has no active player, so the user gets IdleMessage's
    // explanation instead of the service's text.
    if (!played && refused == 404) return Fail(Error(IdleMessage(ctx)));
    if (!played) return Fail(played.error());
    return {};
  }
  Query query;
  // An empty id adds no device_id, which gives the same request as the fallback above.
  if (!id->empty()) query["device_id"] = *id;
  if (Result<std::string> played = Do(ctx, "PUT", "/me/player/play", query, sent); !played) {
    return Fail(played.error());
  }
  return {};
}

std::string Client::IdleMessage(const Context& ctx) {
  core::SpotifyConfig sp = store_->Get().spotify;
  // The label prefers the stored e-mail, then the stored name, then what FetchUser reports. If
  // that fetch fails, the label stays empty and the generic wording is used.
  std::string label = !sp.email.empty() ? sp.email : sp.user;
  if (label.empty()) {
    if (Result<Me> me = FetchUser(ctx)) label = !me->email.empty() ? me->email : me->name;
  }
  std::string text =
      label.empty()
          ? "Spotify says nothing is playing on the connected Spotify account right now. If the "
            "receiver is playing Spotify, it's probably on a different Spotify account: in the "
            "Spotify app, signed in as that account, tap the speaker icon and choose the "
            "receiver, then try again."
          : fmt::format(
                "Spotify says nothing is playing on the Spotify account {0} right now. If the "
                "receiver is playing Spotify, it's probably on a different Spotify account: in "
                "the Spotify app, signed in as {0}, tap the speaker icon and choose the "
                "receiver, then try again.",
                label);
  Result<std::vector<Device>> devices = Devices(ctx);
  // If the speaker list cannot be read, the message goes out without it.
  if (!devices) return text;
  if (devices->empty()) return text + " Spotify sees no speakers on this account.";
  std::vector<std::string> names;
  for (const Device& d : *devices) names.push_back(d.name);
  return text + " Speakers Spotify sees on this account: " + Join(names, ", ") + ".";
}

tx::Status Client::Queue(const Context& ctx, std::string_view uri) {
  // The prefix limits the queue to songs; ValidItemURI then checks the rest of the URI.
  if (!StartsWith(uri, "spotify:track:") || !ValidItemURI(uri)) {
    return Fail(Error("only songs can be added to the queue"));
  }
  Result<std::string> queued =
      Do(ctx, "POST", "/me/player/queue", {{"uri", std::string(uri)}}, nullptr);
  if (!queued) return Fail(queued.error());
  return {};
}

tx::Status Client::Control(const Context& ctx, std::string_view action) {
  // "play" resumes through Play with everything empty, so it gets the same speaker choice and idle
  // explanation as Play.
  if (action == "play") return Play(ctx, "", "", "");
  std::string method, path;
  Query query;
  if (action == "next") {
    method = "POST", path = "/me/player/next";
  } else if (action == "prev") {
    method = "POST", path = "/me/player/previous";
  } else if (action == "pause") {
    method = "PUT", path = "/me/player/pause";
  } else if (std::optional<int64_t> at = SeekPosition(action)) {
    method = "PUT", path = "/me/player/seek";
    query["position_ms"] = std::to_string(*at);
  } else {
    return Fail(Error("unknown action"));
  }
  if (Result<std::string> done = Do(ctx, method, path, query, nullptr); !done) {
    return Fail(done.error());
  }
  return {};
}

// Never fails: each of the three sections holds either its text or "error: " plus the failure
// message.
std::map<std::string, std::string> Client::Check(const Context& ctx) {
  std::map<std::string, std::string> report;
  auto put = [&report](const char* key, const Result<std::string>& text) {
    report[key] = text ? *text : "error: " + text.error().message();
  };

  OrderedJson me;
  if (tx::Status got = Get(ctx, "/me", {}, &me); !got) {
    put("account", Fail(got.error()));
  } else {
    put("account", Decode([&] {
          return fmt::format("id {}, name {}, email {}, plan {}, country {}", Text(me, "id"),
                             Quote(Text(me, "display_name")), Quote(Text(me, "email")),
                             Quote(Text(me, "product")), Quote(Text(me, "country")));
        }));
  }

  // Do is used instead of Get so that the body can be shown verbatim when it cannot be summarized.
  Result<std::string> raw = Do(ctx, "GET", "/me/player", {}, nullptr);
  if (!raw) {
    put("player", raw);
  } else if (raw->empty()) {
    report["player"] = "(nothing: Spotify answered \"no content\")";
  } else {
    report["player"] = *raw;
    Result<OrderedJson> player = json::ParseOrdered(*raw);
    // Only a JSON object is summarized. If PlayerText cannot read it, the raw body stays in the
    // report.
    if (StartsWith(*raw, "{") && player) {
      Result<std::string> text = Decode([&] { return PlayerText(*player); });
      if (text) report["player"] = *text;
    }
  }

  Result<std::vector<Device>> devices = Devices(ctx);
  if (!devices) {
    report["speakers"] = "error: " + devices.error().message();
  } else if (devices->empty()) {
    report["speakers"] = "(none)";
  } else {
    std::vector<std::string> parts;
    for (const Device& d : *devices) {
      // For example, "Kitchen (Speaker, active)"; an inactive speaker has no ", active".
      parts.push_back(fmt::format("{} ({}{})", d.name, d.type, d.active ? ", active" : ""));
    }
    report["speakers"] = Join(parts, "; ");
  }
  return report;
}

}  // namespace tx::spotify
