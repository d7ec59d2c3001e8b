/*
 * Serves the device routes: each handler reads and checks a request, then calls the hub or the
 * settings store, and writes one JSON answer. All checks on a body run before any change is made,
 * so a refused request changes nothing. A save that fails after the change was made is still
 * answered as an error, but the change stays in memory. Preset values are stored as the exact JSON
 * text the client sent: PresetValueTexts uses Scanner to find each value's span in the raw body,
 * and PutPresets stores that span instead of re-encoding it. InstallDeviceHandlers wraps one
 * shared DeviceHandlers in closures and puts them in the server's route table.
 */
#include "api/devices.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "api/fields.h"
#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/model.h"
#include "netutil/mac.h"

namespace tx::api {

namespace {

// Answered when a non-blank "mac" cannot be normalized; a blank one is allowed and clears the
// address.
constexpr std::string_view kBadMAC =
    "that doesn't look like a MAC address (six pairs like 3C:5A:B4:12:34:56)";
// Also answered for an empty body or "{}", because the command's action is then empty.
constexpr std::string_view kActionMissing = "action missing";
// The number in this text has to match kMaxPresets in the header; it is not filled in from the
// constant.
constexpr std::string_view kTooManyPresets = "that's a lot of presets: 30 at most";
// The 40 here has to match kMaxPresetName. The same text covers blank names, names that are too
// long and names with control characters.
constexpr std::string_view kPresetName = "give each preset a name (40 letters at most)";

// ---- A scanner over JSON text that is known to be valid, for the spans of
// values that must be kept exactly as they were sent.

class Scanner {
 public:
  // Holds only a view, so the text must outlive the scanner. Every position is a byte offset into
  // the whole text, and Slice depends on that.
  explicit Scanner(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // the decoder skips a byte order mark too
  }

  // Skips only the four whitespace bytes that JSON allows.
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Does not skip whitespace first; callers call SkipSpace or Eat before it when spacing may come
  // first.
  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Eat(char c) {
    SkipSpace();
    if (!At(c)) return false;
    ++pos_;
    return true;
  }
  size_t pos() const { return pos_; }
  // Gives the raw bytes from `from` up to the current position. Called right after SkipValue, it
  // is the value's exact text.
  std::string_view Slice(size_t from) const { return s_.substr(from, pos_ - from); }

  // Reads a string token and returns its decoded text.
  std::optional<std::string> String() {
    SkipSpace();
    size_t from = pos_;
    if (!SkipString()) return std::nullopt;
    Result<Json> v = json::Parse(Slice(from));
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }

  // Skips one whole value; false when the text is not what JSON allows.
  bool SkipValue() {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') return SkipString();
    // A single counter covers both bracket kinds without pairing them. This is enough only because
    // the text is known to be valid JSON.
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        // Strings are skipped whole, so brackets inside them, such as the "]}" in {"a":"]}"}, do
        // not change the depth.
        if (d == '"') {
          if (!SkipString()) return false;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          // Stops when the depth goes back to zero, with the position just past the closing
          // bracket.
          if (--depth == 0) return true;
        }
      }
      // The text ended inside the container.
      return false;
    }
    // A number or a literal runs to the next delimiter.
    size_t from = pos_;
    // For example, true, -3 or 1e2 each run up to the next comma, closing bracket or whitespace
    // byte.
    while (pos_ < s_.size() && std::string_view(",}] \t\r\n").find(s_[pos_]) == std::string::npos) {
      ++pos_;
    }
    // An empty run means no value starts here, for example at a stray ':' or ','.
    return pos_ > from;
  }

