// Attach and discovery of Sonos speakers. See driver.h.
#include "drivers/sonos/driver.h"

#include <set>

namespace tx::sonos {

Driver::Driver(DriverOptions options) : opt_(std::move(options)) {
  // The client is built from opt_.client only when the caller gave none, so a supplied client
  // makes opt_.client unused; speakers started by Attach and the descriptions made by Discover all
  // go through this one client.
  if (!opt_.speaker.client) opt_.speaker.client = std::make_shared<const Client>(opt_.client);
  if (!opt_.ssdp) {
    // An empty searcher becomes netutil::SSDPSearch with no target, so the search can be swapped
    // out while the rest of Discover stays the same.
    opt_.ssdp = [](const Context& ctx, const std::string& st, Duration wait) {
      return netutil::SSDPSearch(ctx, st, wait);
    };
  }
}

Result<std::shared_ptr<core::Instance>> Driver::Attach(const core::DeviceConfig& config,
                                                       core::Hub& hub) {
  return std::shared_ptr<core::Instance>(Speaker::Start(config, core::HubSink(hub), opt_.speaker));
}

std::vector<core::Found> Driver::Discover(const Context& ctx) {
  std::vector<core::Found> out;
  std::set<std::string> seen;
  for (const netutil::SSDPResponse& r : opt_.ssdp(ctx, kZonePlayer, opt_.ssdp_wait)) {
    if (ctx.Done()) break;
    // Each IP is described at most once: a speaker that answers twice gives one find, and an
    // address whose description fails is not tried again.
    if (r.IP.empty() || !seen.insert(r.IP).second) continue;
    Result<Description> d = opt_.speaker.client->Describe(ctx, BaseURL(r.IP, kPort));
    if (!d) continue;
    core::Found f;
    f.driver = "sonos";
    f.host = r.IP;
    f.port = kPort;
    // With no room name the model names it: room "" and model "PLAY:3" give "Sonos PLAY:3".
    f.name = d->room.empty() ? "Sonos " + d->model : d->room;
    f.model = d->model;
    out.push_back(std::move(f));
  }
  return out;
}

std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::sonos
