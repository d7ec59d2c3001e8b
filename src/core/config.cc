/*
 * Converts the hub settings record between its structs and JSON, and also builds ID slugs and a
 * default hub name. Reading goes through ConfigFromJson. It starts from a caller's defaults and
 * overlays each top-level key through small readers that leave a field untouched when its key is
 * absent or null, and that return an error naming the key on a type mismatch. Writing goes through
 * the ToJson overloads, which build ordered objects in a fixed key order with omission rules for
 * each record. Presets are read from the ordered input, not the plain copy, so that their values
 * keep the key order they were sent in. Slug lower-cases UTF-8 text and collapses every run of
 * characters other than a-z and 0-9 into one hyphen.
 */
#include "core/config.h"

#include <cmath>

#include <unistd.h>

#include "base/utf8.h"

namespace tx::core {

namespace {

// The readers below share one rule: an absent or null key leaves the field
// at its default, and a value of another type is an error naming the key.

bool Absent(const Json& j, const char* key) {
  auto it = j.find(key);
  // A null value counts as missing, so {"name":null} keeps the default just as {} does.
  return it == j.end() || it->is_null();
}

Status ReadText(const Json& j, const char* key, std::string* out) {
  // *out is not touched here, which is what lets a caller's default survive.
  if (Absent(j, key)) return {};
  const Json& v = j.at(key);
  if (!v.is_string()) return Fail(Errorf("{}: want text", key));
  *out = v.get<std::string>();
  return {};
}

Status ReadTexts(const Json& j, const char* key, std::vector<std::string>* out) {
  if (Absent(j, key)) return {};
  const Json& v = j.at(key);
  if (!v.is_array()) return Fail(Errorf("{}: want a list", key));
  // The list is built locally and assigned only at the end, so a bad item such as the 1 in ["a",1]
  // leaves *out at its old value.
  std::vector<std::string> list;
  for (const Json& item : v) {
    if (!item.is_string()) return Fail(Errorf("{}: want a list of text", key));
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

Status ReadTime(const Json& j, const char* key, Time* out) {
  std::string text;
  // ReadText succeeds both for a present text and for a missing key; the Absent check separates
  // the two, so a missing time keeps *out instead of parsing "" and failing.
  if (Status st = ReadText(j, key, &text); !st || Absent(j, key)) return st;
  Result<Time> t = ParseRFC3339(text);
  // The parse error is wrapped with the key, so a bad "created" is reported under that name.
  if (!t) return Fail(Wrapf(t.error(), key));
  *out = *t;
  return {};
}

// The object under `key`, or null when it is absent or null; an error when
// it is something else.
Result<const Json*> ReadObject(const Json& j, const char* key) {
  // Absence is a success holding nullptr, so callers must check for an error first and then for
  // null.
  if (Absent(j, key)) return nullptr;
  const Json& v = j.at(key);
  if (!v.is_object()) return Fail(Errorf("{}: want an object", key));
  return &v;
}

Result<const Json*> ReadList(const Json& j, const char* key) {
  if (Absent(j, key)) return nullptr;
  const Json& v = j.at(key);
  if (!v.is_array()) return Fail(Errorf("{}: want a list", key));
  return &v;
}

Status ReadTexts(const Json& j,
                 std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Stops at the first failing key; fields listed before it have already been written.
  for (auto [key, field] : fields) {
    if (Status st = ReadText(j, key, field); !st) return st;
  }
  return {};
}

Result<Token> TokenFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("token: want an object"));
  Token t;
  // t is local, so fields written before a failure are simply discarded.
  if (Status st = ReadTexts(j, {{"id", &t.id}, {"name", &t.name}, {"hash", &t.hash}}); !st) {
    return Fail(st.error());
  }
  if (Status st = ReadTime(j, "created", &t.created); !st) return Fail(st.error());
  if (Status st = ReadTime(j, "lastUsed", &t.last_used); !st) return Fail(st.error());
  return t;
}

Result<DeviceMeta> MetaFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("meta: want an object"));
  DeviceMeta m;
  if (Status st = ReadTexts(j, {{"name", &m.name}, {"room", &m.room}}); !st) {
    return Fail(st.error());
  }
  if (!Absent(j, "hidden")) {
    if (!j.at("hidden").is_boolean()) return Fail(Error("hidden: want true or false"));
    m.hidden = j.at("hidden").get<bool>();
  }
  // The two-argument ReadTexts overload reads one list of text, not several keys.
  if (Status st = ReadTexts(j, "hiddenApps", &m.hidden_apps); !st) return Fail(st.error());
  return m;
}