  // Walks the members of the object that starts here, calling
  // `member(key)` with the position at the start of each value; `member`
  // must consume the value. False when the text is not an object.
  template <typename F>
  bool Members(F member) {
    if (!Eat('{')) return false;
    // An empty object ends the walk with no call to `member`.
    if (Eat('}')) return true;
    while (true) {
      std::optional<std::string> key = String();
      if (!key || !Eat(':')) return false;
      // Leaves the position on the value's first byte, so the callback can record pos() as the
      // start of the value's text.
      SkipSpace();
      // The callback must leave the position just past the value; the next step expects a comma or
      // a closing brace there.
      if (!member(*key)) return false;
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

 private:
  bool SkipString() {
    if (!At('"')) return false;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view s_;
  // Starts at 0, or at 3 after a byte order mark.
  size_t pos_ = 0;
};

// The "power" capability's key that offers switching on by Wake-on-LAN.
Json WakeKey(bool known) { return Json{{"wake", known}}; }

// The GET and PUT preset answers both use this, so they always have the same shape and order.
OrderedJson PresetList(const std::vector<core::Preset>& presets) {
  OrderedJson list = OrderedJson::array();
  for (const core::Preset& p : presets) list.push_back(core::ToJson(p));
  return list;
}

// Holds no lock and nothing that changes after construction, so any number of requests can run
// these methods at once. server_ is not owned: the server must outlive the installed routes.
class DeviceHandlers {
 public:
  DeviceHandlers(Server* server, netutil::HostFacts facts)
      : server_(server), facts_(std::move(facts)) {}

  void Devices(Request&, Response& res, const Caller&) {
    core::Hub& hub = *server_->hub;
    // Marks that a client is looking. Without this call the poll loop's ticks poll nothing, as the
    // listing test shows.
    hub.Watching();
    // {"devices": [...], "network": {...}, "remote": {...}}, the records
    // as the hub keeps them written.
    std::string out = "{\"devices\":" + hub.DevicesJSON();
    // The device list is spliced in as the hub keeps it as text. Only the network and the remote
    // layout are written here, and the order is always devices, network, remote.
    out += ",\"network\":" + json::Write(core::ToJson(hub.Network()));
    // The remote layout is read from the stored settings, not from the hub.
    out += ",\"remote\":" + json::Write(core::ToJson(server_->store->Get().remote));
    out += '}';
    WriteJSONText(res, 200, std::move(out));
  }

  void AddDevice(Request& req, Response& res, const Caller&) {
    // A body that is not valid JSON or not an object is refused with a "bad request body: "
    // message.
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());
    // A port that is no whole number, or out of range, is answered with
    // what to enter; the hub checks the range again for every caller.
    std::optional<int> port;
    // IntField fails on text or a fraction, such as "80" or 80.5. An absent or null port stays
    // nullopt. For example -1, 65536 and 1e12 all get kBadPort, while 0 and 65535 pass.
    if (!IntField(*body, "port", &port) || (port && (*port < 0 || *port > 65535))) {
      return Fail(res, 400, core::kBadPort);
    }
    // Type errors, such as a numeric name, are wrapped by BodyError so that the message starts
    // with "bad request body: ".
    Result<core::DeviceConfig> sent = core::DeviceConfigFromJson(*body);
    if (!sent) return Fail(res, 400, BodyError(sent.error()).message());
    // Refuses control characters such as NUL, ESC or DEL in the name; letters beyond ASCII, such
    // as é, pass.
    if (Status plain = PlainName(sent->name, "name"); !plain) {
      return Fail(res, 400, plain.error().message());
    }

    // A fresh config drops anything else that was sent, such as an "id": the hub picks the ID (for
    // example "fake-tv-local").
    core::DeviceConfig config;
    config.driver = sent->driver;
    config.host = sent->host;
    config.port = sent->port;
    config.name = sent->name;
    // Only the device's web login is taken from the app; every other extra
    // value is the driver's to make.
    for (const char* key : {"user", "password"}) {
      auto it = sent->extra.find(key);
      if (it == sent->extra.end()) continue;
      // For example, user "  bob " is stored as "bob"; password "  " trims to nothing and is not
      // stored; "token" and "mac" are never looked at.
      std::string value(TrimSpace(it->second));
      if (!value.empty()) config.extra[key] = std::move(value);
    }
    // The hub checks the driver and host. Sending the same driver and host again answers the
    // existing ID and stores nothing new.
    Result<core::DeviceConfig> stored = server_->hub->AddDevice(std::move(config));
    // Unknown driver kinds, bad hosts and failed saves all reach the client here as 400.
    if (!stored) return Fail(res, 400, stored.error().message());
    OrderedJson out;
    out["id"] = stored->id;
    out["ok"] = true;
    WriteJSON(res, 200, out);
  }

  void PatchDevice(Request& req, Response& res, const Caller&) {
    // The ID is used as given; an unknown ID only shows up when the hub is called.
    const std::string id = req.Param("id");
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());

    // Every field is read and checked before anything changes, so a refused
    // request leaves the device as it was.
    std::optional<std::string> host, mac;
    // Fields that are absent or null stay unset in `meta`, and unset fields are left unchanged.
    core::MetaChange meta;
    Status st = TextField(*body, "name", &meta.name);
    if (st) st = TextField(*body, "room", &meta.room);
    if (st) st = BoolField(*body, "hidden", &meta.hidden);
    if (st) st = TextField(*body, "host", &host);
    if (st) st = TextListField(*body, "hiddenApps", &meta.hidden_apps);
    if (st) st = TextField(*body, "mac", &mac);
    // The name checks run after every field has been read, so a type error anywhere in the body is
    // reported before a bad name.
    if (st) st = PlainName(meta.name, "name");
    if (st) st = PlainName(meta.room, "room");
    if (!st) return Fail(res, 400, st.error().message());
    std::string normal_mac;
    if (mac) {
      // NormalizeMAC returns empty for text it cannot read. For example "3C5AB4123456" and
      // "3c-5a-b4-12-34-56" both become "3c:5a:b4:12:34:56", while "not a mac" is refused.
      normal_mac = netutil::NormalizeMAC(*mac);
      if (normal_mac.empty() && !TrimSpace(*mac).empty()) return Fail(res, 400, kBadMAC);
    }

    core::Hub& hub = *server_->hub;
    Status saved;  // the first failed save; the rest of the change still goes on
    if (host) {
      // The host goes first, and a failure here returns before the MAC or meta change is made. For
      // an unknown ID this gives 400, not 404.
      if (Status moved = hub.SetHost(id, *host); !moved) {
        return Fail(res, 400, moved.error().message());
      }
    }
    if (mac) {
      // For an unknown ID the MAC step is skipped quietly, and SetMeta then gives the 404.
      if (std::optional<core::Device> d = hub.Device(id)) {
        // The address belongs to the stored device that owns the record (a
        // receiver's zone names its receiver as parent).
        const std::string owner = d->parent.empty() ? d->id : d->parent;
        // The address is saved on the owning device, while the wake flag below goes on the patched
        // record itself; for a zone, that is the zone.
        saved = hub.SetExtra(owner, "mac", normal_mac);
        // An empty MAC sets wake to false rather than removing the key.
        hub.SetCap(id, "power", WakeKey(!normal_mac.empty()));
      }
    }
    // The meta change is applied even if the MAC save failed.
    Status changed = hub.SetMeta(id, meta);
    // Only a missing device gets 404; every other failure gets 400 further down.
    if (!changed && changed.error().Is(core::ErrNoSuchDevice())) {
      return Fail(res, 404, changed.error().message());
    }
    // Keeps the first failure: a failed MAC save wins over the meta result.
    if (saved) saved = changed;
    if (!saved) return Fail(res, 400, saved.error().message());
    WriteJSON(res, 200, Json{{"ok", true}});
  }

  void DeleteDevice(Request& req, Response& res, const Caller&) {
    // A second delete of the same ID finds no device and gets 404.
    if (Status st = server_->hub->RemoveDevice(req.Param("id")); !st) {
      // The device is gone either way; a failed save is told as the add
      // tells it.
      return Fail(res, st.error().Is(core::ErrNoSuchDevice()) ? 404 : 400, st.error().message());
    }
    WriteJSON(res, 200, Json{{"ok", true}});
  }

  void DeviceDebug(Request& req, Response& res, const Caller&) {
    // An unknown ID gets 404 with the hub's message.
    Result<std::string> text = server_->hub->Debug(req.Param("id"));
    if (!text) return Fail(res, 404, text.error().message());
    // The server's version line and a blank line come before the hub's dump.
    WriteJSON(res, 200, Json{{"text", "Tarnix hub " + server_->version + "\n\n" + *text}});
  }

  void Command(Request& req, Response& res, const Caller&) {
    const std::string id = req.Param("id");
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());
    // An empty body gets here as an object without an action and is refused just below.
    Result<core::Command> cmd = core::CommandFromJson(*body);
    if (!cmd) return Fail(res, 400, BodyError(cmd.error()).message());
    // The capability always comes from the path; any "cap" in the body is overwritten.
    cmd->cap = req.Param("cap");  // passed as written; drivers refuse what they lack
    // This check comes after the body is read, so an action of the wrong type still gets a body
    // error first. An empty action never reaches the driver.
    if (cmd->action.empty()) return Fail(res, 400, kActionMissing);

    core::Hub& hub = *server_->hub;
    if (Status st = hub.Command(id, *cmd); !st) {
      // Is() also matches a wrapped refusal, so "volume: this device doesn't support that" gets
      // 400. Any other failure, including a detached or unknown device, gets 502.
      int status = st.error().Is(core::ErrUnsupported()) ? 400 : 502;
      return Fail(res, status, st.error().message());
    }
    // The record's kept text: the answer copies no record and writes no
    // JSON for it.
    std::shared_ptr<const std::string> d = hub.DeviceJSON(id);
    std::string out = "{\"device\":";
    // The record can be gone by the time it is read back; the answer then holds null.
    out += d ? std::string_view(*d) : std::string_view("null");
    out += ",\"ok\":true}";
    WriteJSONText(res, 200, std::move(out));
  }

