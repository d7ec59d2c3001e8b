#include "drivers/androidtv/status.h"

#include <cstdint>
#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "drivers/androidtv/apps.h"
#include "base/numbers.h"

namespace tx::androidtv {
namespace {

// The largest uptime, position or update time read, in milliseconds: 100
// years. Larger ones are garbage, and keeping below it keeps the position
// arithmetic far from overflow.
constexpr int64_t kMaxMillis = 36525LL * 24 * 3600 * 1000;  // 36525 days
constexpr double kMaxSpeed = 1000;

const RE2& WindowPattern() {
  static const RE2 re(R"(\s([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)+)/([A-Za-z0-9_.$]+))");
  return re;
}
const RE2& StatePattern() {
  // Newer Android names the state around its number: "state=PAUSED(2)".
  static const RE2 re(R"(state=PlaybackState \{state=(?:[A-Z_]+\()?(\d+))");
  return re;
}
const RE2& PlaybackPositionPattern() {
  static const RE2 re(R"(position=(-?\d+))");
  return re;
}
const RE2& SpeedPattern() {
  static const RE2 re(R"(speed=(-?[\d.]+))");
  return re;
}
const RE2& UpdatedPattern() {
  static const RE2 re(R"(updated=(\d+))");
  return re;
}
// RE2 tries alternatives leftmost-first, so "ON_SUSPEND" is not read as
// "ON": the \b after "ON" fails on the "_".
const RE2& DisplayPowerPattern() {
  static const RE2 re(
      R"((?:Display Power: state=|mScreenState=|mState=)(ON|OFF|DOZE|DOZE_SUSPEND|ON_SUSPEND|VR)\b)");
  return re;
}
[[maybe_unused]] const bool kStatusPatternsCompiled =
    WindowPattern().ok() && StatePattern().ok() && PlaybackPositionPattern().ok() &&
    SpeedPattern().ok() && UpdatedPattern().ok() && DisplayPowerPattern().ok();

// One session of the media-session listing.
struct MediaSession {
  std::string pkg;
  std::string state;  // the playback state number as text
  std::string desc;
  bool active = false;
  int64_t pos = 0;      // milliseconds
  int64_t updated = 0;  // the TV's uptime in milliseconds when `pos` held
  double speed = 0;
  bool has_pos = false;
};

// The name of a playback state that a session may be chosen in, or "".
std::string_view StateName(std::string_view state) {
  if (state == "2") return "Paused";
  if (state == "3") return "Playing";
  if (state == "6") return "Buffering";
  return "";
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first blank-separated word of s, or "".
std::string_view FirstWord(std::string_view s) {
  s = TrimSpace(s);
  size_t end = 0;
  while (end < s.size() && !IsSpace(s[end])) ++end;
  return s.substr(0, end);
}

// Splits s at the first `sep`: the text before it, and the text after it or
// nullopt when `sep` does not occur.
std::pair<std::string_view, std::optional<std::string_view>> Cut(std::string_view s,
                                                                 std::string_view sep) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, at), s.substr(at + sep.size())};
}

// A number of seconds written "12345.67" as whole milliseconds (further
// digits cut off), or 0 when it does not read or is out of range.
int64_t UptimeMillis(std::string_view s) {
  auto [whole, fraction] = Cut(s, ".");
  std::string_view frac = fraction.value_or("");
  if (whole.empty() || !AllDigits(whole) || !AllDigits(frac)) return 0;
  std::optional<int64_t> secs = ParseIntIn(whole, 0, kMaxMillis / 1000);
  if (!secs) return 0;
  std::string millis(frac.substr(0, 3));
  millis.resize(3, '0');
  return *secs * 1000 + ParseIntIn(millis, 0, 999).value_or(0);
}

// A speed written as a decimal number, within range.
std::optional<double> ReadSpeed(std::string_view s) {
  std::optional<double> v = ParseFloat(s);
  if (!v || *v < -kMaxSpeed || *v > kMaxSpeed) return std::nullopt;
  return v;
}

// Fills the state fields of a session from its "state=PlaybackState" line.
void ReadPlaybackState(std::string_view line, MediaSession& s) {
  std::string group;
  if (RE2::PartialMatch(line, StatePattern(), &group)) s.state = group;
  if (RE2::PartialMatch(line, PlaybackPositionPattern(), &group)) {
    if (auto v = ParseIntIn(group, -kMaxMillis, kMaxMillis)) {
      s.pos = *v;
      s.has_pos = *v >= 0;
    }
  }
  if (RE2::PartialMatch(line, SpeedPattern(), &group)) {
    if (auto v = ReadSpeed(group)) s.speed = *v;
  }
  if (RE2::PartialMatch(line, UpdatedPattern(), &group)) {
    if (auto v = ParseIntIn(group, 0, kMaxMillis)) s.updated = *v;
  }
}

