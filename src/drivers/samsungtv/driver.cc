// Attach and discovery of Samsung TVs. See driver.h.
#include "drivers/samsungtv/driver.h"

#include <set>

#include "base/strings.h"
#include "netutil/http_client.h"

namespace tx::samsungtv {
namespace {

// Search target for Samsung's remote-control receiver. It is searched first, so a TV that answers
// both searches is reported from this search's answers.
constexpr char kRemoteReceiver[] = "urn:samsung.com:device:RemoteControlReceiver:1";
constexpr char kDial[] = "urn:dial-multiscreen-org:service:dial:1";

}  // namespace

// An empty searcher is replaced by the real SSDP search, so tests can inject answers through
// DriverOptions while NewDriver's default options still search the network.
Driver::Driver(DriverOptions options) : opt_(std::move(options)) {
  if (!opt_.ssdp) {
    opt_.ssdp = [](const Context& ctx, const std::string& st, Duration wait) {
      return netutil::SSDPSearch(ctx, st, wait);
    };
  }
}

Result<std::shared_ptr<core::Instance>> Driver::Attach(const core::DeviceConfig& config,
                                                       core::Hub& hub) {
  return std::shared_ptr<core::Instance>(TV::Start(config, core::HubSink(hub), opt_.tv));
}

std::vector<core::Found> Driver::Discover(const Context& ctx) {
  std::vector<core::Found> out;
  std::set<std::string> seen;
  for (const char* st : {kRemoteReceiver, kDial}) {
    for (const netutil::SSDPResponse& r : opt_.ssdp(ctx, st, opt_.search_wait)) {
      // `seen` spans both searches. An address that answers twice, or in both searches, is probed
      // only once, and an address whose probe failed is marked too, so it is not probed again.
      if (!seen.insert(r.IP).second) continue;
      Result<Info> info = GetInfo(ctx, netutil::BaseURL(r.IP, opt_.rest_port), opt_.rest_timeout);
      if (!info) continue;
      // The device's own name wins and the top-level name is the fallback. A leading "[TV] " (5
      // characters) is then cut, e.g. "[TV] Top name" becomes "Top name".
      std::string name = info->device_name.empty() ? info->name : info->device_name;
      if (StartsWith(name, "[TV] ")) name.erase(0, 5);
      core::Found f;
      f.driver = "samsungtv";
      f.host = r.IP;
      // The find carries the TLS channel port, not the REST port that was probed.
      f.port = kTLSPort;
      f.name = name;
      f.model = info->model;
      f.note = "You'll choose Allow on the TV once";
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::samsungtv
