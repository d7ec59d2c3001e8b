// The Sonos instance: attach, polls, commands and re-polls. See speaker.h.
#include "drivers/sonos/speaker.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/numbers.h"
#include "core/caps.h"

namespace tx::sonos {
namespace {

// What one poll read.
struct Reading {
  // These defaults stand when a later read in Poll fails; a failed volume read ends the poll
  // before they are used.
  int level = 0;
  bool muted = false;
  std::string state = "stopped";
  Track track;
};

// `s` with every ASCII white-space character taken out.
std::string NoSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out += c;
  }
  return out;
}

// TRANSITIONING counts as playing. STOPPED, NO_MEDIA_PRESENT, an empty string or any unknown state
// map to "stopped".
std::string MediaState(std::string_view transport) {
  if (transport == "PLAYING" || transport == "TRANSITIONING") return "playing";
  if (transport == "PAUSED_PLAYBACK") return "paused";
  return "stopped";
}

}  // namespace

// opt_ is declared before life_, so opt_.clock is already moved in when life_ is built from it.
// Reordering the members would break this.
Speaker::Speaker(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink,
                 SpeakerOptions options)
    : opt_(std::move(options)),
      base_(BaseURL(config.host, config.port)),
      named_(!config.name.empty()),
      life_(std::move(sink), config.id, opt_.clock) {}

std::shared_ptr<Speaker> Speaker::Start(const core::DeviceConfig& config,
                                        std::unique_ptr<core::Sink> sink, SpeakerOptions options) {
  // The constructor is private, so make_shared cannot reach it and new is used.
  std::shared_ptr<Speaker> s(new Speaker(config, std::move(sink), std::move(options)));
  // The description is read before the record is published, so the first record can carry the room
  // and model.
  Result<Description> desc = s->opt_.client->Describe(s->life_.ctx(), s->base_);
  core::Device d;
  d.id = config.id;
  d.driver = "sonos";
  d.kind = core::kKindSpeaker;
  d.name = config.name;
  // Name precedence is the configured name, then the described room, then "Sonos". Poll relies on
  // "Sonos" to know the name is still the default.
  if (d.name.empty() && desc) d.name = desc->room;
  if (d.name.empty()) d.name = "Sonos";
  if (desc) d.model = desc->model;
  // While this is false, each poll that gets an answer asks for the description again.
  s->described_ = !d.model.empty();
  d.host = config.host;
  // The record starts offline with default caps. Only a poll whose volume read succeeds sets it
  // online.
  d.online = false;
  d.caps[core::kCapVolume] = {{"level", 0}, {"max", 100}, {"step", 1}, {"muted", false}};
  d.caps[core::kCapMedia] = {
      {"active", false}, {"state", "stopped"},
      {"title", ""},     {"subtitle", ""},
      {"album", ""},     {"controls", Json::array({"play_pause", "prev", "next"})}};
  // The task holds a raw pointer, not a shared_ptr, so it does not keep the speaker alive. The
  // destructor's Close ends the tasks.
  s->life_.StartPolled(std::move(d), [raw = s.get()] { raw->Poll(); });
  return s;
}

Speaker::~Speaker() { Close(); }

void Speaker::Close() { life_.Close(); }

// Every request runs under life_'s context, so Close can end requests still in flight.
Result<std::string> Speaker::Call(const char* service, const char* action, const Args& args) {
  return opt_.client->Call(life_.ctx(), base_, service, action, args);
}

// ---- Poll.

void Speaker::Poll() {
  // GetVolume doubles as the liveness probe. If it fails, the record goes offline with
  // kNotAnswering, the other reads are skipped and the caps keep their last values.
  Reading r;
  Result<std::string> volume = Call(kRenderingControl, "GetVolume", {{"Channel", "Master"}});
  if (!volume) {
    life_.hub().SetOnline(false, kNotAnswering);
    return;
  }
  std::string level = NoSpace(Tag(*volume, "CurrentVolume"));
  // Text that is empty or not a number gives level 0.
  r.level = ParseInt<decltype(r.level)>(level).value_or(0);
  std::optional<Description> desc;
  // The description is retried only after the speaker has answered GetVolume, so a silent speaker
  // is not asked twice per poll.
  if (!described_) {
    if (Result<Description> got = opt_.client->Describe(life_.ctx(), base_);
        got && !got->model.empty()) {
      desc = *got;
      described_ = true;
    }
  }
  if (Result<std::string> mute = Call(kRenderingControl, "GetMute", {{"Channel", "Master"}})) {
    // Only exactly "1" means muted; a failed read leaves the speaker unmuted.
    r.muted = NoSpace(Tag(*mute, "CurrentMute")) == "1";
  }
  if (Result<std::string> transport = Call(kAVTransport, "GetTransportInfo")) {
    r.state = MediaState(Tag(*transport, "CurrentTransportState"));
  }
  if (Result<std::string> position = Call(kAVTransport, "GetPositionInfo")) {
    r.track = ParseTrack(*position);
  }
  // named_ is copied into a local for the lambda's capture.
  const bool named = named_;
  life_.hub().Update([&r, &desc, named](core::Device& d) {
    d.online = true;
    d.error.clear();
    if (desc) {
      d.model = desc->model;
      // A stored name, or a name other than the default, is never replaced by the room.
      if (!named && d.name == "Sonos" && !desc->room.empty()) d.name = desc->room;
    }
    Json& volume = d.caps[core::kCapVolume];
    // A cap that is not an object is reset before keys are written. Only level and muted are
    // written, so max and step from Start survive.
    if (!volume.is_object()) volume = Json::object();
    volume["level"] = r.level;
    volume["muted"] = r.muted;
    Json& media = d.caps[core::kCapMedia];
    if (!media.is_object()) media = Json::object();
    media["state"] = r.state;
    media["title"] = r.track.title;
    media["subtitle"] = r.track.subtitle;
    media["album"] = r.track.album;
    // A stream that is stopped but still has a title counts as active, as does any state other
    // than stopped.
    media["active"] = r.state != "stopped" || !r.track.title.empty();
  });
}