std::vector<MediaSession> ReadSessions(std::string_view listing) {
  std::vector<MediaSession> sessions;
  for (const std::string& raw : Split(listing, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("package=")) {
      sessions.push_back(MediaSession{.pkg = std::string(line.substr(8))});
      continue;
    }
    if (sessions.empty()) continue;
    MediaSession& s = sessions.back();
    if (line.starts_with("active=")) {
      s.active = line.substr(7) == "true";
    } else if (line.starts_with("state=PlaybackState")) {
      ReadPlaybackState(line, s);
    } else if (auto [before, desc] = Cut(line, "description="); desc) {
      s.desc = std::string(*desc);
    }
  }
  return sessions;
}

// The session to show, or null. See ParseProbe.
const MediaSession* ChooseSession(const std::vector<MediaSession>& sessions,
                                  const std::optional<std::string>& app) {
  auto in_front = [&](const MediaSession& s) { return app && s.pkg == *app; };
  const MediaSession* pick = nullptr;
  for (const MediaSession& s : sessions) {
    if (!s.active || StateName(s.state).empty()) continue;
    if (pick == nullptr || (in_front(s) && !in_front(*pick)) ||
        (s.state == "3" && pick->state != "3" && !in_front(*pick))) {
      pick = &s;
    }
  }
  return pick;
}

void ReadWindows(std::string_view part, Probe& probe) {
  std::string package, cls;
  bool found = false;
  for (const std::string& line : Split(part, "\n")) {
    std::string p, c;
    if (!RE2::PartialMatch(line, WindowPattern(), &p, &c)) continue;
    if (!found || line.contains("mCurrentFocus")) {
      package = std::move(p);
      cls = std::move(c);
      found = true;
    }
  }
  if (!found) return;
  size_t dot = cls.rfind('.');
  probe.activity = dot == std::string::npos ? cls : cls.substr(dot + 1);
  probe.app_label = AppLabel(package);
  probe.app = std::move(package);
}

void ReadMedia(std::string_view rest, Probe& probe) {
  auto [listing, up] = Cut(rest, "@@UP");
  int64_t uptime = UptimeMillis(FirstWord(up.value_or("")));
  std::vector<MediaSession> sessions = ReadSessions(listing);
  const MediaSession* s = ChooseSession(sessions, probe.app);
  if (s == nullptr) return;

  probe.play_state = std::string(StateName(s->state));
  probe.play_app = AppLabel(s->pkg);
  std::vector<std::string> parts;
  for (const std::string& part : Split(s->desc, ", ")) {
    std::string_view p = TrimSpace(part);
    if (!p.empty() && p != "null") parts.emplace_back(p);
  }
  if (!parts.empty()) probe.title = parts[0];
  if (parts.size() > 1) probe.subtitle = Join({parts.begin() + 1, parts.end()}, ", ");

  if (!s->has_pos) return;
  bool playing = s->state == "3";
  int64_t pos = s->pos;
  if (playing && uptime > 0 && s->updated > 0 && s->updated < uptime) {
    pos += static_cast<int64_t>(std::trunc(static_cast<double>(uptime - s->updated) * s->speed));
  }
  probe.position = static_cast<double>(pos) / 1000;
  probe.rate = playing ? s->speed : 0;
}

}  // namespace

bool DisplayOn(std::string_view text) {
  re2::StringPiece rest(text);
  std::string state;
  while (RE2::FindAndConsume(&rest, DisplayPowerPattern(), &state)) {
    if (state == "ON" || state == "VR") return true;
  }
  return false;
}

Probe ParseProbe(std::string_view output) {
  Probe probe;
  auto [power, rest] = Cut(output, "@@WIN");
  if (auto [before, after] = Cut(power, "mWakefulness="); after) {
    std::string_view word = FirstWord(*after);
    probe.awake = word == "Awake" || word == "Dreaming";
  }
  probe.awake = probe.awake || DisplayOn(power);
  if (!rest) return probe;
  auto [windows, media] = Cut(*rest, "@@MEDIA");
  ReadWindows(windows, probe);
  if (media) ReadMedia(*media, probe);
  return probe;
}

}  // namespace tx::androidtv