// Reads a list of records with `read` into `out`.
template <typename T, typename F>
Status ReadRecords(const Json& j, const char* key, F read, std::vector<T>* out) {
  Result<const Json*> list = ReadList(j, key);
  if (!list) return Fail(list.error());
  // An absent or null list keeps *out as it was.
  if (*list == nullptr) return {};
  std::vector<T> records;
  for (const Json& item : **list) {
    Result<T> r = read(item);
    // Item errors are wrapped with the list key, for example "tokens", to show where they
    // happened.
    if (!r) return Fail(Wrapf(r.error(), key));
    records.push_back(std::move(*r));
  }
  *out = std::move(records);
  return {};
}

// Presets are read from the ordered form so that each "values" keeps the
// key order in which it was sent.
Status ReadPresets(const OrderedJson& j, std::map<std::string, std::vector<Preset>>* out) {
  auto it = j.find("presets");
  // This is the same absent-or-null test as Absent, written out because Absent takes the plain
  // Json type.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(Error("presets: want an object"));
  std::map<std::string, std::vector<Preset>> presets;
  for (auto dev = it->begin(); dev != it->end(); ++dev) {
    // A null device entry is skipped, so that device gets no entry at all.
    if (dev.value().is_null()) continue;
    if (!dev.value().is_array()) return Fail(Error("presets: want lists"));
    // operator[] creates the entry before the items are read, so a device given [] keeps an empty
    // list in the map.
    std::vector<Preset>& list = presets[dev.key()];
    for (const OrderedJson& item : dev.value()) {
      if (!item.is_object()) return Fail(Error("presets: want objects"));
      Preset p;
      // The item is converted to the plain type so that ReadText can be reused; a missing name
      // leaves "".
      if (Status st = ReadText(Json(item), "name", &p.name); !st) {
        return Fail(Wrapf(st.error(), "presets"));
      }
      auto values = item.find("values");
      // values is written back to text and held raw, so {"z":1,"a":...} keeps z before a; a
      // missing or null values stays null.
      if (values != item.end() && !values->is_null()) p.values = json::Raw(json::Write(*values));
      list.push_back(std::move(p));
    }
  }
  *out = std::move(presets);
  return {};
}

// Appends the lower-case form of one code point (full case mapping; only
// the mappings that can yield ASCII matter to Slug, the rest is kept).
void AppendLower(uint32_t cp, std::string* out) {
  if (cp >= 'A' && cp <= 'Z') {
    // ASCII A-Z shifts to a-z.
    out->push_back(static_cast<char>(cp - 'A' + 'a'));
  } else if (cp == 0x0130) {  // capital I with dot above: "i" and a combining dot
    out->push_back('i');
    AppendUtf8(0x0307, out);
  } else if (cp == 0x212A) {  // Kelvin sign
    out->push_back('k');
  } else {
    // Everything else, including non-ASCII capitals such as É, is appended unchanged; Slug then
    // treats its bytes as separators.
    AppendUtf8(cp, out);
  }
}

}  // namespace

OrderedJson ToJson(const Token& t) {
  OrderedJson j;
  j["id"] = t.id;
  j["name"] = t.name;
  j["hash"] = t.hash;
  // The zero time is also formatted, as 0001-01-01T00:00:00Z.
  j["created"] = FormatRFC3339(t.created);
  j["lastUsed"] = FormatRFC3339(t.last_used);
  return j;
}

OrderedJson ToJson(const DeviceMeta& m) {
  // Starting from object() makes empty meta write {} rather than null.
  OrderedJson j = OrderedJson::object();
  if (!m.name.empty()) j["name"] = m.name;
  if (!m.room.empty()) j["room"] = m.room;
  // Only true is written; false is left out and reads back as the default false.
  if (m.hidden) j["hidden"] = true;
  if (!m.hidden_apps.empty()) j["hiddenApps"] = m.hidden_apps;
  return j;
}

OrderedJson ToJson(const RemoteLayout& r) {
  // Both keys are always written, even when they are empty.
  OrderedJson j;
  j["audio"] = r.audio;
  j["video"] = r.video;
  return j;
}

