// JSON-RPC bodies and records. See jsonrpc.h.
#include "drivers/kodi/jsonrpc.h"

#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "netutil/http_client.h"

namespace tx::kodi {
namespace {

// The {:?} format quotes the key, so a bad error field reads: bad answer from Kodi: "error" is not
// an object.
Error BadField(std::string_view key, std::string_view want) {
  return Errorf("bad answer from Kodi: {:?} is not {}", key, want);
}

// A result that is neither an object nor null cannot hold the record.
Status CheckObject(const Json& v) {
  // Null passes so that a missing result leaves every field of the record at its default.
  if (v.is_null() || v.is_object()) return {};
  return Fail(Error("bad answer from Kodi: the result is not an object"));
}

// The field when present and not null.
const Json* Field(const Json& obj, std::string_view key) {
  // A non-object yields nullptr, just as an absent or null key does, so each reader treats it as
  // missing rather than failing.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null key leaves *out untouched, which keeps the caller's default. Only a present
// non-string fails.
Status ReadText(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(BadField(key, "text"));
  *out = v->get<std::string>();
  return {};
}

Status ReadNumber(const Json& obj, std::string_view key, double* out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_number()) return Fail(BadField(key, "a number"));
  *out = v->get<double>();
  return {};
}

// Fails for a fraction or an out-of-range value: 2.0 gives 2, while 1.5 fails because its
// truncation, 1, differs from it.
Status ReadWhole(const Json& obj, std::string_view key, int64_t* out) {
  double d = 0;
  if (Status st = ReadNumber(obj, key, &d); !st) return st;
  std::optional<int64_t> n = Truncate(d);
  if (!n || static_cast<double>(*n) != d) return Fail(BadField(key, "a whole number"));
  *out = *n;
  return {};
}

// A kodiTime object in seconds.
Status ReadTime(const Json& obj, std::string_view key, double* out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_object()) return Fail(BadField(key, "a time"));
  // Each missing part counts as zero, and each read runs only while the ones before it succeeded.
  // Hours 1, minutes 2, seconds 5 and milliseconds 500 give 3725.5 seconds.
  int64_t h = 0, m = 0, s = 0, ms = 0;
  Status st = ReadWhole(*v, "hours", &h);
  if (st) st = ReadWhole(*v, "minutes", &m);
  if (st) st = ReadWhole(*v, "seconds", &s);
  if (st) st = ReadWhole(*v, "milliseconds", &ms);
  if (!st) return st;
  *out = static_cast<double>(h) * 3600 + static_cast<double>(m) * 60 + static_cast<double>(s) +
         static_cast<double>(ms) / 1000;
  return {};
}

struct NavRow {
  std::string_view key;
  std::string_view method;
};

constexpr NavRow kNav[] = {
    {"up", "Input.Up"},       {"down", "Input.Down"},        {"left", "Input.Left"},
    {"right", "Input.Right"}, {"ok", "Input.Select"},        {"back", "Input.Back"},
    {"home", "Input.Home"},   {"menu", "Input.ContextMenu"}, {"info", "Input.Info"},
};

}  // namespace

std::string RPCURL(const std::string& host, int port) {
  return netutil::BaseURL(host, port == 0 ? kPort : port) + "/jsonrpc";
}

std::string RequestBody(int64_t id, const std::string& method, const Json& params) {
  Json body = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return json::Write(body);
}

netutil::HttpRequest PingRequest(const std::string& url) {
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = kPingBody;
  req.max_body = kAnswerCap;
  return req;
}

PingReply ReadPing(const netutil::HttpResponse& answer) {
  std::string result;
  // A body that does not parse leaves result empty, so the answer falls through to the status and
  // header check.
  if (Result<Json> j = json::Parse(answer.body, json::kMaxDeviceValues)) {
    result = json::GetString(*j, "result");
  }
  if (result == "pong") return PingReply::kKodi;
  // The header is lowercased first, so any casing of "kodi" in it counts.
  const bool kodi_login =
      answer.head.code == 401 &&
      AsciiLower(answer.head.Get("WWW-Authenticate")).find("kodi") != std::string::npos;
  return kodi_login ? PingReply::kKodiWantsLogin : PingReply::kOther;
}

const Error& ErrKodiSaid() {
  static const Error e = Error::Sentinel("Kodi answered with an error");
  return e;
}

