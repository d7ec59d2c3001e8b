// The music client's pure pieces. See parts.h.
#include "spotify/parts.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"

namespace tx::spotify {
namespace {

// Heap-allocated and never destroyed, so the returned reference stays valid for the whole run,
// even while other statics are being torn down.
const OrderedJson& Null() {
  static const OrderedJson* null = new OrderedJson();
  return *null;
}

// Leaked like Null(), so List() can hand back a reference to this shared empty array when the
// member is absent, without allocating per call.
const OrderedJson& EmptyList() {
  static const OrderedJson* list = new OrderedJson(OrderedJson::array());
  return *list;
}

// Case-insensitive, because both sides are lowercased first: Contains("The app Owner needs
// Premium", "owner") is true.
bool Contains(std::string_view text, std::string_view part) {
  return AsciiLower(text).find(AsciiLower(part)) != std::string::npos;
}

// The artists' names joined by ", ".
std::string Names(const OrderedJson& artists) {
  // Null entries are skipped, not joined as blanks, so [null, {"name":"A"}] gives "A" and not ",
  // A".
  std::vector<std::string> names;
  for (const OrderedJson& a : artists) {
    if (!a.is_null()) names.push_back(Text(a, "name"));
  }
  return Join(names, ", ");
}

// browse is computed before kind is moved from; after that line, the kind parameter would be empty
// and browse would always be false.
Item Make(const OrderedJson& obj, std::string kind, std::string sub, std::string image) {
  Item it;
  it.uri = Text(obj, "uri");
  it.name = Text(obj, "name");
  it.sub = std::move(sub);
  it.image = std::move(image);
  it.browse = kind == "album" || kind == "playlist";
  it.kind = std::move(kind);
  return it;
}

// Calls `add` with the first `limit` non-null entries of `list`.
template <typename F>
void Take(const OrderedJson& list, size_t limit, F add) {
  // Only non-null entries count toward limit, so with limit 4 and [null, A, B, C, D, E], the
  // entries A to D are taken.
  size_t taken = 0;
  for (const OrderedJson& entry : list) {
    if (taken == limit) break;
    if (entry.is_null()) continue;
    add(entry);
    taken++;
  }
}

// The largest size_t, used as the limit meaning no limit at all: taken can never reach it.
constexpr size_t kAll = std::numeric_limits<size_t>::max();

std::string Owner(const OrderedJson& playlist) {
  return Text(Member(playlist, "owner"), "display_name");
}

}  // namespace

// An object without the key gives the shared null instead of throwing, so every reader treats
// absent and null alike.
const OrderedJson& Member(const OrderedJson& obj, const char* key) {
  if (obj.is_null()) return Null();
  if (!obj.is_object()) return obj.at(key);  // throws the type error
  auto it = obj.find(key);
  return it == obj.end() ? Null() : *it;
}

// A non-string value makes get<std::string> throw nlohmann's type_error, which Decode turns into
// kOddAnswer.
std::string Text(const OrderedJson& obj, const char* key) {
  const OrderedJson& v = Member(obj, key);
  return v.is_null() ? std::string() : v.get<std::string>();
}

int64_t Int(const OrderedJson& obj, const char* key) {
  const OrderedJson& v = Member(obj, key);
  // Absent and null both read as 0. A string such as "5" is not an integer either, so it reaches
  // BadNumber below, not a type_error.
  if (v.is_null()) return 0;
  // A fraction or a number past 64 bits has no whole value to give.
  if (!v.is_number_integer() ||
      (v.is_number_unsigned() &&
       v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    // Examples: 1.5 and 1e300 are not integers, and 18446744073709551615 is unsigned above
    // INT64_MAX. 9223372036854775807 passes.
    throw BadNumber(fmt::format("{}: want a whole number, got {}", key, v.dump()));
  }
  return v.get<int64_t>();
}

// Absent or null reads false; any other non-bool makes get<bool> throw a type_error.
bool Bool(const OrderedJson& obj, const char* key) {
  const OrderedJson& v = Member(obj, key);
  return v.is_null() ? false : v.get<bool>();
}

// The result refers into obj or to the static empty list, so it is only valid while obj lives.
const OrderedJson& List(const OrderedJson& obj, const char* key) {
  const OrderedJson& v = Member(obj, key);
  if (v.is_null()) return EmptyList();
  if (!v.is_array()) return v.at(0);  // throws the type error
  return v;
}

// std::map iterates in key order, which is what puts the pairs in sorted order. The '&' is written
// only before the second and later pairs, so an empty map gives "".
std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

// The length is checked first, so a 31- or 33-character string fails without the digits being
// looked at.
bool ValidClientID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool ValidItemURI(std::string_view uri) {
  // Split must give exactly three parts: "spotify:track:ID:x" gives four and fails, and
  // "spotify:user:..." fails on its kind.
  static const std::set<std::string_view> kKinds = {"track",  "album",   "playlist",
                                                    "artist", "episode", "show"};
  std::vector<std::string> parts = Split(uri, ":");
  if (parts.size() != 3 || parts[0] != "spotify" || !kKinds.count(parts[1])) return false;
  const std::string& id = parts[2];
  if (id.size() < 10 || id.size() > 40) return false;
  for (char c : id) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

bool RedirectAllowed(std::string_view redirect) {
  for (char c : redirect) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  size_t colon = redirect.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = AsciiLower(redirect.substr(0, colon));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string_view rest = redirect.substr(colon + 1);
  if (!StartsWith(rest, "//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return host == "127.0.0.1";
}

std::string Challenge(std::string_view verifier) {
  // SHA-256 gives 32 bytes, which encode to 43 base64url characters without padding.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// Each 3 bytes become 4 characters: 48 bytes give 64 characters, and 16 bytes give 22.
Result<std::string> RandomString(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Fail(Error("no random bytes for the sign-in"));
  }
  return Base64UrlEncode(bytes);
}

std::string Friendly(int status, std::string_view reason, std::string_view message,
                     std::string_view dashboard) {
  // The order of the rules matters. "owner" is checked before "premium", so "The app Owner needs
  // Premium" gets the owner sentence, and PREMIUM_REQUIRED beats the 429 rule.
  if (status == 403 && Contains(message, "owner")) {
    return fmt::format(
        "Spotify needs Premium on the account that owns your Spotify developer app (the one you "
        "used at {}). Spotify says: {}",
        dashboard, message);
  }
  // The reason code matches under any status; the text match counts only with a 403.
  if (reason == "PREMIUM_REQUIRED" || (status == 403 && Contains(message, "premium"))) {
    return fmt::format(
        "Spotify says the account signed in here doesn't have Premium. If yours does, tap "
        "Disconnect, then Connect and pick your Premium account on Spotify's page (\"Not "
        "you?\"). Spotify says: {}",
        message);
  }
  if (reason == "NO_ACTIVE_DEVICE" || (status == 404 && Contains(message, "device"))) {
    return "Spotify isn't playing on anything right now. Start a song in the Spotify app (or on "
           "the receiver), then you can change it from here";
  }
  if (status == 429) return "Spotify is busy; wait a few seconds and try again";
  // This runs only after the owner and premium texts were ruled out; a 403 with another text, such
  // as "Forbidden", falls through to the generic line.
  if (status == 403 &&
      (message.empty() || Contains(message, "user") || Contains(message, "registered"))) {
    return "Spotify refused this account. In the Spotify developer dashboard, open your app > "
           "Settings > User Management and add the email of the Spotify account you signed in "
           "with (it needs Spotify Premium), then disconnect and connect again here";
  }
  if (!message.empty()) return fmt::format("Spotify: {}", message);
  return fmt::format("Spotify answered {}", status);
}

// A valid context wins. The uri then only becomes the start offset, and only if it is itself
// valid. An invalid context falls through to the uri alone.
Result<std::optional<OrderedJson>> PlayBody(std::string_view uri, std::string_view context) {
  if (!context.empty() && ValidItemURI(context)) {
    OrderedJson body = OrderedJson::object();
    body["context_uri"] = std::string(context);
    if (ValidItemURI(uri)) body["offset"] = OrderedJson{{"uri", std::string(uri)}};
    return body;
  }
  if (ValidItemURI(uri)) {
    // Only songs and episodes go in a "uris" list. Any other valid kind (album, playlist, artist,
    // show) is sent as a context to play.
    if (StartsWith(uri, "spotify:track:") || StartsWith(uri, "spotify:episode:")) {
      OrderedJson body = OrderedJson::object();
      body["uris"] = OrderedJson::array({std::string(uri)});
      return body;
    }
    return OrderedJson{{"context_uri", std::string(uri)}};
  }
  // Reached only when neither value is a valid item. Both empty means "resume" (nullopt); anything
  // else, like "spotify:track:short", is an error.
  if (!uri.empty() || !context.empty()) return Fail(Error("unknown Spotify item"));
  return std::nullopt;
}

std::optional<int64_t> SeekPosition(std::string_view action) {
  if (!StartsWith(action, "seek:")) return std::nullopt;
  std::string_view n = action.substr(5);
  // At most 15 digits, so ms stays below 10^15 and cannot overflow int64. "seek:9999999999999999"
  // (16 digits) is refused.
  if (n.empty() || n.size() > 15) return std::nullopt;  // beyond any song's length
  int64_t ms = 0;
  for (char c : n) {
    // Signs, exponents and other letters are refused ("-5", "+5", "1e3"); leading zeros are fine,
    // so "007" gives 7.
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  return ms;
}

std::string PickImage(const OrderedJson& images) {
  const OrderedJson* best = nullptr;
  // A null or absent width reads as 0 through Int; a non-integer width throws BadNumber.
  int64_t best_width = 0;
  for (const OrderedJson& image : images) {
    if (image.is_null()) continue;
    int64_t width = Int(image, "width");
    // The first non-null image is taken at once. It is replaced only by an image at least 120 wide
    // that is narrower than best, or by one that is 120 wide or more when best is narrower than
    // 120. Widths [64,120,200] pick 120; [64,32] keeps 64.
    if (best == nullptr || (width >= 120 && (best_width < 120 || width < best_width))) {
      best = &image;
      best_width = width;
    }
  }
  return best == nullptr ? "" : Text(*best, "url");
}

Item SongItem(const OrderedJson& song) {
  const OrderedJson& album = Member(song, "album");
  // The picture comes from the song's own album member; a song without one gets "".
  return Make(song, "track", Names(List(song, "artists")), PickImage(List(album, "images")));
}

std::vector<Item> SearchItems(const OrderedJson& answer) {
  std::vector<Item> items;
  // The order and the caps set the list's layout: 2 artists, every song, 4 albums, then 4
  // playlists.
  Take(List(Member(answer, "artists"), "items"), 2, [&](const OrderedJson& a) {
    items.push_back(Make(a, "artist", "Artist", PickImage(List(a, "images"))));
  });
  Take(List(Member(answer, "tracks"), "items"), kAll,
       [&](const OrderedJson& t) { items.push_back(SongItem(t)); });
  Take(List(Member(answer, "albums"), "items"), 4, [&](const OrderedJson& a) {
    items.push_back(
        Make(a, "album", "Album · " + Names(List(a, "artists")), PickImage(List(a, "images"))));
  });
  Take(List(Member(answer, "playlists"), "items"), 4, [&](const OrderedJson& p) {
    items.push_back(Make(p, "playlist", "Playlist · " + Owner(p), PickImage(List(p, "images"))));
  });
  return items;
}

std::vector<Item> PlaylistItems(const OrderedJson& answer) {
  std::vector<Item> items;
  Take(List(answer, "items"), kAll, [&](const OrderedJson& p) {
    items.push_back(Make(p, "playlist", Owner(p), PickImage(List(p, "images"))));
  });
  return items;
}

std::vector<Item> RecentItems(const OrderedJson& answer) {
  std::vector<Item> items;
  std::set<std::string> seen;
  // seen keeps the first play of each URI and drops the later repeats. Entries without a track are
  // skipped before this check.
  Take(List(answer, "items"), kAll, [&](const OrderedJson& entry) {
    const OrderedJson& track = Member(entry, "track");
    if (track.is_null()) return;
    Item it = SongItem(track);
    if (seen.insert(it.uri).second) items.push_back(std::move(it));
  });
  return items;
}

std::vector<Item> AlbumItems(const OrderedJson& album) {
  std::string image = PickImage(List(album, "images"));
  std::vector<Item> items;
  Take(List(Member(album, "tracks"), "items"), kAll, [&](const OrderedJson& song) {
    Item it = SongItem(song);
    // This replaces whatever SongItem picked from the song's own album member, so every row shows
    // the picture of the album being read.
    it.image = image;
    items.push_back(std::move(it));
  });
  return items;
}

std::vector<Item> PlaylistTracks(const OrderedJson& answer) {
  std::vector<Item> items;
  Take(List(answer, "items"), kAll, [&](const OrderedJson& entry) {
    // "item" is preferred and "track" is the fallback. Only URIs starting "spotify:track:" are
    // kept, which drops episodes and entries with no song (their URI reads "").
    const OrderedJson* song = &Member(entry, "item");
    if (song->is_null()) song = &Member(entry, "track");
    if (StartsWith(Text(*song, "uri"), "spotify:track:")) items.push_back(SongItem(*song));
  });
  return items;
}

NowPlaying ReadNow(const OrderedJson& answer) {
  NowPlaying now;
  now.playing = Bool(answer, "is_playing");
  now.progress = Int(answer, "progress_ms");
  now.device = Text(Member(answer, "device"), "name");
  now.context = Text(Member(answer, "context"), "uri");
  const OrderedJson& song = Member(answer, "item");
  // The track and its duration are set only when "item" has a URI, so a null or empty item leaves
  // both untouched.
  if (!Text(song, "uri").empty()) {
    now.track = SongItem(song);
    now.duration = Int(song, "duration_ms");
  }
  return now;
}

std::vector<Device> ReadDevices(const OrderedJson& answer) {
  std::vector<Device> devices;
  Take(List(answer, "devices"), kAll, [&](const OrderedJson& d) {
    devices.push_back(Device{.id = Text(d, "id"),
                             .name = Text(d, "name"),
                             .type = Text(d, "type"),
                             .active = Bool(d, "is_active")});
  });
  return devices;
}

OrderedJson AccountStatus::ToJson() const {
  // Keys appear in the order they are inserted (OrderedJson); the optional fields are left out
  // when they are empty.
  OrderedJson j = {{"clientId", client_id}, {"connected", connected}};
  if (!user.empty()) j["user"] = user;
  if (!email.empty()) j["email"] = email;
  if (!user_error.empty()) j["userError"] = user_error;
  if (!device.empty()) j["device"] = device;
  return j;
}

OrderedJson Item::ToJson() const {
  OrderedJson j = {{"uri", uri}, {"name", name}};
  if (!sub.empty()) j["sub"] = sub;
  if (!image.empty()) j["image"] = image;
  // kind, playable and browse are always written, even when false or empty, unlike sub and image.
  j["kind"] = kind;
  j["playable"] = playable;
  j["browse"] = browse;
  return j;
}

OrderedJson ItemsJson(const std::vector<Item>& items) {
  OrderedJson list = OrderedJson::array();
  for (const Item& it : items) list.push_back(it.ToJson());
  // The list is wrapped as {"items":[...]}, so even no items gives {"items":[]}.
  return OrderedJson{{"items", std::move(list)}};
}

OrderedJson NowPlaying::ToJson() const {
  OrderedJson j = {{"playing", playing}};
  if (track) j["track"] = track->ToJson();
  if (!device.empty()) j["device"] = device;
  // progress and duration are always present, so an empty answer still writes
  // {"playing":false,"progress":0,"duration":0}.
  j["progress"] = progress;
  j["duration"] = duration;
  if (!context.empty()) j["context"] = context;
  return j;
}

OrderedJson Device::ToJson() const {
  return OrderedJson{{"id", id}, {"name", name}, {"type", type}, {"active", active}};
}

}  // namespace tx::spotify
