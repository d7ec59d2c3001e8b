// The fake Roku. See fake_roku.h.
#include "testing/roku/fake_roku.h"

#include <fmt/format.h>
#include <httplib.h>

#include "base/fs.h"
#include "base/strings.h"

#ifndef TX_ROKU_FIXTURES
#error "TX_ROKU_FIXTURES must name the fixture folder"
#endif

namespace tx::testing {
namespace {

// Content type sent with every XML answer, whether it comes from bodies_ or from DeviceInfo.
constexpr char kXml[] = "text/xml; charset=\"utf-8\"";

// "close" answers the close capture as it is. Any other state takes the playing capture and
// rewrites its first state="play" attribute; for example, "pause" gives state="pause". If the
// capture cannot be read, the body is "" and is returned unchanged.
std::string MediaPlayer(const std::string& state) {
  if (state == "close") return RokuFixture("media-player-close.xml");
  std::string body = RokuFixture("media-player-pluto-play.xml");
  const std::string from = "state=\"play\"";
  if (size_t at = body.find(from); at != std::string::npos) {
    body.replace(at, from.size(), "state=\"" + state + "\"");
  }
  return body;
}

// An empty id leaves out the id and type attributes, as for the home screen. For example,
// ActiveApp("12", "Pluto TV") gives <app id="12" type="appl">Pluto TV</app>.
std::string ActiveApp(const std::string& id, const std::string& name) {
  std::string attrs = id.empty() ? "" : fmt::format(" id=\"{}\" type=\"appl\"", id);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<active-app>\n    <app{}>{}</app>\n"
      "</active-app>\n",
      attrs, name);
}

}  // namespace

// The folder comes from the build-time macro that the #error guard above requires.
std::string RokuFixtures() { return TX_ROKU_FIXTURES; }

// A read failure collapses to "", so a missing fixture shows up as an empty answer body rather
// than as an error.
std::string RokuFixture(const std::string& name) {
  Result<std::string> text = fs::ReadFile(fs::Join(RokuFixtures(), name));
  return text ? *text : "";
}

// Seeds the four GET answers before the server exists; only device-info depends on the tv option.
// DeviceInfo reads its entry with at(), so that entry must be present before any request arrives.
FakeRoku::FakeRoku(FakeRokuOptions options) : opt_(std::move(options)) {
  bodies_["/query/device-info"] =
      RokuFixture(opt_.tv ? "device-info-7820x.xml" : "device-info-3500x.xml");
  bodies_["/query/active-app"] = RokuFixture("active-app-netflix.xml");
  bodies_["/query/media-player"] = RokuFixture("media-player-pluto-play.xml");
  bodies_["/query/apps"] = RokuFixture("apps-tv.xml");
}

// http_ is null when Start failed before assigning it.
FakeRoku::~FakeRoku() {
  if (http_) http_->Stop();
}

// The object and its bodies are built before the server starts, so the handler's raw pointer never
// sees a half-made FakeRoku. The destructor stops the server before the state that Handle reads is
// destroyed.
Result<std::unique_ptr<FakeRoku>> FakeRoku::Start(FakeRokuOptions options) {
  std::unique_ptr<FakeRoku> f(new FakeRoku(std::move(options)));
  auto http = HttpFake::Start(
      f->opt_.addr, f->opt_.port,
      [raw = f.get()](const HttpSeen& seen, const httplib::Request& req, httplib::Response& res) {
        raw->Handle(seen, req, res);
      },
      f->opt_.on_request);
  if (!http) return Fail(http.error());
  f->http_ = std::move(*http);
  return f;
}

void FakeRoku::SetBody(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[path] = std::move(body);
}

// Rules live in a std::map, so Handle tries prefixes in lexical order and the first match wins.
// "/" sorts before "/query/", so "refuse on" overrides every other rule.
void FakeRoku::SetStatus(const std::string& prefix, int status) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    statuses_.erase(prefix);
  } else {
    statuses_[prefix] = status;
  }
}

void FakeRoku::SetPowerMode(const std::string& mode) {
  std::lock_guard lock(mu_);
  power_mode_ = mode;
}

// Reads the request log kept by HttpFake, not state guarded by mu_.
std::vector<std::string> FakeRoku::Targets(const std::string& method) const {
  std::vector<std::string> out;
  for (const HttpSeen& s : http_->Requests()) {
    if (s.method == method) out.push_back(s.target);
  }
  return out;
}

