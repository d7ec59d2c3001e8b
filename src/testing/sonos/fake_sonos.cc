// The fake Sonos speaker. See fake_sonos.h.
#include "testing/sonos/fake_sonos.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/xml.h"
#include "drivers/sonos/soap.h"
#include "netutil/udp.h"
#include "testing/wait_limit.h"

#ifndef TX_SONOS_FIXTURES
#error "TX_SONOS_FIXTURES must name the fixture folder"
#endif

namespace tx::testing {
namespace {

// The content type for descriptions, SOAP answers and faults alike.
constexpr char kXml[] = "text/xml; charset=\"utf-8\"";
// The open and close parts wrap every SOAP answer and fault built below.
constexpr char kEnvelopeOpen[] =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr char kEnvelopeClose[] = "</s:Body></s:Envelope>";

// The inner arguments are wrapped in <u:NameResponse>, using the service namespace the request
// named. For example, GetVolume on service S with volume 20 gives <u:GetVolumeResponse
// xmlns:u="S"><CurrentVolume>20</CurrentVolume></u:GetVolumeResponse> inside the envelope.
std::string Response(const FakeSonos::Action& a, const std::string& inner) {
  return fmt::format("{}<u:{}Response xmlns:u=\"{}\">{}</u:{}Response>{}", kEnvelopeOpen, a.name,
                     a.service, inner, a.name, kEnvelopeClose);
}

// The UPnP error code travels inside errorCode, under a fixed s:Client fault.
std::string Fault(const std::string& code) {
  return fmt::format(
      "{}<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
      "</UPnPError></detail></s:Fault>{}",
      kEnvelopeOpen, code, kEnvelopeClose);
}

// The DIDL is escaped because it travels as the text of TrackMetaData. The track number is fixed
// at 1 and both times at zero.
std::string PositionInfo(const std::string& didl) {
  return fmt::format(
      "{}<u:GetPositionInfoResponse xmlns:u=\"{}\"><Track>1</Track>"
      "<TrackDuration>0:00:00</TrackDuration><TrackMetaData>{}</TrackMetaData>"
      "<TrackURI></TrackURI><RelTime>0:00:00</RelTime></u:GetPositionInfoResponse>{}",
      kEnvelopeOpen, sonos::kAVTransport, sonos::EscapeXml(didl), kEnvelopeClose);
}

// A radio station's metadata: a stream text and no creator.
std::string RadioDidl(const std::string& text) {
  // Only the stream text varies; it is escaped before it goes into streamContent, and the title
  // and resource stay fixed.
  return fmt::format(
      "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns:r=\"urn:schemas-rinconnetworks-com:metadata-1-0/\" "
      "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item id=\"-1\" parentID=\"-1\" "
      "restricted=\"true\"><res protocolInfo=\"sonos.com-http:*:application/octet-stream:*\">"
      "x-sonosapi-stream:s24896?sid=254</res><r:streamContent>{}</r:streamContent>"
      "<dc:title>Radio Paradise</dc:title><upnp:class>object.item</upnp:class></item>"
      "</DIDL-Lite>",
      sonos::EscapeXml(text));
}

// The "ST" header of an M-SEARCH request.
std::string SearchTarget(std::string_view search) {
  // The request is split on CRLF, and the header name is matched without regard to case, with the
  // value trimmed. For example, "st: ssdp:all" gives "ssdp:all". With no ST line the result is "".
  for (const std::string& line : Split(search, "\r\n")) {
    // The size check skips a bare "ST:" with nothing after it.
    if (line.size() > 3 && EqualFold(line.substr(0, 3), "ST:")) {
      return std::string(TrimSpace(std::string_view(line).substr(3)));
    }
  }
  return "";
}

// The action's element and its arguments, from a SOAP body.
void ReadArgs(const std::string& body, FakeSonos::Action* a) {
  // An unparsable body or an empty Body leaves args empty; ToAction still returns the action.
  Result<XmlNode> root = ParseXml(body);
  if (!root) return;
  const XmlNode* soap_body = root->Child("Body");
  if (soap_body == nullptr || soap_body->children.empty()) return;
  // The first child of Body is the action element. Its children become name/text pairs in document
  // order, and duplicates are kept.
  for (const XmlNode& arg : soap_body->children.front().children) {
    a->args.emplace_back(arg.name, arg.text);
  }
}

std::optional<FakeSonos::Action> ToAction(const HttpSeen& seen) {
  // Only POSTs count. Quotes around SOAPACTION are stripped, and it is split at the first '#'. For
  // example, "urn:x#Play" gives service urn:x and name Play. A value with no '#' is not an action.
  if (seen.method != "POST") return std::nullopt;
  std::string soap_action = seen.Header("SOAPACTION");
  if (soap_action.size() >= 2 && soap_action.front() == '"' && soap_action.back() == '"') {
    soap_action = soap_action.substr(1, soap_action.size() - 2);
  }
  size_t hash = soap_action.find('#');
  if (hash == std::string::npos) return std::nullopt;
  FakeSonos::Action a;
  a.service = soap_action.substr(0, hash);
  a.name = soap_action.substr(hash + 1);
  a.path = seen.target;
  a.body = seen.body;
  ReadArgs(seen.body, &a);
  return a;
}

}  // namespace

std::string SonosFixtures() { return TX_SONOS_FIXTURES; }

// An unreadable fixture yields "". Handle turns that into a 404 for the description and a 401
// fault for GetPositionInfo.
std::string SonosFixture(const std::string& name) {
  Result<std::string> text = fs::ReadFile(fs::Join(SonosFixtures(), name));
  return text ? *text : "";
}

// The first argument with that name, or "" when there is none.
std::string FakeSonos::Action::Arg(const std::string& name) const {
  for (const auto& [k, v] : args) {
    if (k == name) return v;
  }
  return "";
}

// Position info starts as the captured track fixture until SetTrack or the radio command replaces
// it.
FakeSonos::FakeSonos(FakeSonosOptions options)
    : opt_(std::move(options)), position_(SonosFixture("getpositioninfo-spotify.xml")) {}

FakeSonos::~FakeSonos() {
  if (http_) http_->Stop();
  // HTTP stops first. Move-assigning an empty jthread then requests stop on the reader and joins
  // it.
  ssdp_ = {};  // stops and joins the search reader
}

Result<std::unique_ptr<FakeSonos>> FakeSonos::Start(FakeSonosOptions options) {
  std::unique_ptr<FakeSonos> f(new FakeSonos(std::move(options)));
  // The handler's raw pointer is covered by the destructor stopping the server first.
  auto http = HttpFake::Start(
      f->opt_.addr, f->opt_.port,
      [raw = f.get()](const HttpSeen& seen, const httplib::Request& req, httplib::Response& res) {
        raw->Handle(seen, req, res);
      },
      f->opt_.on_request);
  if (!http) return Fail(http.error());
  f->http_ = std::move(*http);
  // SSDP runs only when the option asks for it. ssdp_port_ keeps the port actually bound.
  if (f->opt_.ssdp) {
    netutil::UDPOptions u;
    u.local_host = f->opt_.addr;
    u.local_port = f->opt_.ssdp_port;
    Result<netutil::UDPSocket> sock = netutil::UDPSocket::Open(u);
    // Returning here destroys f, which stops the HTTP server already started.
    if (!sock) return Fail(sock.error());
    f->ssdp_port_ = sock->LocalPort();
    // The reader thread owns the socket. It records every search target under mu_, including ones
    // it does not answer.
    f->ssdp_ = std::jthread([raw = f.get(), s = std::move(*sock)](std::stop_token stop) mutable {
      Context ctx(stop);
      while (!stop.stop_requested()) {
        // Each read waits at most an hour; a failed read, a time-out included, loops back to check
        // for stop.
        Result<netutil::Datagram> d = s.Read(ctx, ctx.clock().Now() + std::chrono::hours(1));
        if (!d) continue;
        const std::string st = SearchTarget(d->data);
        {
          std::lock_guard lock(raw->mu_);
          raw->searches_.push_back(st);
        }
        // Only zone-player and "ssdp:all" searches are answered.
        if (st != sonos::kZonePlayer && st != "ssdp:all") continue;
        // A speaker answers for its root device and for the zone player.
        const std::string uuid = "uuid:RINCON_FAKE" + raw->opt_.addr + "01400";
        // Two answers are sent, one per USN. Both carry the zone-player ST and a LOCATION at this
        // server's description path. The uuid contains the address, so fakes on different
        // addresses differ.
        for (const std::string& usn : {uuid, uuid + "::" + sonos::kZonePlayer}) {
          std::string answer = fmt::format(
              "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age = 1800\r\nEXT:\r\n"
              "LOCATION: http://{}:{}{}\r\nSERVER: Linux UPnP/1.0 Sonos/57.4-83220 (ZPS9)\r\n"
              "ST: {}\r\nUSN: {}\r\n\r\n",
              raw->opt_.addr, raw->port(), sonos::kDescriptionPath, sonos::kZonePlayer, usn);
          (void)s.SendTo(d->host, d->port, answer);
        }
      }
    });
  }
  return f;
}

void FakeSonos::SetMode(Mode mode) {
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  // Hang is passed to the HTTP server's slow switch outside mu_, and any other mode clears it.
  http_->SetSlow(mode == Mode::kHang);
}

void FakeSonos::SetFaultCode(std::string code) {
  std::lock_guard lock(mu_);
  fault_code_ = std::move(code);
}

void FakeSonos::SetVolume(int level) {
  std::lock_guard lock(mu_);
  volume_ = level;
}

void FakeSonos::SetMuted(bool muted) {
  std::lock_guard lock(mu_);
  muted_ = muted;
}

void FakeSonos::SetTransport(std::string state) {
  std::lock_guard lock(mu_);
  transport_ = std::move(state);
}

void FakeSonos::SetTrack(const std::string& didl) {
  std::lock_guard lock(mu_);
  // Stored as a complete GetPositionInfo answer, built once here.
  position_ = PositionInfo(didl);
}

void FakeSonos::SetDescription(std::string body) {
  std::lock_guard lock(mu_);
  description_ = std::move(body);
}

// Rebuilt from the HTTP log on each call, so actions answered with faults are included and
// non-SOAP requests are skipped.
std::vector<FakeSonos::Action> FakeSonos::Actions() const {
  std::vector<Action> out;
  for (const HttpSeen& seen : http_->Requests()) {
    if (std::optional<Action> a = ToAction(seen)) out.push_back(std::move(*a));
  }
  return out;
}

std::vector<FakeSonos::Action> FakeSonos::Calls(const std::string& name) const {
  std::vector<Action> out;
  for (Action& a : Actions()) {
    if (a.name == name) out.push_back(std::move(a));
  }
  return out;
}

bool FakeSonos::AwaitCalls(const std::string& name, size_t n) const {
  const auto limit = std::chrono::steady_clock::now() + kEventuallyLimit;
  // Polls every 2 ms until n calls of that name exist, and gives up once the shared limit has
  // passed.
  while (Calls(name).size() < n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> FakeSonos::Searches() const {
  std::lock_guard lock(mu_);
  return searches_;
}

// A GET serves only the description path: SetDescription's body when set, else the model's
// fixture. The nodescription mode, other paths and an empty body give 404.
void FakeSonos::Handle(const HttpSeen& seen, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (seen.method == "GET") {
    std::string body;
    if (seen.target == sonos::kDescriptionPath && mode_ != Mode::kNoDescription) {
      body = !description_.empty() ? description_
                                   : SonosFixture("device_description-" + opt_.model + ".xml");
    }
    if (body.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(body, kXml);
    return;
  }
  std::optional<Action> a = ToAction(seen);
  // Validation comes before the modes, so a POST that is not a SOAP action, or is sent to another
  // service's control path, gets a 401 fault even in fault or error mode.
  if (!a || sonos::ControlPath(a->service) != seen.target) {
    res.status = 500;
    res.set_content(Fault("401"), kXml);
    return;
  }
  if (mode_ == Mode::kFault) {
    res.status = 500;
    res.set_content(Fault(fault_code_), kXml);
    return;
  }
  // Error mode answers a bare 500 with no body.
  if (mode_ == Mode::kError) {
    res.status = 500;
    return;
  }
  // Answer runs under the mu_ that Handle holds, so state changes and reads stay consistent.
  std::string body = Answer(*a);
  if (body.empty()) {
    res.status = 500;
    res.set_content(Fault("401"), kXml);
    return;
  }
  res.set_content(body, kXml);
}

// Get actions report state, and Set, Play and Pause change it and answer empty. Next and Previous
// are acknowledged without change, and any other name returns "", which Handle answers with a 401
// fault.
std::string FakeSonos::Answer(const Action& a) {
  if (a.name == "GetVolume") {
    return Response(a, fmt::format("<CurrentVolume>{}</CurrentVolume>", volume_));
  }
  if (a.name == "GetMute") {
    return Response(a, fmt::format("<CurrentMute>{}</CurrentMute>", muted_ ? 1 : 0));
  }
  if (a.name == "GetTransportInfo") {
    return Response(a, fmt::format("<CurrentTransportState>{}</CurrentTransportState>"
                                   "<CurrentTransportStatus>OK</CurrentTransportStatus>"
                                   "<CurrentSpeed>1</CurrentSpeed>",
                                   transport_));
  }
  if (a.name == "GetPositionInfo") return position_;
  if (a.name == "SetVolume") {
    // atoi turns non-numeric text into 0, and the level is stored without clamping.
    volume_ = std::atoi(a.Arg("DesiredVolume").c_str());
  } else if (a.name == "SetMute") {
    // Only "1" mutes; any other value unmutes.
    muted_ = a.Arg("DesiredMute") == "1";
  } else if (a.name == "Play") {
    transport_ = "PLAYING";
  } else if (a.name == "Pause") {
    transport_ = "PAUSED_PLAYBACK";
  } else if (a.name != "Next" && a.name != "Previous") {
    return "";
  }
  return Response(a, "");
}

std::string FakeSonos::Apply(const std::string& line) {
  std::vector<std::string> w = Split(line, " ");
  const std::string& verb = w[0];
  if (verb == "volume" && w.size() == 2) {
    SetVolume(std::atoi(w[1].c_str()));
    return "volume " + w[1];
  }
  if (verb == "mute" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    SetMuted(w[1] == "on");
    return "mute " + w[1];
  }
  if (verb == "state" && w.size() == 2) {
    SetTransport(w[1]);
    return "transport state " + w[1];
  }
  // The words after "radio" are joined with single spaces, so repeated spaces in the line
  // collapse.
  if (verb == "radio" && w.size() >= 2) {
    std::vector<std::string> text(w.begin() + 1, w.end());
    SetTrack(RadioDidl(Join(text, " ")));
    return "radio: " + Join(text, " ");
  }
  // Extra words are ignored, and the captured fixture is restored.
  if (verb == "track") {
    std::lock_guard lock(mu_);
    position_ = SonosFixture("getpositioninfo-spotify.xml");
    return "the captured track";
  }
  if (verb == "mode" && w.size() >= 2) {
    static const std::vector<std::pair<std::string, Mode>> kModes = {
        {"ok", Mode::kOk},
        {"fault", Mode::kFault},
        {"error", Mode::kError},
        {"hang", Mode::kHang},
        {"nodescription", Mode::kNoDescription},
    };
    for (const auto& [name, mode] : kModes) {
      if (w[1] != name) continue;
      // The fault code is the optional third word; without it the previous code stays.
      if (mode == Mode::kFault && w.size() == 3) SetFaultCode(w[2]);
      SetMode(mode);
      return "mode " + Join(std::vector<std::string>(w.begin() + 1, w.end()), " ");
    }
  }
  // Unknown verbs, wrong word counts and unknown mode names all return this help text.
  return "commands: volume N, mute on|off, state PLAYING|PAUSED_PLAYBACK|STOPPED, radio TEXT, "
         "track, mode ok|fault [CODE]|error|hang|nodescription";
}

}  // namespace tx::testing
