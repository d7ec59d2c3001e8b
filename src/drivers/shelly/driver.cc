// Attach and discovery of Shellys. See driver.h.
#include "drivers/shelly/driver.h"

#include "core/sink.h"

namespace tx::shelly {

Driver::Driver(DriverOptions options) : opt_(std::move(options)) {
  // Fills in a default HTTP client when none is given, so Discover can dereference
  // opt_.shelly.http without a check, and attached Shellys get the same options.
  if (!opt_.shelly.http) opt_.shelly.http = NewHttpClient();
  if (!opt_.scan) {
    opt_.scan = [](const Context& ctx, int port, Duration timeout) {
      return netutil::ScanPort(ctx, port, timeout);
    };
  }
}

Result<std::shared_ptr<core::Instance>> Driver::Attach(const core::DeviceConfig& config,
                                                       core::Hub& hub) {
  return std::shared_ptr<core::Instance>(Shelly::Start(config, core::HubSink(hub), opt_.shelly));
}

std::vector<core::Found> Driver::Discover(const Context& ctx) {
  std::vector<core::Found> out;
  for (const std::string& host : opt_.scan(ctx, opt_.discovery_port, opt_.scan_dial)) {
    // Checked before each probe, so no probe starts once ctx has ended; a probe already running
    // receives ctx and ends with it.
    if (ctx.Done()) break;
    Result<Info> in = Probe(*opt_.shelly.http, ctx, BaseURL(host, opt_.discovery_port));
    // Hosts whose probe fails are dropped without a find.
    if (!in) continue;
    core::Found f;
    f.driver = "shelly";
    f.host = host;
    f.port = opt_.discovery_port;
    f.model = ModelOf(*in);
    // An empty device name falls back to the model, e.g. model SHDM-2 gives "Shelly SHDM-2".
    f.name = in->name.empty() ? "Shelly " + f.model : in->name;
    // Either auth flag alone sets the note.
    if (in->auth || in->auth_en) f.note = kPasswordNote;
    out.push_back(std::move(f));
  }
  return out;
}

std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::shelly
