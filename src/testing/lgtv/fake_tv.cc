// The fake webOS TV. See fake_tv.h.
#include "testing/lgtv/fake_tv.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/strings.h"
#include "testing/httpfake/http_fake.h"

namespace tx::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Turns each newline into the two characters backslash and n so that a frame takes one log line,
// e.g. "a\nb" is logged as a\nb; every other byte is copied unchanged.
std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Every register answer carries the id "register_0", whatever id the client's register message
// used.
std::string RegisterFrame(const std::string& type, Json payload) {
  return json::Write(Json{{"id", "register_0"}, {"payload", std::move(payload)}, {"type", type}});
}

std::string PromptFrame() {
  return RegisterFrame("response", {{"pairingType", "PROMPT"}, {"returnValue", true}});
}

// The same two inputs feed both tv/getExternalInputList and tv/switchInput, so switching to
// "HDMI_1" sets the foreground app to "com.webos.app.hdmi1".
Json Inputs() {
  return Json::array({
      {{"id", "HDMI_1"}, {"label", "PlayStation"}, {"appId", "com.webos.app.hdmi1"}},
      {{"id", "HDMI_2"}, {"label", "HDMI 2"}, {"appId", "com.webos.app.hdmi2"}},
  });
}

}  // namespace

// Per-connection state kept on the serving thread's stack; `pointer` is only set once the upgrade
// request's target has been read.
struct FakeTV::Conn {
  int n = 0;
  bool tls = false;
  bool pointer = false;
  // The Allow and drop counts when the last frame arrived: an Allow after
  // that frame (once it is logged) answers the register it holds.
  uint64_t allows = 0;
  uint64_t drops = 0;
};

FakeTV::FakeTV(FakeTVOptions options) : opt_(std::move(options)) {}

// The handlers hold a raw pointer to the FakeTV, which owns the server; the destructor's Stop
// stops the server first, so no handler runs after the FakeTV is gone.
Result<std::unique_ptr<FakeTV>> FakeTV::Start(FakeTVOptions options) {
  std::unique_ptr<FakeTV> tv(new FakeTV(std::move(options)));
  PeerHandlers h;
  FakeTV* raw = tv.get();
  h.plain = [raw](PlainWS& ws, const PeerConn& pc) {
    // Each accepted connection, plain or TLS, gets its own Conn and is served on the thread the
    // server calls the handler from.
    Conn c{pc.n, pc.tls};
    raw->Serve(ws, c);
  };
  h.tls = [raw](TLSWS& ws, const PeerConn& pc) {
    Conn c{pc.n, pc.tls};
    raw->Serve(ws, c);
  };
  PeerServerOptions so;
  so.addr = tv->opt_.addr;
  so.plain_port = tv->opt_.ws_port;
  so.tls_port = tv->opt_.wss_port;
  so.cert_name = "fake webOS TV";
  Result<std::unique_ptr<PeerServer>> server = PeerServer::Start(so, std::move(h));
  // On failure `tv` is destroyed with a null server_, which Stop tolerates.
  if (!server) return Fail(server.error());
  tv->server_ = std::move(*server);
  return tv;
}

FakeTV::~FakeTV() { Stop(); }

Status FakeTV::Listen() { return server_->Listen(); }

