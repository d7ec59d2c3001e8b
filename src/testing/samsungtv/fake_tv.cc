// The fake Samsung TV. See fake_tv.h.
#include "testing/samsungtv/fake_tv.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "testing/httpfake/http_fake.h"

namespace tx::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// An upgrade whose target does not start with this path is never accepted.
constexpr char kChannelPath[] = "/api/v2/channels/samsung.remote.control";

// Both a read failure and a JSON parse failure come back as the error.
Result<Json> Fixture(const std::string& file) {
  Result<std::string> text = fs::ReadFile(std::string(TX_SAMSUNGTV_FIXTURES) + "/" + file);
  if (!text) return Fail(text.error());
  return json::Parse(*text);
}

}  // namespace

FakeSamsungTV::FakeSamsungTV(FakeSamsungTVOptions options) : opt_(std::move(options)) {}

// The default model, apps and connect capture are loaded before the server starts, so the first
// connection sees complete state. Any missing fixture makes Start fail. The handlers keep a raw
// pointer, which stays valid because the destructor stops the server first.
Result<std::unique_ptr<FakeSamsungTV>> FakeSamsungTV::Start(FakeSamsungTVOptions options) {
  std::unique_ptr<FakeSamsungTV> tv(new FakeSamsungTV(std::move(options)));
  if (Status s = tv->UseModel("UE43LS003"); !s) return Fail(s.error());
  if (Status s = tv->UseApps("ed-installedApp-get"); !s) return Fail(s.error());
  Result<Json> connect = Fixture("ms-channel-connect-token.json");
  if (!connect) return Fail(connect.error());
  tv->connect_ = std::move(*connect);
  FakeSamsungTV* raw = tv.get();
  PeerHandlers h;
  h.plain = [raw](PlainWS& ws, const PeerConn& c) { raw->Serve(ws, c); };
  h.tls = [raw](TLSWS& ws, const PeerConn& c) { raw->Serve(ws, c); };
  PeerServerOptions so;
  so.addr = tv->opt_.addr;
  so.plain_port = tv->opt_.port;
  so.tls_port = tv->opt_.tls_port;
  so.cert_name = "fake Samsung TV";
  Result<std::unique_ptr<PeerServer>> server = PeerServer::Start(so, std::move(h));
  if (!server) return Fail(server.error());
  tv->server_ = std::move(*server);
  return tv;
}

FakeSamsungTV::~FakeSamsungTV() { Stop(); }

// Reads exactly one HTTP request from the stream under the websocket. A channel upgrade becomes a
// websocket that lives until it fails or closes. Anything else gets one REST answer with
// keep-alive off. The same template serves the plain and the TLS listener.
template <typename Stream>
void FakeSamsungTV::Serve(Stream& ws, const PeerConn& c) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(ws.next_layer(), buf, req, ec);
  if (ec) return;
  const std::string target(req.target());
  if (websocket::is_upgrade(req)) {
    if (!StartsWith(target, kChannelPath) || hold_.Held(ws)) return;
    // The snapshot is taken under the same lock that records the target. Only Allows or drops
    // counted after this point release a prompt; for example, with allows_ at 2, the prompt is
    // answered once allows_ reaches 3.
    Waiting since;  // an Allow from now on answers this channel's prompt
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
      since = {allows_, drops_};
      cv_.notify_all();
    }
    Log(fmt::format("conn {} open{} {}", c.n, c.tls ? " (tls)" : "", target));
    ws.accept(req, ec);
    if (ec) return;
    Channel(ws, c, since);
    Log(fmt::format("conn {} closed", c.n));
    return;
  }
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(false);
  if (req.method() == http::verb::get && target == "/api/v2/") {
    // Built before taking mu_, because InfoBody locks mu_ itself and std::mutex is not recursive.
    std::string body = InfoBody();
    std::lock_guard lock(mu_);
    // Any status other than 200 sends only the status line and reason; the computed body is
    // dropped.
    res.result(static_cast<unsigned>(status_));
    res.reason(reason_);
    if (status_ == 200) {
      res.set(http::field::content_type, "application/json; charset=utf-8");
      res.body() = std::move(body);
    }
  } else {
    // Another path or method gets 404, yet is still counted in rest_ below.
    res.result(http::status::not_found);
  }
  res.prepare_payload();
  Log(fmt::format("rest {} {} {} -> {}", c.n, std::string(req.method_string()), target,
                  res.result_int()));
  http::write(ws.next_layer(), res, ec);
  std::lock_guard lock(mu_);
  // Counted after the write, whether or not the write succeeded; this wakes AwaitRest.
  ++rest_;
  cv_.notify_all();
}