OrderedJson ToJson(const SpotifyConfig& s) {
  // Each empty field is left out, and an empty record writes {}.
  OrderedJson j = OrderedJson::object();
  if (!s.client_id.empty()) j["clientId"] = s.client_id;
  if (!s.refresh_token.empty()) j["refreshToken"] = s.refresh_token;
  if (!s.user.empty()) j["user"] = s.user;
  if (!s.email.empty()) j["email"] = s.email;
  if (!s.device.empty()) j["device"] = s.device;
  return j;
}

OrderedJson ToJson(const Preset& p) {
  OrderedJson j;
  j["name"] = p.name;
  // A null values is written as null and reads back as null.
  j["values"] = OrderedJson(p.values);
  return j;
}

OrderedJson ToJson(const Step& s) {
  OrderedJson j;
  j["device"] = s.device;
  j["cap"] = s.cap;
  j["action"] = s.action;
  // Leaving out a null value makes absent and null the same thing on reading.
  if (!s.value.is_null()) j["value"] = OrderedJson(s.value);
  return j;
}

OrderedJson ToJson(const Activity& a) {
  OrderedJson j;
  j["id"] = a.id;
  j["name"] = a.name;
  if (!a.icon.empty()) j["icon"] = a.icon;
  if (!a.audio.empty()) j["audio"] = a.audio;
  if (!a.video.empty()) j["video"] = a.video;
  // steps is always an array, so an activity with no steps writes "steps": [].
  j["steps"] = OrderedJson::array();
  for (const Step& s : a.steps) j["steps"].push_back(ToJson(s));
  return j;
}

OrderedJson ToJson(const Config& c) {
  // An empty list is written as null.
  auto list = [](const auto& items) {
    // Returning a default OrderedJson gives null for an empty list.
    if (items.empty()) return OrderedJson();
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) {
      // Text items are pushed as they are; records go through their own ToJson overload.
      if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
        out.push_back(item);
      } else {
        out.push_back(ToJson(item));
      }
    }
    return out;
  };
  OrderedJson j;
  j["name"] = c.name;
  j["port"] = c.port;
  j["allowed_origins"] = list(c.allowed_origins);
  j["tokens"] = list(c.tokens);
  j["devices"] = list(c.devices);
  OrderedJson meta = OrderedJson::object();
  // meta is always written, as {} when there are no entries.
  for (const auto& [id, m] : c.meta) meta[id] = ToJson(m);
  j["meta"] = std::move(meta);
  j["remote"] = ToJson(c.remote);
  j["spotify"] = ToJson(c.spotify);
  if (!c.presets.empty()) {
    OrderedJson presets = OrderedJson::object();
    for (const auto& [id, items] : c.presets) {
      OrderedJson l = list(items);
      // An empty preset list is written as [] rather than null, because a null entry would be
      // skipped on reading and the device key would be lost.
      presets[id] = l.is_null() ? OrderedJson::array() : std::move(l);
    }
    j["presets"] = std::move(presets);
  }
  // These three sections appear only when set; the test below checks the key list this gives for
  // an otherwise empty Config.
  if (!c.activities.empty()) j["activities"] = list(c.activities);
  if (!c.places.empty()) j["places"] = c.places;
  if (!c.reset_kept.empty()) j["reset_kept"] = c.reset_kept;
  return j;
}

Result<Step> StepFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("step: want an object"));
  Step s;
  if (Status st = ReadTexts(j, {{"device", &s.device}, {"cap", &s.cap}, {"action", &s.action}});
      !st) {
    return Fail(st.error());
  }
  // A present null is copied too, which leaves s.value null, the same as absent.
  if (auto v = j.find("value"); v != j.end()) {
    s.value = *v;
    // Numbers become floating point, so an integer 30 in a step reads as a float.
    json::NumbersToFloat(&s.value);
  }
  return s;
}

Result<Activity> ActivityFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("activity: want an object"));
  Activity a;
  if (Status st = ReadTexts(j, {{"id", &a.id},
                                {"name", &a.name},
                                {"icon", &a.icon},
                                {"audio", &a.audio},
                                {"video", &a.video}});
      !st) {
    return Fail(st.error());
  }
  if (Status st = ReadRecords(j, "steps", StepFromJson, &a.steps); !st) return Fail(st.error());
  return a;
}