template <typename Stream>
void FakeTV::Serve(Stream& ws, Conn& c) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // The upgrade request is read by hand, before accept, so a held upgrade can be left unanswered
  // and the target can be checked for a pointer socket.
  http::read(ws.next_layer(), buf, req, ec);
  if (ec || hold_.Held(ws)) return;
  // Any target containing "pointer" marks the connection as a pointer socket; its frames are
  // recorded and logged but never answered.
  c.pointer = req.target().find("pointer") != beast::string_view::npos;
  ws.accept(req, ec);
  if (ec) return;
  Log(fmt::format("conn {} open{}", c.n, c.pointer ? " (pointer)" : ""));
  while (true) {
    beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) break;
    std::string text = beast::buffers_to_string(b.data());
    bool silent;
    {
      std::lock_guard lock(mu_);
      frames_.push_back({c.n, c.pointer, c.tls, text});
      // The Allow and drop counts are taken under the same lock that records the frame, so an
      // Allow made after the frame is logged, even before OnRegister starts waiting, still counts
      // for this register.
      c.allows = allows_;
      c.drops = drops_;
      silent = silent_;
      cv_.notify_all();
    }
    Log(fmt::format("{} {} <- {}", c.pointer ? "pointer" : "conn", c.n, Escaped(text)));
    if (c.pointer || silent) continue;
    Result<Json> msg = json::Parse(text);
    // Frames that are not JSON objects, or whose type is neither "register" nor "request", are
    // recorded and then ignored.
    if (!msg || !msg->is_object()) continue;
    std::string type = json::GetString(*msg, "type");
    if (type == "register") {
      OnRegister(ws, c, *msg);
      continue;
    }
    if (type != "request") continue;
    for (const std::string& out : OnRequest(*msg)) {
      ws.text(true);
      // A failed write ends only this loop; the next read then fails as well and closes the
      // connection.
      ws.write(asio::buffer(out), ec);
      if (ec) break;
    }
  }
  Log(fmt::format("conn {} closed", c.n));
}

template <typename Stream>
void FakeTV::OnRegister(Stream& ws, Conn& c, const Json& msg) {
  std::string key = json::GetString(msg.value("payload", Json::object()), "client-key");
  FakeTV::Answer answer;
  std::vector<std::string> out;
  std::string issued;
  {
    std::lock_guard lock(mu_);
    // An empty client-key selects the pairing rule, the TV's own key the known-key rule, and any
    // other key the wrong-key rule.
    answer = key.empty() ? pairing_ : key == key_ ? known_ : wrong_;
    // Prelude frames are copied first, so they always go out before the answer itself.
    out = prelude_;
    issued = key_;
  }
  switch (answer) {
    case Answer::kRegistered:
      // A pairing answered kRegistered still sends a PROMPT first, then "registered" with the key
      // at once.
      if (key.empty()) out.push_back(PromptFrame());
      out.push_back(RegisterFrame("registered", {{"client-key", issued}}));
      break;
    case Answer::kRegisteredNoKey:
      out.push_back(RegisterFrame("registered", Json::object()));
      break;
    case Answer::kPrompt:
      out.push_back(PromptFrame());
      break;
    case Answer::kError:
      out.push_back(json::Write(Json{{"error", "403 cancelled"},
                                     {"id", "register_0"},
                                     {"payload", Json::object()},
                                     {"type", "error"}}));
      break;
    case Answer::kNone:
      break;
  }
  beast::error_code ec;
  for (const std::string& f : out) {
    ws.text(true);
    ws.write(asio::buffer(f), ec);
    if (ec) return;
  }
  // Only a prompt waits; the thread blocks here, so this connection reads no further frames until
  // Allow, a drop or Stop.
  if (answer != Answer::kPrompt) return;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || allows_ != c.allows || drops_ != c.drops; });
    // The counter is unchanged when the wait ended by Stop or a drop; then no "registered" is
    // sent.
    if (allows_ == c.allows) return;
    // The key is read again because SetKey may have changed it while the prompt waited.
    issued = key_;
  }
  Log(fmt::format("conn {} allowed", c.n));
  ws.text(true);
  ws.write(asio::buffer(RegisterFrame("registered", {{"client-key", issued}})), ec);
}

std::vector<std::string> FakeTV::OnRequest(const Json& msg) {
  const std::string id = json::GetString(msg, "id");
  std::string uri = json::GetString(msg, "uri");
  if (StartsWith(uri, "ssap://")) uri = uri.substr(7);
  const Json payload = msg.value("payload", Json::object());
  // URIs without a rule are answered from the state table.
  Reply mode;
  {
    std::lock_guard lock(mu_);
    auto it = replies_.find(uri);
    mode = it == replies_.end() ? Reply::kState : it->second;
  }
  std::vector<std::string> out;
  switch (mode) {
    case Reply::kState:
      out.push_back(StateAnswer(uri, id, payload));
      break;
    case Reply::kNone:
      break;
    case Reply::kLate: {
      // The late answer is built now, so any state change it makes happens at this request and not
      // when it is finally sent.
      std::string late = StateAnswer(uri, id, payload);
      std::lock_guard lock(mu_);
      held_.push_back(std::move(late));
      return out;
    }
    case Reply::kFalse:
      out.push_back(
          json::Write(Json{{"id", id},
                           {"payload", {{"errorText", "fake refusal"}, {"returnValue", false}}},
                           {"type", "response"}}));
      break;
    case Reply::kError:
      out.push_back(json::Write(Json{{"error", "401 insufficient permissions"},
                                     {"id", id},
                                     {"payload", Json::object()},
                                     {"type", "error"}}));
      break;
  }
  // Held late answers go out after this request's own answer, and also after a kNone, kFalse or
  // kError request; with nothing held, out is unchanged.
  std::lock_guard lock(mu_);
  for (std::string& h : held_) out.push_back(std::move(h));
  held_.clear();
  return out;
}