Result<Json> ReadAnswer(std::string_view body) {
  Result<Json> answer = json::Parse(body, json::kMaxDeviceValues);
  if (!answer) return Fail(answer.error());
  if (!answer->is_object()) return Fail(Error("bad answer from Kodi: not a JSON-RPC answer"));
  // The error member is checked before result, so an answer carrying both is treated as a failure.
  if (const Json* err = Field(*answer, "error")) {
    if (!err->is_object()) return Fail(BadField("error", "an object"));
    std::string message;
    if (Status st = ReadText(*err, "message", &message); !st) return Fail(st.error());
    // Wrapping keeps the message, such as "Kodi: Method not found.", while Is(ErrKodiSaid()) stays
    // true. Kodi::Call relies on this to tell that a login was accepted.
    return Fail(Error::Wrap(fmt::format("Kodi: {}", message), ErrKodiSaid()));
  }
  auto it = answer->find("result");
  // An absent result gives a null Json rather than an error, so the record readers see only
  // defaults.
  return it == answer->end() ? Json() : *it;
}

Result<AppProps> ReadAppProps(const Json& result) {
  AppProps p;
  Status st = CheckObject(result);
  if (st) st = ReadNumber(result, "volume", &p.volume);
  if (st) {
    // A non-boolean muted fails at once. An absent or null one leaves muted false.
    if (const Json* v = Field(result, "muted")) {
      if (!v->is_boolean()) return Fail(BadField("muted", "true or false"));
      p.muted = v->get<bool>();
    }
  }
  if (!st) return Fail(st.error());
  return p;
}

Result<std::optional<int64_t>> ReadFirstPlayer(const Json& result) {
  // Null and an empty list both mean that no player is active. Only the first entry is checked and
  // read.
  if (result.is_null()) return std::optional<int64_t>();
  if (!result.is_array()) return Fail(Error("bad answer from Kodi: the players are not a list"));
  if (result.empty()) return std::optional<int64_t>();
  if (Status st = CheckObject(result[0]); !st) return Fail(st.error());
  int64_t id = 0;
  if (Status st = ReadWhole(result[0], "playerid", &id); !st) return Fail(st.error());
  return std::optional<int64_t>(id);
}

Result<Item> ReadItem(const Json& result) {
  Item item;
  Status st = CheckObject(result);
  // The item is looked up only when the result passed CheckObject. A null result or a missing item
  // yields an Item whose fields are all empty.
  const Json* obj = st ? Field(result, "item") : nullptr;
  if (obj && !obj->is_object()) st = Fail(BadField("item", "an object"));
  if (st && obj) {
    st = ReadText(*obj, "label", &item.label);
    if (st) st = ReadText(*obj, "title", &item.title);
    if (st) st = ReadText(*obj, "showtitle", &item.show_title);
    // Every artist must be a string, and the first one that is not fails the whole item.
    if (const Json* artists = st ? Field(*obj, "artist") : nullptr) {
      if (!artists->is_array()) return Fail(BadField("artist", "a list"));
      for (const Json& a : *artists) {
        if (!a.is_string()) return Fail(BadField("artist", "a list of texts"));
        item.artists.push_back(a.get<std::string>());
      }
    }
  }
  if (!st) return Fail(st.error());
  return item;
}

std::string Title(const Item& item) { return item.title.empty() ? item.label : item.title; }

std::string Subtitle(const Item& item) {
  // A show title wins over artists, so an episode shows its series and a song its joined artists;
  // {"A","B"} gives "A, B".
  return item.show_title.empty() ? Join(item.artists, ", ") : item.show_title;
}

Result<PlayerProps> ReadPlayerProps(const Json& result) {
  PlayerProps p;
  Status st = CheckObject(result);
  if (st) st = ReadNumber(result, "speed", &p.speed);
  if (st) st = ReadTime(result, "time", &p.time);
  if (st) st = ReadTime(result, "totaltime", &p.total);
  if (!st) return Fail(st.error());
  return p;
}

std::optional<std::string> NavMethod(std::string_view key) {
  for (const NavRow& row : kNav) {
    if (row.key == key) return std::string(row.method);
  }
  return std::nullopt;
}

const std::vector<std::string>& NavKeys() {
  // Kept sorted, and includes "settings", which NavMethod lacks.
  static const std::vector<std::string> kKeys = {"back", "down", "home",  "info",     "left",
                                                 "menu", "ok",   "right", "settings", "up"};
  return kKeys;
}

std::optional<int64_t> Truncate(double v) {
  // 2^63 is the first double beyond the range; -2^63 is inside it.
  if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) {
    return std::nullopt;
  }
  // The cast truncates toward zero: 42.9 gives 42 and -3.5 gives -3.
  return static_cast<int64_t>(v);
}

Json SeekTime(int64_t seconds) {
  // For 3725 seconds: hours 1, minutes 62 - 60 = 2, seconds 5. Milliseconds are always 0.
  int64_t hours = seconds / 3600;
  return {{"hours", hours},
          {"milliseconds", 0},
          {"minutes", seconds / 60 - hours * 60},
          {"seconds", seconds % 60}};
}

}  // namespace tx::kodi