  void Discover(Request& req, Response& res, const Caller&) {
    core::Hub& hub = *server_->hub;
    // The search stops when the request is cancelled and answers what it found up to then. It uses
    // the hub's clock, so tests can move its time limit forward.
    std::vector<core::Found> found = hub.Discover(Context(req.stop, &hub.clock()));
    OrderedJson list = OrderedJson::array();
    for (const core::Found& f : found) list.push_back(core::ToJson(f));
    OrderedJson out;
    out["found"] = std::move(list);
    out["subnets"] = netutil::LocalSubnets(facts_);
    WriteJSON(res, 200, out);
  }

  void Drivers(Request&, Response& res, const Caller&) {
    std::vector<std::shared_ptr<core::Driver>> drivers = core::Drivers();
    // The developer-mode Android TV entry comes last in the app's list.
    std::stable_partition(drivers.begin(), drivers.end(),
                          [](const auto& d) { return d->Kind() != "androidtv"; });
    Json list = Json::array();
    for (const auto& d : drivers) {
      list.push_back(Json{{"kind", d->Kind()}, {"label", d->Label()}, {"port", d->DefaultPort()}});
    }
    WriteJSON(res, 200, Json{{"drivers", std::move(list)}});
  }

  void PutRemote(Request& req, Response& res, const Caller&) {
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());
    std::optional<std::string> audio, video;
    // Both fields are read before anything is stored, so a wrong type leaves the old layout.
    Status st = TextField(*body, "audio", &audio);
    if (st) st = TextField(*body, "video", &video);
    if (!st) return Fail(res, 400, st.error().message());
    // An absent field becomes empty, so each PUT replaces the whole layout: {"video":"tv"} also
    // clears audio.
    core::RemoteLayout layout{.audio = audio.value_or(""), .video = video.value_or("")};
    Status saved = server_->store->Update([&](core::Config& c) { c.remote = layout; });
    // The layout holds in memory either way, so the apps hear of it.
    server_->hub->Emit("remote", core::ToJson(layout));
    // The save error is answered only after the layout has been set in memory and sent out.
    if (!saved) return Fail(res, 400, saved.error().message());
    WriteJSON(res, 200, Json{{"ok", true}});
  }

  void GetPresets(Request& req, Response& res, const Caller&) {
    // Works on a copy of the settings, taken once for the lookup.
    core::Config cfg = server_->store->Get();
    auto it = cfg.presets.find(req.Param("id"));
    OrderedJson out;
    // An ID with no entry, even one that names no device, gets an empty list and 200.
    out["presets"] = PresetList(it == cfg.presets.end() ? std::vector<core::Preset>{} : it->second);
    WriteJSON(res, 200, out);
  }

  void PutPresets(Request& req, Response& res, const Caller&) {
    const std::string id = req.Param("id");
    Result<Json> body = ReadObject(req);
    if (!body) return Fail(res, 400, body.error().message());
    // A body without "presets" gives zero presets, and the device's entry is then erased.
    const Json* sent = FieldValue(*body, "presets");
    if (sent != nullptr && !sent->is_array()) {
      return Fail(res, 400,
                  fmt::format("bad request body: cannot read {} into the list field \"presets\"",
                              sent->type_name()));
    }
    // A null "presets" is not refused above; how many entries it counts depends on the library's
    // size() for null.
    const size_t count = sent == nullptr ? 0 : sent->size();
    std::vector<std::optional<std::string>> texts =
        PresetValueTexts(req.body).value_or(std::vector<std::optional<std::string>>{});
    std::vector<core::Preset> presets;
    for (size_t i = 0; i < count; ++i) {
      const Json& item = (*sent)[i];
      // A null entry passes this loop with an empty name and is refused by the name check.
      if (!item.is_null() && !item.is_object()) {
        return Fail(
            res, 400,
            fmt::format("bad request body: cannot read {} into a preset", item.type_name()));
      }
      std::optional<std::string> name;
      if (Status st = TextField(item, "name", &name); !st) {
        return Fail(res, 400, st.error().message());
      }
      // The values are only a placeholder here; the sent text replaces it after the checks.
      presets.push_back(core::Preset{.name = name.value_or(""), .values = Json()});
    }
    // The count is checked after every entry's type, so a list of 31 that also holds a wrong-typed
    // entry gets the body error.
    if (presets.size() > kMaxPresets) return Fail(res, 400, kTooManyPresets);

    std::set<std::string> seen;
    for (size_t i = 0; i < presets.size(); ++i) {
      core::Preset& p = presets[i];
      p.name = std::string(TrimSpace(p.name));
      // CharCount counts characters, not bytes: 40 two-byte "é" (80 bytes) pass, and 41 characters
      // do not.
      if (p.name.empty() || CharCount(p.name) > kMaxPresetName || HasControlChar(p.name)) {
        return Fail(res, 400, kPresetName);
      }
      // Names are compared after trimming and ASCII lowercasing, so "Movie" and "movie  " clash.
      if (!seen.insert(AsciiLower(p.name)).second) {
        return Fail(res, 400, "two presets are called " + p.name);
      }
      // texts[i] is the raw text of the i-th list entry, or nullopt when that entry has no
      // "values".
      const std::optional<std::string>* text = i < texts.size() ? &texts[i] : nullptr;
      // The byte limit counts the raw text: a string of 4094 x's with its quotes is exactly 4096
      // bytes and passes, while 4095 x's make 4097 and fail. By the tests, 16 nested lists pass
      // and 17 do not.
      if (text == nullptr || !text->has_value() || (*text)->size() > kMaxPresetValues ||
          json::Depth(**text) > core::kMaxValueDepth || !json::Parse(**text)) {
        // The checks run preset by preset, so the first bad preset decides the answer. A first
        // preset without values is reported before a second one's empty name.
        return Fail(res, 400, "preset " + p.name + " isn't valid");
      }
      // The text is kept exactly as sent, so 1.50 and 1e2 are neither rewritten nor reformatted.
      p.values = json::Raw(**text);
    }

    Status saved = server_->store->Update([&](core::Config& c) {
      if (presets.empty()) {
        c.presets.erase(id);
      } else {
        // The whole list is replaced; it is never merged with the old one.
        c.presets[id] = presets;
      }
    });
    if (!saved) return Fail(res, 400, saved.error().message());
    OrderedJson out;
    // The answer is built from the list that was checked, and a later GET returns the same text.
    out["presets"] = PresetList(presets);
    WriteJSON(res, 200, out);
  }

 private:
  Server* const server_;
  // Copied when the routes are installed, so later changes to the caller's facts are not seen.
  const netutil::HostFacts facts_;
};

}  // namespace

