#include "drivers/androidtv/apps.h"

#include <array>
#include <utility>

#include <re2/re2.h>

#include "base/strings.h"

namespace tx::androidtv {
namespace {

struct Label {
  std::string_view package, label;
};
constexpr std::array<Label, 22> kLabels{{
    {"com.google.android.tvlauncher", "Home"},
    {"com.google.android.apps.tv.launcherx", "Home"},
    {"com.google.android.tvrecommendations", "Home"},
    {"com.android.tv.settings", "Settings"},
    {"com.android.vending", "Play Store"},
    {"com.google.android.katniss", "Google Assistant"},
    {"com.google.android.youtube.tv", "YouTube"},
    {"com.google.android.youtube.tvkids", "YouTube Kids"},
    {"com.google.android.youtube.tvmusic", "YouTube Music"},
    {"com.netflix.ninja", "Netflix"},
    {"com.amazon.amazonvideo.livingroom", "Prime Video"},
    {"com.disney.disneyplus", "Disney+"},
    {"com.hbo.hbonow", "HBO Max (old app)"},
    {"com.wbd.stream", "Max"},
    {"com.plexapp.android", "Plex"},
    {"org.xbmc.kodi", "Kodi"},
    {"com.spotify.tv.android", "Spotify"},
    {"com.apple.atve.androidtv.appletv", "Apple TV"},
    {"com.google.android.videos", "Google TV"},
    {"com.android.systemui", "System"},
    {"com.droidlogic.tvinput", "HDMI input"},
    {"com.android.tv", "TV input"},
}};

// How an app's search address is made: `prefix` + the query, escaped for a
// query component or for a path segment.
enum class Escaping { kQuery, kPath };
struct Link {
  std::string_view package, prefix;
  Escaping escaping;
};
// The services' public web sites.
constexpr std::string_view kYouTube = "https://www.youtube.com/results?search_query=";
constexpr std::array<Link, 8> kLinks{{
    {"com.google.android.youtube.tv", kYouTube, Escaping::kQuery},
    {"com.google.android.youtube.tvkids", kYouTube, Escaping::kQuery},
    {"com.netflix.ninja", "https://www.netflix.com/search?q=", Escaping::kPath},
    {"com.spotify.tv.android", "spotify:search:", Escaping::kPath},
    {"com.amazon.amazonvideo.livingroom",
     "https://www.primevideo.com/search/ref=atv_sr_sug?phrase=", Escaping::kQuery},
    {"com.disney.disneyplus", "https://www.disneyplus.com/search?q=", Escaping::kQuery},
    {"com.wbd.stream", "https://play.max.com/search?q=", Escaping::kQuery},
    {"com.plexapp.android", "plex://search?query=", Escaping::kQuery},
}};

// The apps whose search address opens a title.
constexpr std::array<std::string_view, 1> kJumpers{"com.amazon.amazonvideo.livingroom"};

// Package-name parts that say nothing about the app.
bool Uninformative(std::string_view part) {
  return part == "android" || part == "tv" || part == "app" || part == "atv";
}

const RE2& PackagePattern() {
  static const RE2 re(R"(^[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)+$)");
  return re;
}
const RE2& TypedTextPattern() {
  static const RE2 re(R"(^[A-Za-z0-9 ._@\-]{1,100}$)");
  return re;
}
const RE2& ScreenPositionPattern() {
  static const RE2 re(R"(^\d{1,5},\d{1,5}$)");
  return re;
}
const RE2& ActivityPattern() {
  static const RE2 re(R"(([A-Za-z][\w]*(?:\.[\w]+)+)/[\w.$]+)");
  return re;
}
// Compiled at start-up, so a bad pattern shows at once and the first
// command pays nothing.
[[maybe_unused]] const bool kAppPatternsCompiled =
    PackagePattern().ok() && TypedTextPattern().ok() && ScreenPositionPattern().ok() &&
    ActivityPattern().ok();

}  // namespace

std::string AppLabel(std::string_view package) {
  for (const Label& l : kLabels) {
    if (l.package == package) return std::string(l.label);
  }
  std::string lower = AsciiLower(package);
  if (lower.contains("launcher")) return "Home";
  if (lower.contains("setting")) return "Settings";
  if (lower.contains("hdmi") || lower.contains("tvinput")) return "HDMI input";

  std::vector<std::string> parts = Split(package, ".");
  size_t i = parts.size() - 1;
  while (i > 0 && Uninformative(parts[i])) --i;
  std::string label = parts[i];
  if (!label.empty()) label[0] = AsciiUpper(label.substr(0, 1))[0];
  return label;
}

std::optional<std::string> SearchLink(std::string_view package, std::string_view query) {
  for (const Link& l : kLinks) {
    if (l.package != package) continue;
    std::string escaped = l.escaping == Escaping::kQuery ? QueryEscape(query) : PathEscape(query);
    return std::string(l.prefix) + escaped;
  }
  return std::nullopt;
}

bool JumpsToTitle(std::string_view package) {
  for (std::string_view p : kJumpers) {
    if (p == package) return true;
  }
  return false;
}

bool Started(std::string_view output) {
  std::string lower = AsciiLower(output);
  return !lower.contains("error") && !lower.contains("unable to resolve") &&
         !lower.contains("does not exist");
}

bool IsPackageName(std::string_view s) { return RE2::FullMatch(s, PackagePattern()); }
bool IsTypedText(std::string_view s) { return RE2::FullMatch(s, TypedTextPattern()); }
bool IsScreenPosition(std::string_view s) { return RE2::FullMatch(s, ScreenPositionPattern()); }

std::vector<std::string> ActivityPackages(std::string_view listing) {
  std::vector<std::string> out;
  re2::StringPiece rest(listing);
  std::string package;
  while (RE2::FindAndConsume(&rest, ActivityPattern(), &package)) out.push_back(package);
  return out;
}

}  // namespace tx::androidtv