// Counts exact matches of the raw target, so a GET of the path with a query string is not counted.
size_t FakeRoku::Queries(const std::string& path) const {
  size_t n = 0;
  for (const std::string& t : Targets("GET")) n += t == path;
  return n;
}

// Works on a copy of the stored body. If a tag is missing or the tags are out of order, the body
// is returned as stored. An empty mode removes the whole element, tags included. Otherwise the
// text between the tags is replaced; for example, "Headless" gives
// <power-mode>Headless</power-mode>.
std::string FakeRoku::DeviceInfo() const {
  std::string body = bodies_.at("/query/device-info");
  const std::string open = "<power-mode>", close = "</power-mode>";
  size_t from = body.find(open);
  size_t to = body.find(close);
  if (from == std::string::npos || to == std::string::npos || to < from) return body;
  if (power_mode_.empty()) return body.erase(from, to + close.size() - from);
  return body.replace(from + open.size(), to - from - open.size(), power_mode_);
}

// Status rules are checked first, for every method. A GET is then served from bodies_, with
// device-info rebuilt each time. A keypress updates the power mode, a launch gets 200 with an
// empty body, and anything else gets 404.
void FakeRoku::Handle(const HttpSeen& seen, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  for (const auto& [prefix, status] : statuses_) {
    if (StartsWith(req.path, prefix)) {
      res.status = status;
      return;
    }
  }
  if (seen.method == "GET") {
    if (req.path == "/query/device-info") {
      res.set_content(DeviceInfo(), kXml);
      return;
    }
    auto it = bodies_.find(req.path);
    if (it == bodies_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, kXml);
    return;
  }
  if (StartsWith(req.path, "/keypress/")) {
    // 10 is the length of "/keypress/".
    std::string key = req.path.substr(10);
    if (key == "PowerOn") power_mode_ = "PowerOn";
    if (key == "PowerOff") power_mode_ = "DisplayOff";
    // The Power key toggles: any mode other than "PowerOn", including "Headless", becomes
    // "PowerOn".
    if (key == "Power") power_mode_ = power_mode_ == "PowerOn" ? "DisplayOff" : "PowerOn";
    return;  // 200, empty
  }
  if (StartsWith(req.path, "/launch/")) return;
  res.status = 404;
}

std::string FakeRoku::Apply(const std::string& line) {
  std::vector<std::string> w = Split(line, " ");
  const std::string& verb = w[0];
  if (verb == "power" && w.size() == 2) {
    // on becomes PowerOn, off becomes DisplayOff and standby becomes Headless; any other word
    // leaves mode empty.
    std::string mode = w[1] == "on" ? "PowerOn" : w[1] == "off" ? "DisplayOff" : "";
    if (w[1] == "standby") mode = "Headless";
    if (mode.empty()) return "power on, off or standby";
    SetPowerMode(mode);
    return "power mode " + mode;
  }
  if (verb == "app" && w.size() >= 3) {
    // Every word after the id is joined with single spaces into the name, so "app 12 Pluto TV"
    // names "Pluto TV".
    std::vector<std::string> name(w.begin() + 2, w.end());
    SetBody("/query/active-app", ActiveApp(w[1], Join(name, " ")));
    return "active app " + w[1];
  }
  if (verb == "home") {
    SetBody("/query/active-app", ActiveApp("", "Roku"));
    return "home screen";
  }
  if (verb == "player" && w.size() == 2) {
    SetBody("/query/media-player", MediaPlayer(w[1]));
    return "player " + w[1];
  }
  if (verb == "status" && w.size() == 3) {
    // atoi turns a non-number into 0, which removes the rule instead of adding one.
    SetStatus(w[1], std::atoi(w[2].c_str()));
    return "status of " + w[1] + " " + w[2];
  }
  if (verb == "refuse" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    // As a Roku whose "Control by mobile apps" is off: 403 to everything.
    SetStatus("/", w[1] == "on" ? 403 : 0);
    return w[1] == "on" ? "refusing every request (403)" : "answering again";
  }
  if (verb == "delay" && w.size() == 2) {
    return ApplyDelayLine(w[1], [this](Duration d) { http_->SetReplyDelay(d); });
  }
  if (verb == "slow" && w.size() == 2) {
    // Any word other than "on" turns slow answers off.
    http_->SetSlow(w[1] == "on");
    return "slow " + w[1];
  }
  // An unknown or malformed line changes nothing and returns the list of commands.
  return "commands: power on|off|standby, app ID NAME, home, player STATE, status PREFIX CODE, "
         "refuse on|off, slow on|off, delay MS";
}

}  // namespace tx::testing