std::string FakeTV::StateAnswer(const std::string& uri, const std::string& id,
                                const Json& payload) {
  Json p = {{"returnValue", true}};
  {
    std::lock_guard lock(mu_);
    // A payload set with SetPayload wins even for the setter URIs, which then leave the state
    // untouched.
    if (auto it = payloads_.find(uri); it != payloads_.end()) {
      p = it->second;
    } else if (uri == "audio/getVolume") {
      p["volumeStatus"] = {{"volume", volume_}, {"muteStatus", muted_}};
    } else if (uri == "com.webos.applicationManager/getForegroundAppInfo") {
      p["appId"] = app_;
    } else if (uri == "tv/getExternalInputList") {
      p["devices"] = Inputs();
    } else if (uri == "com.webos.applicationManager/listLaunchPoints") {
      p["launchPoints"] = Json::array({
          {{"id", "netflix"}, {"title", "Netflix"}},
          {{"id", "youtube.leanback.v4"}, {"title", "YouTube"}},
          {{"id", "com.webos.app.hdmi1"}, {"title", "HDMI 1"}},
          {{"id", "com.webos.app.livetv"}, {"title", "Live TV"}},
      });
    } else if (uri == "com.webos.service.networkinput/getPointerInputSocket") {
      // With no path set, the default points at the ws listener, or at the wss listener when the
      // plain one is absent (port -1).
      std::string path =
          pointer_path_.value_or(ws_port() > 0 ? fmt::format("ws://{}:{}/resources/fake/"
                                                             "netinput.pointer.sock",
                                                             opt_.addr, ws_port())
                                               : fmt::format("wss://{}:{}/resources/fake/"
                                                             "netinput.pointer.sock",
                                                             opt_.addr, wss_port()));
      // An empty path set with SetPointerPath answers without socketPath.
      if (!path.empty()) p["socketPath"] = path;
    } else if (uri == "audio/setVolume") {
      // A missing "volume" keeps the current level; a fractional one is truncated toward zero,
      // e.g. 20.7 becomes 20.
      volume_ = static_cast<int>(json::GetNumber(payload, "volume", volume_));
    } else if (uri == "audio/volumeUp") {
      ++volume_;
    } else if (uri == "audio/volumeDown") {
      --volume_;
    } else if (uri == "audio/setMute") {
      muted_ = json::GetBool(payload, "mute", muted_);
    } else if (uri == "system.launcher/launch") {
      app_ = json::GetString(payload, "id");
    } else if (uri == "tv/switchInput") {
      // An unknown inputId leaves the foreground app as it was.
      for (const Json& in : Inputs()) {
        if (in["id"] == json::GetString(payload, "inputId")) app_ = in["appId"];
      }
    }
  }
  return json::Write(Json{{"id", id}, {"payload", p}, {"type", "response"}});
}

void FakeTV::Log(const std::string& line) {
  if (opt_.on_log) opt_.on_log(line);
}

// ---- Settings.

