// The fake Kodi. See fake_kodi.h.
#include "testing/kodi/fake_kodi.h"

#include <cmath>

#include <fmt/format.h>
#include <httplib.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/strings.h"

#ifndef TX_KODI_FIXTURES
#error "TX_KODI_FIXTURES must name the fixture folder"
#endif

namespace tx::testing {
namespace {

// Splits seconds into Kodi's time object. For 3725.5: hours 1, minutes 62 % 60 = 2, seconds 5,
// milliseconds 500.
Json KodiTime(double seconds) {
  auto whole = static_cast<int64_t>(seconds);
  return {{"hours", whole / 3600},
          {"milliseconds", static_cast<int64_t>(std::llround((seconds - whole) * 1000))},
          {"minutes", whole / 60 % 60},
          {"seconds", whole % 60}};
}

double Seconds(const Json& t) {
  return json::GetNumber(t, "hours") * 3600 + json::GetNumber(t, "minutes") * 60 +
         json::GetNumber(t, "seconds") + json::GetNumber(t, "milliseconds") / 1000;
}

Json RPCError(int code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

}  // namespace

// The fixture folder comes from the compile-time macro checked above.
std::string KodiFixtures() { return TX_KODI_FIXTURES; }

FakeKodi::FakeKodi(FakeKodiOptions options) : opt_(std::move(options)) {}

FakeKodi::~FakeKodi() {
  // Stops the server first, so Handle, reached through a raw pointer, cannot run while the rest of
  // the fake is torn down.
  if (http_) http_->Stop();
}

Result<std::unique_ptr<FakeKodi>> FakeKodi::Start(FakeKodiOptions options) {
  std::unique_ptr<FakeKodi> f(new FakeKodi(std::move(options)));
  auto http = HttpFake::Start(
      f->opt_.addr, f->opt_.port,
      [raw = f.get()](const HttpSeen& seen, const httplib::Request& req, httplib::Response& res) {
        raw->Handle(seen, req, res);
      },
      f->opt_.on_request, f->opt_.own_namespace);
  // If listening fails, the error is returned and the half-built fake is dropped with http_ still
  // null.
  if (!http) return Fail(http.error());
  f->http_ = std::move(*http);
  return f;
}

void FakeKodi::Play(Playing playing) {
  std::lock_guard lock(mu_);
  playing_ = std::move(playing);
}

void FakeKodi::Stop() {
  std::lock_guard lock(mu_);
  playing_.reset();
}

void FakeKodi::SetVolume(double volume, bool muted) {
  std::lock_guard lock(mu_);
  volume_ = volume;
  muted_ = muted;
}

void FakeKodi::ScriptError(const std::string& method, const std::string& message) {
  std::lock_guard lock(mu_);
  if (message.empty()) {
    errors_.erase(method);
  } else {
    errors_[method] = message;
  }
}

void FakeKodi::SetOldSeek(bool old) {
  std::lock_guard lock(mu_);
  old_seek_ = old;
}

std::string FakeKodi::HugeAnswer() {
  const std::string head = R"({"id":1,"jsonrpc":"2.0","result":)";
  // The list is sized so that head, list and "}" together are exactly 4 << 20 bytes.
  return head + EmptyObjects((4 << 20) - head.size() - 1) + "}";
}

void FakeKodi::SetRaw(int status, std::string body) {
  std::lock_guard lock(mu_);
  raw_status_ = status;
  raw_body_ = std::move(body);
}

std::vector<std::string> FakeKodi::Bodies() const {
  std::vector<std::string> out;
  // Covers every request in arrival order, including those not aimed at /jsonrpc.
  for (const HttpSeen& s : http_->Requests()) out.push_back(s.body);
  return out;
}

std::vector<std::string> FakeKodi::Methods() const {
  std::vector<std::string> out;
  for (const std::string& body : Bodies()) {
    Result<Json> j = json::Parse(body);
    // Bodies that do not parse as JSON give "" so that the positions still match Bodies.
    out.push_back(j ? json::GetString(*j, "method") : "");
  }
  return out;
}

std::vector<std::string> FakeKodi::Authorizations() const {
  std::vector<std::string> out;
  for (const HttpSeen& s : http_->Requests()) out.push_back(s.Header("Authorization"));
  return out;
}

void FakeKodi::Handle(const HttpSeen& seen, const httplib::Request& req, httplib::Response& res) {
  // The lock is held through Answer, which reads and changes playing_, volume_ and muted_ without
  // a lock of its own.
  std::lock_guard lock(mu_);
  // A raw answer comes before the credential check, so it is sent even to unauthorized requests.
  if (raw_status_ != 0) {
    res.status = raw_status_;
    res.set_content(raw_body_, "application/json");
    return;
  }
  // Credentials are checked only when a user is set, by exact match on the whole header value.
  if (!opt_.user.empty() &&
      seen.Header("Authorization") != "Basic " + Base64Encode(opt_.user + ":" + opt_.password)) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"" + opt_.realm + "\"");
    res.set_content("401 - Unauthorized", "text/plain");
    return;
  }
  if (req.method != "POST" || req.path != "/jsonrpc") {
    res.status = 404;
    return;
  }
  Result<Json> call = json::Parse(req.body);
  Json answer = {{"jsonrpc", "2.0"}};
  // Anything but a JSON object, such as a batch array, is answered as a parse error with a null
  // id.
  if (!call || !call->is_object()) {
    answer["error"] = RPCError(-32700, "Parse error.");
    answer["id"] = nullptr;
  } else {
    answer["id"] = (*call)["id"];
    const std::string method = json::GetString(*call, "method");
    bool failed = false;
    // Missing params become an empty object, so Answer can call value on them.
    Json out = Answer(method, call->value("params", Json::object()), &failed);
    answer[failed ? "error" : "result"] = std::move(out);
  }
  res.set_content(json::Write(answer), "application/json");
}

