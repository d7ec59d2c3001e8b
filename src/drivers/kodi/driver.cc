// Attach and discovery of Kodi. See driver.h.
#include "drivers/kodi/driver.h"

namespace tx::kodi {

// Empty options get defaults here: an HTTP client with a 4 s timeout, shared by every attached
// instance and by Discover, and a scanner that calls netutil::ScanPort.
Driver::Driver(DriverOptions options) : opt_(std::move(options)) {
  if (!opt_.kodi.http) {
    netutil::HttpOptions http;
    http.timeout = 4s;
    opt_.kodi.http = std::make_shared<const netutil::HttpClient>(http);
  }
  if (!opt_.scan) {
    opt_.scan = [](const Context& ctx, int port, Duration timeout) {
      return netutil::ScanPort(ctx, port, timeout);
    };
  }
}

Result<std::shared_ptr<core::Instance>> Driver::Attach(const core::DeviceConfig& config,
                                                       core::Hub& hub) {
  return std::shared_ptr<core::Instance>(Kodi::Start(config, core::HubSink(hub), opt_.kodi));
}

std::vector<core::Found> Driver::Discover(const Context& ctx) {
  std::vector<core::Found> out;
  // Hosts from the scan are pinged one at a time, in scan order. A cancelled context stops the
  // loop before the next ping.
  for (const std::string& host : opt_.scan(ctx, opt_.discovery_port, opt_.scan_dial)) {
    if (ctx.Done()) break;
    Result<netutil::HttpResponse> r =
        opt_.kodi.http->Do(ctx, PingRequest(RPCURL(host, opt_.discovery_port)));
    // A failed request or a reply classed as kOther skips the host. Each found entry carries
    // kPort, not discovery_port.
    if (!r) continue;
    const PingReply reply = ReadPing(*r);
    if (reply == PingReply::kOther) continue;
    core::Found f;
    f.driver = "kodi";
    f.host = host;
    f.port = kPort;
    f.name = "Kodi";
    if (reply == PingReply::kKodiWantsLogin) f.note = kLoginNote;
    out.push_back(std::move(f));
  }
  return out;
}

std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::kodi
