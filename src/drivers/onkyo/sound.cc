// Speakers and tone: the messages and commands (see sound.h), and the
// receiver's speaker and tone commands (see receiver.h).
#include "drivers/onkyo/sound.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/strings.h"
#include "core/caps.h"
#include "drivers/onkyo/receiver.h"

namespace tx::onkyo {
namespace {

// The refusal texts are compared word for word in sound_test.cc, which keeps its own copies, so a
// change here needs the same change there.
constexpr char kCantMute[] = "this receiver can't turn single speakers off from the app";
constexpr char kCantLevel[] = "this receiver doesn't allow changing that speaker from the app";
constexpr char kCantReset[] = "this receiver doesn't allow changing speaker levels from the app";
constexpr char kWhichSetting[] = "which setting?";

// Indexes 7 and 12 are "sw" and "sw2" in Channels(); they get a floor of -30 half-decibel steps
// (-15 dB) instead of -24.
bool IsSub(int index) { return index == 7 || index == 12; }

// A signed amount: "+" or "-" and `digits` hexadecimal digits.
std::optional<int> ReadSigned(std::string_view text, size_t digits) {
  // The length must be exactly the sign plus `digits`, so with 2 digits "+0A" passes while "+0"
  // and "+00A" fail; the hexadecimal read also takes lowercase, as in "+0a".
  if (text.size() != digits + 1 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  std::optional<uint16_t> v = ParseInt<uint16_t>(text.substr(1), 16);
  if (!v) return std::nullopt;
  return text[0] == '-' ? -int{*v} : int{*v};
}

std::string WriteSigned(int v, int digits) {
  // The magnitude is zero-padded uppercase hexadecimal: WriteSigned(-24, 2) is "-18" and
  // WriteSigned(10, 1) is "+A".
  return fmt::format("{}{:0{}X}", v < 0 ? '-' : '+', std::abs(v), digits);
}

// "CTL" and "SWL" also send "00" for 0.
std::optional<int> ReadShort(std::string_view text) {
  // Besides ReadLevel's "000", the two-character "00" also reads as 0, so "CTL00" sets the level
  // to 0 instead of being dropped.
  if (text == "00") return 0;
  return ReadLevel(text);
}

// A finite decimal number with an optional fraction and sign.
std::optional<double> ReadDecimal(std::string_view s) {
  // Only a leading "+" is stripped so "+1.5" reads; the tests show ParseFloat refusing "nan",
  // "inf", "1e300" and the empty string.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return ParseFloat(s);
}

// "bass" from the first "B", "treble" from the first "T", each followed by a
// tone text.
Json ParseBT(std::string_view payload) {
  Json out = Json::object();
  // Each letter is found on its own at its first place and the two characters after it are read:
  // "B+4T-2" gives bass 4 and treble -2, while "B" alone is too short and sets nothing.
  for (auto [letter, key] : {std::pair{'B', "bass"}, std::pair{'T', "treble"}}) {
    size_t at = payload.find(letter);
    if (at == std::string_view::npos || payload.size() < at + 3) continue;
    if (std::optional<int> v = ReadTone(payload.substr(at + 1, 2))) out[key] = *v;
  }
  return out;
}

}  // namespace

const std::array<Channel, kChannels>& Channels() {
  // Index i is the three characters at 3*i of "TCL" and the two at 2*i of "CMT"; min_db is
  // published as "min" while "max" is fixed at 12.
  static const std::array<Channel, kChannels> kTable = {{
      {"fl", "Front left", -12},
      {"fr", "Front right", -12},
      {"c", "Center", -12},
      {"sl", "Surround left", -12},
      {"sr", "Surround right", -12},
      {"sbl", "Surround back left", -12},
      {"sbr", "Surround back right", -12},
      {"sw", "Subwoofer", -15},
      {"h1l", "Height left", -12},
      {"h1r", "Height right", -12},
      {"h2l", "Height 2 left", -12},
      {"h2r", "Height 2 right", -12},
      {"sw2", "Subwoofer 2", -15},
  }};
  return kTable;
}

int ChannelIndex(std::string_view id) {
  for (int i = 0; i < kChannels; ++i) {
    if (Channels()[i].id == id) return i;
  }
  return -1;
}

std::optional<int> ReadLevel(std::string_view text) {
  // "000" needs its own case because ReadSigned requires a sign; LevelText writes 0 back as "000",
  // so reading and writing round-trip.
  if (text == "000") return 0;
  return ReadSigned(text, 2);
}

std::string LevelText(int steps) { return steps == 0 ? "000" : WriteSigned(steps, 2); }

std::optional<int> ReadTone(std::string_view text) {
  if (text == "00") return 0;
  return ReadSigned(text, 1);
}

std::string ToneText(int steps) { return steps == 0 ? "00" : WriteSigned(steps, 1); }

bool ApplySpeakerMessage(SpeakerState& s, std::string_view code, std::string_view p) {
  if (code == "SPA" || code == "SPB") {
    (code == "SPA" ? s.spa : s.spb) = std::string(p);
  } else if (code == "SPI") {
    // Seven flag characters are needed; a shorter payload leaves even have_spi untouched.
    if (p.size() < 7) return true;
    s.have_spi = true;
    auto on = [&](size_t pos) { return p[pos] != '0'; };
    // The layout is rebuilt from scratch with the front pair always present. Character 0 covers
    // both subwoofers (any nonzero gives "sw", only "2" also gives "sw2") and character 1 is not
    // read; "1111010" gives fl, fr, c, sl, sr, sw, h1l and h1r.
    s.exists = {};
    s.exists[0] = s.exists[1] = true;
    s.exists[7] = on(0);
    s.exists[12] = p[0] == '2';
    s.exists[2] = on(2);
    s.exists[3] = s.exists[4] = on(3);
    s.exists[5] = s.exists[6] = on(4);
    s.exists[8] = s.exists[9] = on(5);
    s.exists[10] = s.exists[11] = on(6);
  } else if (code == "TCL") {
    // All 39 characters must be there; a slice that doesn't read keeps that channel's previous
    // level, yet have_tcl is still set.
    if (p.size() < 3 * kChannels) return true;
    for (int i = 0; i < kChannels; ++i) {
      if (std::optional<int> v = ReadLevel(p.substr(3 * i, 3))) s.levels[i] = *v;
    }
    s.have_tcl = true;
  } else if (code == "CMT") {
    if (p.size() < 2 * kChannels) return true;
    // Only "01" counts as muted; any other pair clears the flag.
    for (int i = 0; i < kChannels; ++i) s.muted[i] = p.substr(2 * i, 2) == "01";
    s.have_cmt = true;
  } else if (code == "CTL" || code == "SWL") {
    if (std::optional<int> v = ReadShort(p)) (code == "CTL" ? s.ctl : s.swl) = *v;
  } else {
    return false;
  }
  return true;
}

namespace {

// The channel's level in half-decibel steps, when known.
std::optional<int> KnownLevel(const SpeakerState& s, int i) {
  // A full "TCL" report wins for every channel; without it only the centre (2) and first subwoofer
  // (7) can be known, from "CTL" and "SWL", and "sw2" never is.
  if (s.have_tcl) return s.levels[i];
  if (i == 2) return s.ctl;
  if (i == 7) return s.swl;
  return std::nullopt;
}

}  // namespace

Json SpeakersCap(const SpeakerState& s) {
  Json channels = Json::array();
  for (int i = 0; i < kChannels; ++i) {
    // With no "SPI" yet, the first eight channels, "fl" through "sw", are taken as the layout.
    bool in_layout = s.have_spi ? s.exists[i] : i < 8;
    std::optional<int> level = KnownLevel(s, i);
    // A channel is listed when it is in the layout and its level or its mute flag is known, so
    // with only "CTL" and "SWL" just "c" and "sw" appear.
    if (!in_layout || (!level && !s.have_cmt)) continue;
    const Channel& c = Channels()[i];
    Json m = {
        {"id", c.id}, {"name", c.name}, {"muted", s.muted[i]}, {"min", c.min_db}, {"max", 12}};
    if (level) m["level"] = *level * 0.5;
    channels.push_back(std::move(m));
  }
  // "levels" tests whether ctl and swl hold a value, not its size, so a reported 0 still counts;
  // "limited" means neither full report has come.
  return {{"channels", std::move(channels)},
          {"levels", s.have_tcl || s.ctl || s.swl},
          {"limited", !s.have_tcl && !s.have_cmt},
          {"mute", s.have_cmt},
          {"a", s.spa},
          {"b", s.spb}};
}

Result<std::vector<std::string>> SpeakerCommands(const SpeakerState& s, const core::Command& cmd) {
  const std::string v = cmd.StringValue();
  const std::string& a = cmd.action;
  if (a == "a" || a == "b") {
    return std::vector<std::string>{(a == "a" ? "SPA" : "SPB") +
                                    std::string(v == "on" ? "01" : "00")};
  }
  if (a == "mute") {
    int idx = ChannelIndex(v);
    // The command rewrites all 13 mute flags, so it needs a "CMT" report to copy the others from.
    if (idx < 0 || !s.have_cmt) return Fail(Error(kCantMute));
    std::string out = "CMT";
    // Flips only the chosen channel: each flag is the current one XOR "is the target", so with all
    // unmuted, "sbl" (index 5) puts "01" at characters 10-11.
    for (int j = 0; j < kChannels; ++j) out += s.muted[j] != (j == idx) ? "01" : "00";
    return std::vector<std::string>{out};
  }
  if (a == "level" || a == "nudge") {
    size_t colon = v.find(':');
    int idx = colon == std::string::npos ? -1 : ChannelIndex(std::string_view(v).substr(0, colon));
    if (idx < 0) return Fail(Error("which speaker?"));
    std::string_view amount = std::string_view(v).substr(colon + 1);
    std::optional<int> current = KnownLevel(s, idx);
    if (!current) return Fail(Error(kCantLevel));
    // Limits in half-decibel steps: -24 (-12 dB), or -30 (-15 dB) for subwoofers, up to +24 (+12
    // dB), matching the published min and max.
    const int low = IsSub(idx) ? -30 : -24;
    int level;
    if (a == "level") {
      // The decibels are doubled and truncated toward zero: "-3.5" gives -7, "+1.5" gives 3, "13"
      // gives 26 and clamps to 24.
      std::optional<double> db = ReadDecimal(amount);
      if (!db) return Fail(Error("level missing"));
      // Clamped before the conversion, so any size of number is safe.
      level = static_cast<int>(std::clamp(std::trunc(*db * 2), static_cast<double>(low), 24.0));
    } else {
      // One step from the known level, down for "-" and up for anything else; "fr" at -4 with "+"
      // becomes -3.
      level = std::clamp(*current + (amount == "-" ? -1 : 1), low, 24);
    }
    // With a full report, both level and nudge resend every channel, the others at their last
    // reported levels.
    if (s.have_tcl) {
      std::string out = "TCL";
      for (int j = 0; j < kChannels; ++j) out += LevelText(j == idx ? level : s.levels[j]);
      return std::vector<std::string>{out};
    }
    // Only "c" and "sw" can get here, as KnownLevel needs "TCL" for the rest; a nudge uses the
    // receiver's own UP and DOWN, and "sw:-1" is -2 steps, "SWL-02".
    std::string code = idx == 7 ? "SWL" : "CTL";
    if (a == "nudge") return std::vector<std::string>{code + (amount == "-" ? "DOWN" : "UP")};
    return std::vector<std::string>{code + (level == 0 ? "00" : LevelText(level))};
  }
  if (a == "reset") {
    if (s.have_tcl) {
      std::string out = "TCL";
      for (int j = 0; j < kChannels; ++j) out += "000";
      return std::vector<std::string>{out};
    }
    // Both are reset even when only one level was reported.
    if (s.ctl || s.swl) return std::vector<std::string>{"CTL00", "SWL00"};
    return Fail(Error(kCantReset));
  }
  return Fail(core::ErrUnsupported());
}

std::optional<Json> ToneKeys(std::string_view code, std::string_view payload) {
  if (code == "TFR" || code == "ZTN") {
    Json keys = ParseBT(payload);
    if (keys.empty()) return std::nullopt;
    keys["min"] = -10;
    keys["max"] = 10;
    return keys;
  }
  if (code == "TSW") {
    Json keys = ParseBT(payload);
    if (!keys.contains("bass")) return std::nullopt;
    return Json{{"sub", keys["bass"]}};
  }
  if (code == "LTN") {
    std::optional<int> v = ParseInt<int>(payload);
    if (!v) return std::nullopt;
    return Json{{"lateNight", *v}};
  }
  if (code == "MOT") return Json{{"optimizer", payload == "01"}};
  return std::nullopt;
}

Result<std::vector<std::string>> ToneCommands(bool zone2, const core::Command& cmd) {
  const std::string prefix = zone2 ? "ZTN" : "TFR";
  const std::string v = cmd.StringValue();
  const std::string& a = cmd.action;
  if (a == "set") {
    size_t colon = v.find(':');
    if (colon == std::string::npos) return Fail(Error(kWhichSetting));
    std::string_view name = std::string_view(v).substr(0, colon);
    std::string_view number = std::string_view(v).substr(colon + 1);
    // A leading "+" is dropped; the tests show a number too large for an int, like 99999999999,
    // failing to parse and so reading as an unknown setting.
    if (!number.empty() && number[0] == '+') number.remove_prefix(1);
    std::optional<int> n = ParseInt<int>(number);
    if (!n) return Fail(Error(kWhichSetting));
    int steps = std::clamp(*n, -10, 10);
    if (name == "bass") return std::vector<std::string>{prefix + "B" + ToneText(steps)};
    if (name == "treble") return std::vector<std::string>{prefix + "T" + ToneText(steps)};
    if (name == "sub") {
      if (zone2) return Fail(core::ErrUnsupported());
      // The subwoofer takes even steps only: % truncates toward zero, so -3 becomes -2 and 5
      // becomes 4.
      return std::vector<std::string>{"TSWB" + ToneText(steps - steps % 2)};
    }
    return Fail(Error(kWhichSetting));
  }
  if (a == "flat") {
    std::vector<std::string> out = {prefix + "B00", prefix + "T00"};
    if (!zone2) out.push_back("TSWB00");
    return out;
  }
  if (zone2) return Fail(core::ErrUnsupported());
  if (a == "latenight") {
    std::optional<int> n = ParseInt<int>(v);
    // Accepts 0 to 3 and writes it as two digits, e.g. 2 sends "LTN02".
    if (!n || *n < 0 || *n > 3) return Fail(Error("late night is off, low, high or auto"));
    return std::vector<std::string>{fmt::format("LTN{:02d}", *n)};
  }
  if (a == "optimizer") return std::vector<std::string>{v == "on" ? "MOT01" : "MOT00"};
  return Fail(core::ErrUnsupported());
}

// ---- The receiver's speakers and tone.

void Receiver::ApplySpeakers(const std::string& code, const std::string& payload) {
  SpeakerState copy;
  {
    // The state changes and is copied under mu_, and the hub is called with the copy after the
    // lock is released.
    std::lock_guard lock(mu_);
    ApplySpeakerMessage(sp_, code, payload);
    copy = sp_;
  }
  life_.hub().SetCap(main_id_, core::kCapSpeakers, SpeakersCap(copy));
}

Status Receiver::SpeakerCommand(const core::Command& cmd) {
  SpeakerState copy;
  {
    std::lock_guard lock(mu_);
    // Commands are built from this snapshot, so messages applied meanwhile don't change what is
    // sent.
    copy = sp_;
  }
  Result<std::vector<std::string>> cmds = SpeakerCommands(copy, cmd);
  if (!cmds) return Fail(cmds.error());
  return SendEach(*cmds, opt_.sound_gap, [this](const std::string& c, const std::string& reply) {
    if (EndsWith(reply, "N/A")) {
      return Status(Fail(
          Error("the receiver won't change speaker levels right now (it may be in Direct or Pure "
                "Audio, or the speaker isn't set up)")));
    }
    // No answer: ask, so that the shown value is the receiver's.
    if (reply.empty()) (void)Send(c.substr(0, 3) + "QSTN");
    return Status();
  });
}

Status Receiver::ToneCommand(bool zone2, const core::Command& cmd) {
  Result<std::vector<std::string>> cmds = ToneCommands(zone2, cmd);
  if (!cmds) return Fail(cmds.error());
  return SendEach(*cmds, opt_.sound_gap, [](const std::string&, const std::string& reply) {
    if (EndsWith(reply, "N/A")) {
      return Status(Fail(Error(
          "the receiver won't change this in the current sound mode (Direct and Pure Audio turn "
          "the equalizer off)")));
    }
    return Status();
  });
}

}  // namespace tx::onkyo