Json FakeKodi::Answer(const std::string& method, const Json& params, bool* failed) {
  auto fail = [failed](int code, const std::string& message) {
    *failed = true;
    return RPCError(code, message);
  };
  // A scripted error wins over every method, including unknown ones and Ping.
  if (auto it = errors_.find(method); it != errors_.end()) return fail(-32100, it->second);
  if (method == "JSONRPC.Ping") return "pong";
  if (method == "Application.GetProperties") {
    return {{"muted", muted_}, {"name", "Kodi"}, {"volume", volume_}};
  }
  if (method == "Application.SetVolume") {
    const Json& v = params.value("volume", Json());
    if (v == "increment") {
      // Steps are clamped to 0 to 100, but a number given by the client is stored unclamped.
      volume_ = std::min(100.0, volume_ + 1);
    } else if (v == "decrement") {
      volume_ = std::max(0.0, volume_ - 1);
    } else if (v.is_number()) {
      volume_ = v.get<double>();
    } else {
      return fail(-32602, "Invalid params.");
    }
    return volume_;
  }
  if (method == "Application.SetMute") {
    // Ignores its params and always flips the state.
    muted_ = !muted_;
    return muted_;
  }
  if (method == "Player.GetActivePlayers") {
    if (!playing_) return Json::array();
    return Json::array({{{"playerid", 1}, {"playertype", "internal"}, {"type", "video"}}});
  }
  // Every Player method except GetActivePlayers fails while nothing plays, which keeps playing_
  // set for the branches below.
  if (StartsWith(method, "Player.") && !playing_) return fail(-32100, "Failed to execute method.");
  if (method == "Player.GetItem") {
    // The fixture is read again on each call. It may hold a whole answer with "result", or a bare
    // item that is then wrapped.
    Result<std::string> text = fs::ReadFile(fs::Join(KodiFixtures(), playing_->fixture));
    Result<Json> item = text ? json::Parse(*text) : Result<Json>(Fail(text.error()));
    if (!item) return fail(-32100, "Failed to execute method.");
    if (item->contains("result")) return (*item)["result"];
    return {{"item", *item}};
  }
  if (method == "Player.GetProperties") {
    return {{"speed", playing_->speed},
            {"time", KodiTime(playing_->time)},
            {"totaltime", KodiTime(playing_->total)}};
  }
  if (method == "Player.PlayPause") {
    // "play": true or false says which way, as real Kodi takes it; without
    // it (or "toggle") the state flips.
    const Json& play = params.value("play", Json("toggle"));
    if (play.is_boolean()) {
      playing_->speed = play.get<bool>() ? 1 : 0;
    } else {
      playing_->speed = playing_->speed == 0 ? 1 : 0;
    }
    return {{"speed", playing_->speed}};
  }
  if (method == "Player.GoTo") return "OK";
  if (method == "Player.Seek") {
    const Json& v = params.value("value", Json());
    // The newer form is an object with step or time; the older form is the time object itself. A
    // step-only seek leaves the time unchanged.
    const bool newer = v.is_object() && (v.contains("step") || v.contains("time"));
    if (newer && old_seek_) return fail(-32602, "Invalid params.");
    const Json& time = newer ? v.value("time", Json()) : v;
    if (time.is_object()) playing_->time = Seconds(time);
    // percentage is always 0.
    return {{"percentage", 0},
            {"time", KodiTime(playing_->time)},
            {"totaltime", KodiTime(playing_->total)}};
  }
  // These methods are accepted and otherwise ignored.
  if (StartsWith(method, "Input.") || method == "GUI.ActivateWindow") return "OK";
  return fail(-32601, "Method not found.");
}