template <typename Stream>
void FakeSamsungTV::Channel(Stream& ws, const PeerConn& c, Waiting since) {
  beast::error_code ec;
  if (std::string verdict = VerdictFrame(since); !verdict.empty()) {
    ws.text(true);
    ws.write(asio::buffer(verdict), ec);
    if (ec) return;
  }
  while (true) {
    beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) return;
    std::string text = beast::buffers_to_string(b.data());
    std::string apps;
    {
      std::lock_guard lock(mu_);
      frames_.push_back({c.n, c.tls, text});
      apps = apps_;
      cv_.notify_all();
    }
    Log(fmt::format("conn {} <- {}", c.n, text));
    Result<Json> msg = json::Parse(text);
    if (!msg || !msg->is_object() || json::GetString(*msg, "method") != "ms.channel.emit") {
      continue;
    }
    const Json params = msg->value("params", Json::object());
    if (json::GetString(params, "event") != "ed.installedApp.get") continue;
    ws.text(true);
    ws.write(asio::buffer(apps), ec);
    if (ec) return;
  }
}

// The verdict is read once, so a SetVerdict during a prompt's wait has no effect on this channel.
// The wait releases mu_ and blocks only this connection's thread. Only a new Allow turns the
// prompt into kConnect; a drop or Stop ends it with no frame.
std::string FakeSamsungTV::VerdictFrame(Waiting since) {
  std::unique_lock lock(mu_);
  Verdict v = verdict_;
  if (v == Verdict::kPrompt) {
    cv_.wait(lock, [&] { return stopped_ || allows_ != since.allows || drops_ != since.drops; });
    if (allows_ == since.allows) return "";
    v = Verdict::kConnect;
  }
  switch (v) {
    case Verdict::kConnect: {
      Json j = connect_;
      j["data"]["token"] = token_;
      return json::Write(j);
    }
    case Verdict::kConnectNoToken: {
      Json j = connect_;
      // erase leaves the event unchanged if the capture has no token.
      j["data"].erase("token");
      return json::Write(j);
    }
    case Verdict::kTimeOut:
      return R"({"event":"ms.channel.timeOut"})";
    case Verdict::kUnauthorized:
      return R"({"event":"ms.channel.unauthorized"})";
    case Verdict::kNone:
    // kPrompt can arrive here only as kConnect, so both of these cases send nothing.
    case Verdict::kPrompt:
      break;
  }
  return "";
}

void FakeSamsungTV::Log(const std::string& line) {
  if (opt_.on_log) opt_.on_log(line);
}

// ---- Settings.

Status FakeSamsungTV::UseModel(const std::string& model) {
  Result<Json> info = Fixture("api-v2-" + model + ".json");
  if (!info) return Fail(info.error());
  std::lock_guard lock(mu_);
  info_ = std::move(*info);
  return {};
}

// Overrides are applied to a copy of the capture. A body set by SetBody replaces the whole result,
// including every override.
std::string FakeSamsungTV::InfoBody() const {
  std::lock_guard lock(mu_);
  Json j = info_;
  if (power_) j["device"]["PowerState"] = *power_;
  if (wifi_mac_) j["device"]["wifiMac"] = *wifi_mac_;
  if (network_) j["device"]["networkType"] = *network_;
  if (top_name_) j["name"] = *top_name_;
  if (device_name_) j["device"]["name"] = *device_name_;
  return body_.value_or(json::Write(j));
}

