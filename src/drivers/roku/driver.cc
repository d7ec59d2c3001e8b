// Attach and discovery of Rokus. See driver.h.
#include "drivers/roku/driver.h"

#include <set>

#include "base/strings.h"
#include "drivers/roku/ecp.h"

namespace tx::roku {

// Fills each empty seam with its default: an HTTP client with a 4 s timeout, and the netutil SSDP
// search and port scan.
Driver::Driver(DriverOptions options) : opt_(std::move(options)) {
  if (!opt_.roku.http) {
    netutil::HttpOptions http;
    http.timeout = 4s;
    opt_.roku.http = std::make_shared<const netutil::HttpClient>(http);
  }
  if (!opt_.ssdp) {
    opt_.ssdp = [](const Context& ctx, const std::string& st, Duration wait) {
      return netutil::SSDPSearch(ctx, st, wait);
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
  // Every attached Roku gets the same RokuOptions, including the one shared HTTP client.
  return std::shared_ptr<core::Instance>(Roku::Start(config, core::HubSink(hub), opt_.roku));
}

std::vector<core::Found> Driver::Discover(const Context& ctx) {
  // The set merges SSDP answers and scanned hosts, so a host found both ways is queried once, in
  // string order. SSDP answers with an empty IP are dropped.
  std::set<std::string> hosts;
  for (const netutil::SSDPResponse& r : opt_.ssdp(ctx, "roku:ecp", opt_.ssdp_wait)) {
    if (!r.IP.empty()) hosts.insert(r.IP);
  }
  for (std::string& host : opt_.scan(ctx, opt_.discovery_port, opt_.scan_dial)) {
    hosts.insert(std::move(host));
  }
  std::vector<core::Found> out;
  for (const std::string& host : hosts) {
    // Cancellation is checked between hosts, and the request itself also gets ctx.
    if (ctx.Done()) break;
    netutil::HttpRequest req;
    req.url = BaseURL(host, opt_.discovery_port) + "/query/device-info";
    req.max_body = kQueryCap;
    Result<netutil::HttpResponse> r = opt_.roku.http->Do(ctx, req);
    if (!r || r->head.code != 200) continue;
    Result<XmlNode> root = ParseXml(r->body);
    // Whatever else answers on the port is not a Roku: a Roku names itself.
    if (!root || root->name != "device-info") continue;
    DeviceInfo info = ReadDeviceInfo(*root);
    // A device-info whose name, friendly name and model are all blank after trimming is skipped.
    if (TrimSpace(info.name).empty() && TrimSpace(info.friendly).empty() &&
        TrimSpace(info.model).empty()) {
      continue;
    }
    core::Found f;
    f.driver = "roku";
    f.host = host;
    // The found port is always kPort, whatever discovery_port was used for the query.
    f.port = kPort;
    // The name falls back from name to friendly name to "Roku " plus the model. A device with only
    // the model "Roku Ultra" becomes "Roku Roku Ultra".
    f.name = !info.name.empty()       ? info.name
             : !info.friendly.empty() ? info.friendly
                                      : "Roku " + info.model;
    f.model = info.model;
    out.push_back(std::move(f));
  }
  return out;
}

std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::roku
