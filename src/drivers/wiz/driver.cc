// Attach and discovery of WiZ devices. See driver.h.
#include "drivers/wiz/driver.h"

#include <set>

#include "netutil/addr.h"

namespace tx::wiz {

Driver::Driver(DriverOptions options) : opt_(std::move(options)) {
  if (!opt_.broadcasts) opt_.broadcasts = [] { return netutil::Broadcasts(); };
}

Result<std::shared_ptr<core::Instance>> Driver::Attach(const core::DeviceConfig& config,
                                                       core::Hub& hub) {
  return std::shared_ptr<core::Instance>(Wiz::Start(config, core::HubSink(hub), opt_.wiz));
}

std::vector<core::Found> Driver::Discover(const Context&) {
  netutil::UDPOptions o;
  o.broadcast = true;
  Result<netutil::UDPSocket> sock = netutil::UDPSocket::Open(o);
  if (!sock) return {};
  const std::string question = Request("getSystemConfig");
  for (const std::string& addr : opt_.broadcasts()) {
    (void)sock->SendTo(addr, kPort, question);  // not an IPv4 address, or not sent: skipped
  }
  // The read time is fixed: the answers of a short broadcast are always
  // waited for.
  const Context reading = Context::Background(opt_.wiz.clock);
  const SteadyTime deadline = reading.clock().Now() + opt_.discovery_read;
  std::vector<core::Found> out;
  std::set<std::string> taken;
  std::vector<netutil::Datagram> one(1);
  while (out.size() < kMaxDiscovered) {
    Result<netutil::Datagram> got = sock->Read(reading, deadline, 2048);
    if (!got) break;
    if (opt_.on_answer) opt_.on_answer(*got);
    if (taken.contains(got->host)) continue;
    one[0] = std::move(*got);
    std::vector<core::Found> found = Finds(one);
    if (found.empty()) continue;  // a later answer of the sender may still count
    taken.insert(found[0].host);
    out.push_back(std::move(found[0]));
  }
  return out;
}

std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::wiz