void FakeTV::SetKey(const std::string& key) {
  std::lock_guard lock(mu_);
  key_ = key;
}
std::string FakeTV::key() const {
  std::lock_guard lock(mu_);
  return key_;
}
void FakeTV::SetPairingAnswer(FakeTV::Answer a) {
  std::lock_guard lock(mu_);
  pairing_ = a;
}
void FakeTV::SetKnownKeyAnswer(FakeTV::Answer a) {
  std::lock_guard lock(mu_);
  known_ = a;
}
void FakeTV::SetWrongKeyAnswer(FakeTV::Answer a) {
  std::lock_guard lock(mu_);
  wrong_ = a;
}
std::string FakeTV::HugeMessage() {
  const std::string head = R"({"id":"huge","type":"response","payload":{"launchPoints":)";
  // 8 << 20 is 8388608; the filler is sized as that minus the head and the two closing braces, so
  // head, filler and "}}" add up to exactly kSize.
  constexpr size_t kSize = 8 << 20;
  return head + EmptyObjects(kSize - head.size() - 2) + "}}";
}

void FakeTV::SetRegisterPrelude(std::vector<std::string> frames) {
  std::lock_guard lock(mu_);
  prelude_ = std::move(frames);
}
void FakeTV::Allow() {
  std::lock_guard lock(mu_);
  // A counter rather than a flag: each waiting register compares it with its own snapshot, so one
  // call releases every register that arrived before it.
  ++allows_;
  cv_.notify_all();
}
void FakeTV::SetReply(const std::string& uri, Reply r) {
  std::lock_guard lock(mu_);
  replies_[uri] = r;
}
void FakeTV::SetPayload(const std::string& uri, Json payload) {
  std::lock_guard lock(mu_);
  payloads_[uri] = std::move(payload);
}
void FakeTV::SetPointerPath(const std::string& path) {
  std::lock_guard lock(mu_);
  pointer_path_ = path;
}
void FakeTV::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}
void FakeTV::HoldUpgrades(bool hold) { hold_.Set(hold); }
bool FakeTV::AwaitHeldUpgrades(int n, Duration limit) const { return hold_.Await(n, limit); }
void FakeTV::SetVolume(int level, bool muted) {
  std::lock_guard lock(mu_);
  volume_ = level;
  muted_ = muted;
}
void FakeTV::SetForeground(const std::string& app_id) {
  std::lock_guard lock(mu_);
  app_ = app_id;
}
Json FakeTV::State() const {
  std::lock_guard lock(mu_);
  return {{"volume", volume_}, {"muted", muted_}, {"app", app_}};
}

// ---- What was received.

std::vector<FakeTV::Frame> FakeTV::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

// Frames from pointer sockets are left out.
std::vector<std::string> FakeTV::Texts() const {
  std::vector<std::string> out;
  for (const Frame& f : frames()) {
    if (!f.pointer) out.push_back(f.text);
  }
  return out;
}

bool FakeTV::AwaitFrame(const std::function<bool(const Frame&)>& pred, Duration limit) const {
  std::unique_lock lock(mu_);
  // The predicate is rechecked over every recorded frame each time the condition variable wakes,
  // so frames received before the call also count.
  return cv_.wait_for(lock, limit, [&] {
    for (const Frame& f : frames_) {
      if (pred(f)) return true;
    }
    return false;
  });
}

bool FakeTV::AwaitText(const std::string& part, size_t count, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const Frame& f : frames_) {
      // Counts frames, not occurrences: a frame containing `part` twice counts once.
      if (!f.pointer && f.text.find(part) != std::string::npos) ++n;
    }
    return n >= count;
  });
}

int FakeTV::accepted() const { return server_->accepted(); }
int FakeTV::open() const { return server_->open(); }
bool FakeTV::AwaitAccepted(int n, Duration limit) const { return server_->AwaitAccepted(n, limit); }

// ---- Ending.

void FakeTV::CloseConnections() {
  server_->CloseConnections();
  std::lock_guard lock(mu_);
  // The drop count wakes any register waiting on a prompt, which then returns without answering.
  ++drops_;
  cv_.notify_all();
}

void FakeTV::StopListening() {
  {
    std::lock_guard lock(mu_);
    // Waiting prompts are released before the server stops and drops the connections they are
    // writing to.
    ++drops_;
    cv_.notify_all();
  }
  server_->StopListening();
}

void FakeTV::Stop() {
  {
    std::lock_guard lock(mu_);
    // Once set, every prompt wait returns at once; AwaitFrame and AwaitText are woken too, but
    // keep waiting until their own condition or limit.
    stopped_ = true;
    cv_.notify_all();
  }
  if (server_) server_->Stop();
}

}  // namespace tx::testing