void FakeSamsungTV::SetPowerState(std::optional<std::string> state) {
  std::lock_guard lock(mu_);
  power_ = std::move(state);
}
void FakeSamsungTV::SetWifiMac(std::optional<std::string> mac) {
  std::lock_guard lock(mu_);
  wifi_mac_ = std::move(mac);
}
void FakeSamsungTV::SetNetworkType(std::optional<std::string> type) {
  std::lock_guard lock(mu_);
  network_ = std::move(type);
}
void FakeSamsungTV::SetNames(std::optional<std::string> top, std::optional<std::string> device) {
  std::lock_guard lock(mu_);
  top_name_ = std::move(top);
  device_name_ = std::move(device);
}
void FakeSamsungTV::SetStatus(int code, const std::string& reason) {
  std::lock_guard lock(mu_);
  status_ = code;
  reason_ = reason;
}
void FakeSamsungTV::SetBody(std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
}
void FakeSamsungTV::SetToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}
std::string FakeSamsungTV::token() const {
  std::lock_guard lock(mu_);
  return token_;
}
void FakeSamsungTV::SetVerdict(Verdict v) {
  std::lock_guard lock(mu_);
  verdict_ = v;
}
void FakeSamsungTV::HoldUpgrades(bool hold) { hold_.Set(hold); }
bool FakeSamsungTV::AwaitHeldUpgrades(int n, Duration limit) const { return hold_.Await(n, limit); }

// A count rather than a flag: one Allow releases every channel whose snapshot came before it, and
// channels that open later need another Allow.
void FakeSamsungTV::Allow() {
  std::lock_guard lock(mu_);
  ++allows_;
  cv_.notify_all();
}
Status FakeSamsungTV::UseApps(const std::string& name) {
  // The filler is asked for (2 << 20) minus the head minus 2 characters, the 2 being the closing
  // "}}". Head, filler and close are meant to total 2,097,152 characters.
  if (name == "huge") {
    const std::string head = R"({"event":"ed.installedApp.get","data":{"data":)";
    std::lock_guard lock(mu_);
    apps_ = head + EmptyObjects((2 << 20) - head.size() - 2) + "}}";
    return {};
  }
  // Only the two captured names are accepted, so the name never selects any other fixture file.
  if (name != "ed-installedApp-get" && name != "ed-installedApp-get-3apps") {
    return Fail(Errorf("no captured apps answer {}", Quote(name)));
  }
  Result<Json> apps = Fixture(name + ".json");
  if (!apps) return Fail(apps.error());
  std::lock_guard lock(mu_);
  apps_ = json::Write(*apps);
  return {};
}

// ---- What was received.

std::vector<FakeSamsungTV::Frame> FakeSamsungTV::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

// Copies through frames(), so mu_ is not held while the texts are gathered.
std::vector<std::string> FakeSamsungTV::Texts() const {
  std::vector<std::string> out;
  for (const Frame& f : frames()) out.push_back(f.text);
  return out;
}

std::vector<std::string> FakeSamsungTV::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

int FakeSamsungTV::rest_requests() const {
  std::lock_guard lock(mu_);
  return rest_;
}

// Recounts every frame containing part on each wake-up. Returns false if the count is still short
// when the limit passes.
bool FakeSamsungTV::AwaitText(const std::string& part, size_t count, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const Frame& f : frames_) n += f.text.find(part) != std::string::npos;
    return n >= count;
  });
}

bool FakeSamsungTV::AwaitTargets(size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return targets_.size() >= n; });
}

bool FakeSamsungTV::AwaitRest(int n, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return rest_ >= n; });
}

// ---- Ending.

void FakeSamsungTV::CloseConnections() {
  {
    // Bumping drops_ before closing releases channels waiting on a prompt, so their threads return
    // instead of blocking.
    std::lock_guard lock(mu_);
    ++drops_;
    cv_.notify_all();
  }
  server_->CloseConnections();
}

void FakeSamsungTV::StopListening() {
  {
    std::lock_guard lock(mu_);
    ++drops_;
    cv_.notify_all();
  }
  server_->StopListening();
}

// stopped_ ends every prompt wait, now and later. server_ is null if Start failed before setting
// it, and the destructor still calls Stop.
void FakeSamsungTV::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  if (server_) server_->Stop();
}

}  // namespace tx::testing
