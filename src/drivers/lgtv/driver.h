// The LG webOS driver (kind "lgtv"): attaches TVs and finds them on the
// local network by SSDP, naming each from its device description.
//
// Thread safety: a Driver holds only its options; Attach and Discover may
// run on any thread at once.
#ifndef TX_DRIVERS_LGTV_DRIVER_H_
#define TX_DRIVERS_LGTV_DRIVER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/model.h"
#include "drivers/lgtv/tv.h"
#include "netutil/ssdp.h"

namespace tx::lgtv {

// Runs one SSDP search for `st` for `wait` under the context.
using SSDPSearcher = std::function<std::vector<netutil::SSDPResponse>(
    const Context& ctx, const std::string& st, Duration wait)>;
// GETs `url` within `limit` and the context and returns at most `cap` bytes
// of the body, whatever the status.
using Fetcher = std::function<Result<std::string>(const Context& ctx, const std::string& url,
                                                  Duration limit, size_t cap)>;

struct DriverOptions {
  TVOptions tv;       // for every attached TV
  SSDPSearcher ssdp;  // empty: netutil::SSDPSearch
  Fetcher fetch;      // empty: netutil::HttpClient
  Duration search_wait = 2s;
  Duration fetch_limit = 2s;
  size_t body_cap = 64 << 10;  // a real description is a few KB; a longer one fails
};

class Driver : public core::Driver {
 public:
  explicit Driver(DriverOptions options = {});

  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return kPort; }
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "lgtv"; }
  std::string Label() const override { return "LG TV (webOS)"; }

  // The friendly name and model of the description at `location`, fetched
  // only when it is an http address on `ip`; empty texts on any failure.
  std::pair<std::string, std::string> Friendly(const Context& ctx, const std::string& location,
                                               const std::string& ip);

 private:
  DriverOptions opt_;
};

// The "friendlyName" and "modelName" of the first "device" element of a
// description document; empty texts when it does not parse.
std::pair<std::string, std::string> ParseDescription(std::string_view xml);

// Whether `location` is an "http://" address whose host is `ip`.
bool LocationOn(std::string_view location, std::string_view ip);

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::lgtv

#endif  // TX_DRIVERS_LGTV_DRIVER_H_