// ---- Commands.

Status Speaker::SetVolume(double level) {
  // The level is clamped, then truncated: 150 becomes 100, -5 becomes 0 and 55.7 becomes 55. The
  // record's level changes only after the speaker accepts it.
  const int whole = static_cast<int>(std::trunc(std::clamp(level, 0.0, 100.0)));
  Result<std::string> r = Call(kRenderingControl, "SetVolume",
                               {{"Channel", "Master"}, {"DesiredVolume", std::to_string(whole)}});
  if (!r) return Fail(r.error());
  life_.hub().SetCap(core::kCapVolume, {{"level", whole}});
  return {};
}

Status Speaker::SetMute(bool muted) {
  Result<std::string> r = Call(kRenderingControl, "SetMute",
                               {{"Channel", "Master"}, {"DesiredMute", muted ? "1" : "0"}});
  if (!r) return Fail(r.error());
  life_.hub().SetCap(core::kCapVolume, {{"muted", muted}});
  return {};
}

// Relative commands start from the published record, not from the speaker. A missing or
// non-numeric level counts as 0 and a missing muted as false. The device id is ignored.
Status Speaker::Command(const std::string& /*device_id*/, const core::Command& cmd) {
  double level = 0;
  bool muted = false;
  std::string state;
  if (std::optional<core::Device> d = life_.hub().Read()) {
    const Json& volume = d->caps.value(core::kCapVolume, Json::object());
    if (volume.is_object() && volume.contains("level") && volume["level"].is_number()) {
      level = volume["level"].get<double>();
    }
    if (volume.is_object() && volume.contains("muted") && volume["muted"].is_boolean()) {
      muted = volume["muted"].get<bool>();
    }
    const Json& media = d->caps.value(core::kCapMedia, Json::object());
    if (media.is_object() && media.contains("state") && media["state"].is_string()) {
      state = media["state"].get<std::string>();
    }
  }

  const std::string what = cmd.Joined();
  // The step is 2 and SetVolume clamps the result: at 99, up gives 100; at 1, down gives 0.
  if (what == "volume.up") return SetVolume(level + 2);
  if (what == "volume.down") return SetVolume(level - 2);
  if (what == "volume.set") {
    auto [value, ok] = cmd.FloatValue();
    if (!ok) return Fail(Error("volume needs a number"));
    return SetVolume(value);
  }
  if (what == "volume.mute") {
    const std::string v = cmd.StringValue();
    // "on" and "off" set the mute state; any other value, or none, toggles the record's muted.
    return SetMute(v == "on" ? true : v == "off" ? false : !muted);
  }

  Result<std::string> r;
  // play_pause sends Play unless the record says "playing", so both paused and stopped lead to
  // Play.
  if (what == "media.play" || (what == "media.play_pause" && state != "playing")) {
    r = Call(kAVTransport, "Play", {{"Speed", "1"}});
  } else if (what == "media.pause" || what == "media.play_pause") {
    r = Call(kAVTransport, "Pause");
  } else if (what == "media.next") {
    r = Call(kAVTransport, "Next");
  } else if (what == "media.prev") {
    r = Call(kAVTransport, "Previous");
  } else {
    // An unknown capability or action is refused before any request is sent.
    return Fail(core::ErrUnsupported());
  }
  if (!r) return Fail(r.error());
  // Transport commands do not change the record directly, so a poll after opt_.repoll picks up the
  // new state. Poll runs only when SleepFor returns true. When Close stops the task during the
  // wait, it ends without polling.
  life_.Spawn([this](std::stop_token stop) {
    if (opt_.clock->SleepFor(opt_.repoll, stop)) Poll();
  });
  return {};
}

}  // namespace tx::sonos