std::optional<std::vector<std::optional<std::string>>> PresetValueTexts(std::string_view body) {
  // Stays nullopt until a "presets" member that is a list is found.
  std::optional<std::vector<std::optional<std::string>>> result;
  Scanner s(body);
  s.SkipSpace();
  // Only an object can hold "presets"; a top-level list gives nullopt.
  if (!s.At('{')) return std::nullopt;
  // Every "presets" member replaces the result, so when the key repeats the last one counts.
  bool ok = s.Members([&](const std::string& key) {
    if (key != "presets") return s.SkipValue();
    // A null or non-list "presets" undoes any earlier list, as the decoded value would.
    if (!s.At('[')) {
      result.reset();  // null, or not a list
      return s.SkipValue();
    }
    std::vector<std::optional<std::string>> texts;
    // Cannot fail, because At('[') was just checked.
    s.Eat('[');
    if (!s.Eat(']')) {
      while (true) {
        std::optional<std::string> text;
        s.SkipSpace();
        if (s.At('{')) {
          // Every member is skipped. Only the "values" text is kept, and a later "values" in the
          // same entry replaces an earlier one.
          bool fine = s.Members([&](const std::string& k) {
            size_t from = s.pos();
            if (!s.SkipValue()) return false;
            if (k == "values") text = std::string(s.Slice(from));
            return true;
          });
          if (!fine) return false;
        } else if (!s.SkipValue()) {
          return false;
        }
        texts.push_back(std::move(text));
        if (s.Eat(',')) continue;
        if (!s.Eat(']')) return false;
        break;
      }
    }
    result = std::move(texts);
    return true;
  });
  // Text the scanner cannot follow gives nullopt. The scanner stops at the first object's closing
  // brace and never looks at what comes after it.
  if (!ok) return std::nullopt;
  return result;
}