std::string FakeKodi::Apply(const std::string& line) {
  std::vector<std::string> w = Split(line, " ");
  const std::string& verb = w[0];
  // atof gives 0 for text that is not a number.
  auto number = [](const std::string& s) { return std::atof(s.c_str()); };
  if (verb == "play" && (w.size() == 2 || w.size() == 4)) {
    Playing p;
    p.fixture = w[1];
    // The two-word form keeps Playing's default time and total.
    if (w.size() == 4) {
      p.time = number(w[2]);
      p.total = number(w[3]);
    }
    Play(p);
    return "playing " + w[1];
  }
  if (verb == "pause" || verb == "resume") {
    std::lock_guard lock(mu_);
    if (!playing_) return "nothing plays";
    playing_->speed = verb == "pause" ? 0 : 1;
    return verb == "pause" ? "paused" : "resumed";
  }
  if (verb == "stop") {
    Stop();
    return "stopped";
  }
  if (verb == "volume" && w.size() == 2) {
    std::lock_guard lock(mu_);
    volume_ = number(w[1]);
    return "volume " + w[1];
  }
  if (verb == "mute") {
    std::lock_guard lock(mu_);
    muted_ = !muted_;
    return muted_ ? "muted" : "unmuted";
  }
  if (verb == "error" && w.size() >= 2) {
    // The words after the method form the message; none clears that method's scripted error.
    std::vector<std::string> words(w.begin() + 2, w.end());
    ScriptError(w[1], Join(words, " "));
    return words.empty() ? "no error for " + w[1] : "error for " + w[1];
  }
  if (verb == "oldseek" && w.size() == 2) {
    SetOldSeek(w[1] == "on");
    return "old seek " + w[1];
  }
  if (verb == "delay" && w.size() == 2) {
    return ApplyDelayLine(w[1], [this](Duration d) { http_->SetReplyDelay(d); });
  }
  if (verb == "huge" && w.size() == 2) {
    // Any word but "on" sets status 0, which turns the raw answer off.
    SetRaw(w[1] == "on" ? 200 : 0, w[1] == "on" ? HugeAnswer() : "");
    return "huge " + w[1];
  }
  if (verb == "slow" && w.size() == 2) {
    http_->SetSlow(w[1] == "on");
    return "slow " + w[1];
  }
  // Unknown verbs and wrong word counts get this list.
  return "commands: play FIXTURE [TIME TOTAL], pause, resume, stop, volume N, mute, "
         "error METHOD MESSAGE, oldseek on|off, huge on|off, slow on|off, delay MS";
}

}  // namespace tx::testing
