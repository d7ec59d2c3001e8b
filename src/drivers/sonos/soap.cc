// SOAP requests, element reading and the description. See soap.h.
#include "drivers/sonos/soap.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/xml.h"

namespace tx::sonos {
namespace {

constexpr char kEnvelopeNS[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kEncodingNS[] = "http://schemas.xmlsoap.org/soap/encoding/";

// The compiled pattern of one element name. Names come from this driver's
// code, so the cache stays small.
const RE2& TagPattern(std::string_view name) {
  static std::mutex mu;
  // Keyed with std::less<> so a string_view finds an entry without building a string. Each RE2
  // sits behind a unique_ptr and no entry is ever removed, so the reference returned stays valid
  // after the lock is released.
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> cache;  // guarded by mu
  std::lock_guard lock(mu);
  auto it = cache.find(name);
  if (it != cache.end()) return *it->second;
  std::string quoted = RE2::QuoteMeta(std::string(name));
  // The name must be followed by white space or '>', so "title" cannot match "<titles>". (?s) lets
  // the text span lines, and the lazy .*? stops at the first closing tag. The prefixes of the
  // opening and closing tags need not be the same.
  std::string pattern =
      fmt::format(R"((?s)<(?:\w+:)?{0}(?:\s[^>]*)?>(.*?)</(?:\w+:)?{0}>)", quoted);
  auto re = std::make_unique<RE2>(pattern);
  const RE2& out = *re;
  cache.emplace(std::string(name), std::move(re));
  return out;
}

}  // namespace

std::string BaseURL(const std::string& host, int port) {
  // Port 0 selects the speaker's default, 1400.
  return netutil::BaseURL(host, port == 0 ? kPort : port);
}

std::string_view ControlPath(std::string_view service) {
  if (service == kAVTransport) return "/MediaRenderer/AVTransport/Control";
  if (service == kRenderingControl) return "/MediaRenderer/RenderingControl/Control";
  // For any other service the URL is the base alone.
  return "";
}

std::string EscapeXml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

netutil::HttpRequest SOAPRequest(std::string_view base, std::string_view service,
                                 std::string_view action, const Args& args) {
  // InstanceID 0 always comes first, and the arguments follow in their given order. Only the
  // values are escaped; names go in as written.
  std::string inner = "<InstanceID>0</InstanceID>";
  for (const auto& [name, value] : args) {
    inner += fmt::format("<{0}>{1}</{0}>", name, EscapeXml(value));
  }
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}{}", base, ControlPath(service));
  req.headers = {
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPACTION", fmt::format("\"{}#{}\"", service, action)},
  };
  req.body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<s:Envelope xmlns:s=\"{}\" s:encodingStyle=\"{}\"><s:Body>"
      "<u:{} xmlns:u=\"{}\">{}</u:{}></s:Body></s:Envelope>",
      kEnvelopeNS, kEncodingNS, action, service, inner, action);
  return req;
}

std::string Tag(std::string_view text, std::string_view name) {
  std::string inner;
  // Both a missing element and an empty one give "".
  if (!RE2::PartialMatch(text, TagPattern(name), &inner)) return "";
  return inner;
}

Track ParseTrack(std::string_view position_info) {
  // The metadata is XML escaped inside the answer, so it is decoded twice. For example,
  // "&lt;dc:title&gt;A &amp;amp; B&lt;/dc:title&gt;" becomes "<dc:title>A &amp; B</dc:title>"
  // after the first pass, and its title becomes "A & B" after the second.
  std::string meta = DecodeCharRefs(Tag(position_info, "TrackMetaData"));
  Track t;
  t.title = DecodeCharRefs(Tag(meta, "title"));
  t.subtitle = DecodeCharRefs(Tag(meta, "creator"));
  t.album = DecodeCharRefs(Tag(meta, "album"));
  // streamContent is read only when there is no creator.
  if (t.subtitle.empty()) t.subtitle = DecodeCharRefs(Tag(meta, "streamContent"));
  return t;
}

Result<Description> ParseDescription(std::string_view xml) {
  Result<XmlNode> root = ParseXml(xml);
  if (!root) return Fail(root.error());
  Description d;
  if (const XmlNode* dev = root->Child("device")) {
    d.room = dev->ChildText("roomName");
    d.model = dev->ChildText("modelName");
    d.display = dev->ChildText("displayName");
  }
  // A description that gives only a display name still fails.
  if (d.room.empty() && d.model.empty()) return Fail(Error("not a Sonos"));
  return d;
}

Client::Client(ClientOptions options)
    : http_([&] {
        netutil::HttpOptions o;
        o.timeout = options.timeout;
        o.max_body = options.max_body;
        // kCut applies when an answer runs past max_body; as ClientOptions describes, the excess
        // is dropped rather than the call failing.
        o.over_cap = netutil::OverCap::kCut;
        return o;
      }()) {}

Result<std::string> Client::Call(const Context& ctx, std::string_view base,
                                 std::string_view service, std::string_view action,
                                 const Args& args) const {
  Result<netutil::HttpResponse> r = http_.Do(ctx, SOAPRequest(base, service, action, args));
  if (!r) return Fail(r.error());
  // The body is returned unparsed, and callers read from it with Tag.
  if (r->head.code == 200) return std::move(r->body);
  // A fault body carrying <errorCode>701</errorCode> for action Play yields "Sonos refused Play
  // (UPnP error 701)".
  std::string code = Tag(r->body, "errorCode");
  if (!code.empty()) return Fail(Errorf("Sonos refused {} (UPnP error {})", action, code));
  return Fail(Errorf("Sonos answered {}", r->head.status));
}

Result<Description> Client::Describe(const Context& ctx, std::string_view base) const {
  netutil::HttpRequest req;
  req.url = fmt::format("{}{}", base, kDescriptionPath);
  // This per-request cap replaces the client's max_body for descriptions only.
  req.max_body = kDescriptionCap;
  Result<netutil::HttpResponse> r = http_.Do(ctx, req);
  if (!r) return Fail(r.error());
  // Any status other than 200 counts as not a Sonos, with no reason given.
  if (r->head.code != 200) return Fail(Error("not a Sonos"));
  return ParseDescription(r->body);
}

}  // namespace tx::sonos
