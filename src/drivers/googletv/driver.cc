// Attach and discovery of Google TVs. See driver.h.
#include "drivers/googletv/driver.h"

#include "drivers/googletv/mdns.h"
#include "drivers/googletv/tv.h"

namespace tx::googletv {

// Empty seams get the production ones: MdnsBrowse with default BrowseOptions, so the query goes to
// the mDNS group, and netutil::ScanPort. Tests pass their own seams instead.
Driver::Driver(DriverOptions options) : opt_(std::move(options)) {
  if (!opt_.browse) {
    opt_.browse = [](const Context& ctx, std::string_view service, Duration wait) {
      return MdnsBrowse(ctx, service, wait);
    };
  }
  if (!opt_.scan) {
    opt_.scan = [](const Context& ctx, int port, Duration timeout) {
      return netutil::ScanPort(ctx, port, timeout);
    };
  }
}

Result<std::shared_ptr<core::Instance>> Driver::Attach(const core::DeviceConfig& config,
                                                       core::Hub& hub) {
  // This is a copy of the TV options. A seam set there wins, and an empty one takes the driver's,
  // so a test seam given to the driver also reaches every attached TV.
  TVOptions tv = opt_.tv;
  if (!tv.browse) tv.browse = opt_.browse;
  if (!tv.scan) tv.scan = opt_.scan;
  return std::shared_ptr<core::Instance>(TV::Start(config, core::HubSink(hub), std::move(tv)));
}

std::vector<core::Found> Driver::Discover(const Context& ctx) {
  std::map<std::string, std::string> names = opt_.browse(ctx, kRemoteService, opt_.browse_wait);
  for (const std::string& host : opt_.scan(ctx, kRemotePort, opt_.scan_dial)) {
    names.emplace(host, "");  // keeps a name mDNS gave
  }
  std::vector<core::Found> out;
  // names is a std::map, so finds come out once per address, ordered by the address string.
  for (const auto& [host, name] : names) {
    core::Found f;
    f.driver = "googletv";
    f.host = host;
    f.port = kRemotePort;
    f.name = name.empty() ? "Android TV" : name;
    f.note = kFoundNote;
    out.push_back(std::move(f));
  }
  return out;
}

std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::googletv