void InstallDeviceHandlers(Server& server, const netutil::HostFacts& facts) {
  // One instance is shared by all the closures and lives as long as any of them.
  auto h = std::make_shared<DeviceHandlers>(&server, facts);
  using Method = void (DeviceHandlers::*)(Request&, Response&, const Caller&);
  // Each closure holds the shared pointer and one member pointer, and calls that method on the
  // shared instance.
  auto bind = [h](Method m) {
    return [h, m](Request& req, Response& res, const Caller& c) { ((*h).*m)(req, res, c); };
  };
  // Only these slots are set; the server's other slots are left as they were.
  RouteHandlers& r = server.handlers;
  r.devices = bind(&DeviceHandlers::Devices);
  r.add_device = bind(&DeviceHandlers::AddDevice);
  r.patch_device = bind(&DeviceHandlers::PatchDevice);
  r.delete_device = bind(&DeviceHandlers::DeleteDevice);
  r.device_debug = bind(&DeviceHandlers::DeviceDebug);
  r.command = bind(&DeviceHandlers::Command);
  r.discover = bind(&DeviceHandlers::Discover);
  r.drivers = bind(&DeviceHandlers::Drivers);
  r.put_remote = bind(&DeviceHandlers::PutRemote);
  r.get_presets = bind(&DeviceHandlers::GetPresets);
  r.put_presets = bind(&DeviceHandlers::PutPresets);
}

}  // namespace tx::api
