// Attach and discovery of LG TVs. See driver.h.
#include "drivers/lgtv/driver.h"

#include <set>

#include "base/strings.h"
#include "base/xml.h"
#include "netutil/http_client.h"

namespace tx::lgtv {
namespace {

// Second-screen answers are searched first, so they claim an IP before any DIAL answer from the
// same address.
constexpr char kSecondScreen[] = "urn:lge-com:service:webos-second-screen:1";
constexpr char kDial[] = "urn:dial-multiscreen-org:service:dial:1";

// A depth-first search that returns the first "device" element in document order. It can be the
// node passed in itself.
const XmlNode* FindDevice(const XmlNode& n) {
  if (n.name == "device") return &n;
  for (const XmlNode& c : n.children) {
    if (const XmlNode* d = FindDevice(c)) return d;
  }
  return nullptr;
}

}  // namespace

// Empty hooks are filled here, so Discover and Friendly can call them without checking.
Driver::Driver(DriverOptions options) : opt_(std::move(options)) {
  if (!opt_.ssdp) {
    opt_.ssdp = [](const Context& ctx, const std::string& st, Duration wait) {
      return netutil::SSDPSearch(ctx, st, wait);
    };
  }
  if (!opt_.fetch) {
    opt_.fetch = [](const Context& ctx, const std::string& url, Duration limit,
                    size_t cap) -> Result<std::string> {
      netutil::HttpOptions o;
      o.timeout = limit;
      o.max_body = cap;
      // A description over `cap` fails the fetch instead of being cut, as `body_cap`'s note says.
      o.over_cap = netutil::OverCap::kFail;
      Result<netutil::HttpResponse> r = netutil::HttpClient(o).Get(ctx, url);
      if (!r) return Fail(r.error());
      return std::move(r->body);
    };
  }
}

Result<std::shared_ptr<core::Instance>> Driver::Attach(const core::DeviceConfig& config,
                                                       core::Hub& hub) {
  return std::shared_ptr<core::Instance>(TV::Start(config, core::HubSink(hub), opt_.tv));
}

std::vector<core::Found> Driver::Discover(const Context& ctx) {
  std::vector<core::Found> out;
  // Each IP is listed once, even when it answers both searches or answers one search more than
  // once.
  std::set<std::string> taken;
  for (const char* st : {kSecondScreen, kDial}) {
    const bool dial = st == kDial;
    for (const netutil::SSDPResponse& r : opt_.ssdp(ctx, st, opt_.search_wait)) {
      if (taken.contains(r.IP)) continue;
      // DIAL answers are kept only when their Server header mentions webOS. The header is
      // lowercased first, so any letter case matches.
      if (dial && AsciiLower(r.Server).find("webos") == std::string::npos) continue;
      taken.insert(r.IP);
      // Both texts are empty when the description cannot be had, which gives the fallback name
      // below.
      auto [name, model] = Friendly(ctx, r.Location, r.IP);
      core::Found f;
      f.driver = "lgtv";
      f.host = r.IP;
      f.port = kPort;
      f.name = name.empty() ? "LG TV" : name;
      f.model = model;
      f.note = "You'll choose Allow on the TV once";
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::pair<std::string, std::string> Driver::Friendly(const Context& ctx,
                                                     const std::string& location,
                                                     const std::string& ip) {
  // A description is fetched only from the IP that answered. Any other location gives empty texts
  // without a request.
  if (!LocationOn(location, ip)) return {};
  Result<std::string> body = opt_.fetch(ctx, location, opt_.fetch_limit, opt_.body_cap);
  if (!body) return {};
  return ParseDescription(*body);
}

std::pair<std::string, std::string> ParseDescription(std::string_view xml) {
  Result<XmlNode> root = ParseXml(xml);
  if (!root) return {};
  const XmlNode* d = FindDevice(*root);
  if (!d) return {};
  return {d->ChildText("friendlyName"), d->ChildText("modelName")};
}

bool LocationOn(std::string_view location, std::string_view ip) {
  constexpr std::string_view kScheme = "http://";
  if (ip.empty() || location.size() < kScheme.size() ||
      AsciiLower(location.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  std::string_view rest = location.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority.substr(0, authority.rfind(':'));
  return host == ip;
}

// Default options, so the SSDP search and the fetcher are the real ones filled in by the
// constructor.
std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::lgtv