Result<Config> ConfigFromJson(const OrderedJson& ordered, Config defaults) {
  if (!ordered.is_object()) return Fail(Error("settings: want an object"));
  // Most readers use a plain copy; the ordered original is kept only for ReadPresets.
  const Json j(ordered);
  Config c = std::move(defaults);
  if (Status st = ReadText(j, "name", &c.name); !st) return Fail(st.error());
  if (!Absent(j, "port")) {
    const Json& p = j.at("port");
    if (!p.is_number()) return Fail(Error("port: want a number"));
    // The port is read as a double and must be whole and within int range before the cast; 80.5
    // fails, and so does 2147483648.
    double v = p.get<double>();
    if (v != std::floor(v) || v < -2147483648.0 || v > 2147483647.0) {
      return Fail(Error("port: want a whole number"));
    }
    c.port = static_cast<int>(v);
  }
  if (Status st = ReadTexts(j, "allowed_origins", &c.allowed_origins); !st) {
    return Fail(st.error());
  }
  if (Status st = ReadRecords(j, "tokens", TokenFromJson, &c.tokens); !st) {
    return Fail(st.error());
  }
  if (Status st = ReadRecords(j, "devices", DeviceConfigFromJson, &c.devices); !st) {
    return Fail(st.error());
  }
  Result<const Json*> meta = ReadObject(j, "meta");
  if (!meta) return Fail(meta.error());
  if (*meta != nullptr) {
    // The default meta is cleared only when a meta object is present, and null entries inside it
    // are skipped.
    c.meta.clear();
    for (auto it = (*meta)->begin(); it != (*meta)->end(); ++it) {
      if (it.value().is_null()) continue;
      Result<DeviceMeta> m = MetaFromJson(it.value());
      if (!m) return Fail(m.error());
      c.meta[it.key()] = std::move(*m);
    }
  }
  Result<const Json*> remote = ReadObject(j, "remote");
  if (!remote) return Fail(remote.error());
  if (*remote != nullptr) {
    // Only the keys present change, so {"audio":"x"} keeps the default video.
    if (Status st = ReadTexts(**remote, {{"audio", &c.remote.audio}, {"video", &c.remote.video}});
        !st) {
      return Fail(Wrapf(st.error(), "remote"));
    }
  }
  Result<const Json*> spotify = ReadObject(j, "spotify");
  if (!spotify) return Fail(spotify.error());
  if (*spotify != nullptr) {
    SpotifyConfig& s = c.spotify;
    if (Status st = ReadTexts(**spotify, {{"clientId", &s.client_id},
                                          {"refreshToken", &s.refresh_token},
                                          {"user", &s.user},
                                          {"email", &s.email},
                                          {"device", &s.device}});
        !st) {
      return Fail(Wrapf(st.error(), "spotify"));
    }
  }
  if (Status st = ReadPresets(ordered, &c.presets); !st) return Fail(st.error());
  if (Status st = ReadRecords(j, "activities", ActivityFromJson, &c.activities); !st) {
    return Fail(st.error());
  }
  Result<const Json*> places = ReadObject(j, "places");
  if (!places) return Fail(places.error());
  if (*places != nullptr) {
    // As with meta, a present object replaces the defaults; a null or absent places keeps them.
    c.places.clear();
    for (auto it = (*places)->begin(); it != (*places)->end(); ++it) {
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) return Fail(Error("places: want text values"));
      c.places[it.key()] = it.value().get<std::string>();
    }
  }
  if (Status st = ReadText(j, "reset_kept", &c.reset_kept); !st) return Fail(st.error());
  return c;
}

std::string Slug(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    // n is the number of bytes the code point used, or 0 when the bytes at i are not valid UTF-8.
    size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0) {
      // The byte is kept raw and moved past by one, so "a\xffb" still splits into "a-b".
      lower.push_back(text[i]);  // not UTF-8: a separator either way
      ++i;
      continue;
    }
    AppendLower(cp, &lower);
    i += n;
  }
  std::string out;
  // A separator sets pending only after the first copied character, which drops leading runs; a
  // pending flag left at the end is never flushed, which drops trailing runs. For example, "
  // --Movie  Night!! " gives "movie-night".
  bool pending = false;  // a separator run follows a copied character
  for (char ch : lower) {
    // The bytes of non-ASCII characters fall outside both ranges, so "Café Bar" gives "caf-bar".
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (pending) out.push_back('-');
      pending = false;
      out.push_back(ch);
    } else if (!out.empty()) {
      pending = true;
    }
  }
  return out;
}

std::string DefaultHubName() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even if it is cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "Home";
  std::string name(buf);
  if (name.empty() || name == "localhost") return "Home";
  return name;
}

}  // namespace tx::core
