// One attached Shelly: the probe of its "/shelly" answer (blocking at
// attach, repeated by polls while nothing is known of the device), its
// status reads and its switch and brightness commands, each one HTTP GET.
// Also the requests themselves, which discovery shares.
//
// Thread safety: Command, Poll and Close may be called from any thread, and
// polls may overlap (the hub's and the first one). What is known of the
// device is guarded by the instance's lock, which is never held while a
// request runs or the sink is called. Once Close has been called no record
// changes, and when it returns the first poll has ended.
#ifndef TX_DRIVERS_SHELLY_SHELLY_H_
#define TX_DRIVERS_SHELLY_SHELLY_H_

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "drivers/shelly/protocol.h"
#include "netutil/http_client.h"

namespace tx::shelly {

// The longest answer read: a Shelly's answers are a few KiB.
inline constexpr size_t kAnswerCap = 256 << 10;

// The client every request goes through: 3 s for the whole request, an
// answer read up to kAnswerCap.
std::shared_ptr<const netutil::HttpClient> NewHttpClient();

// GETs `url`. Status 200 succeeds; with `decode` the body is decoded as
// JSON (a body cut at the client's cap, or holding more than
// json::kMaxDeviceValues values, is a decoding error), without it the
// result is null and the body is not looked at. Status 401 fails with
// ErrPasswordSet, any other with "Shelly answered <status line>" (for 404
// wrapping ErrNotFound); transport errors are returned as they are.
const Error& ErrPasswordSet();  // kPasswordSet
const Error& ErrNotFound();     // the device has no such resource
Result<Json> GetJSON(const netutil::HttpClient& http, const Context& ctx, const std::string& url,
                     bool decode);

// Asks base + "/shelly". An answer with neither type, generation nor app
// fails with kNotAShelly.
Result<Info> Probe(const netutil::HttpClient& http, const Context& ctx, const std::string& base);

struct ShellyOptions {
  Clock* clock = &Clock::Real();
  // The driver's client; made with NewHttpClient when empty.
  std::shared_ptr<const netutil::HttpClient> http;
};

class Shelly : public core::Instance {
 public:
  // Probes the device (blocking for at most one request), keeps what it
  // learns in the stored settings ("gen", "type", "app"), publishes the
  // record through `sink` (from the stored cache when the probe failed) and
  // starts the first poll on a task of its own. Never fails.
  static std::shared_ptr<Shelly> Start(const core::DeviceConfig& config,
                                       std::unique_ptr<core::Sink> sink, ShellyOptions options);
  ~Shelly() override;

  // core::Instance.
  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  // Probes first while nothing is known, then reads the status. A
  // first-generation relay whose "/relay/0" is not found is asked once for
  // "/light/0"; when that answers, the device is a light from then on.
  // The password text shows while the device refuses the login.
  void Poll() override;

  const std::string& base() const { return base_; }

 private:
  Shelly(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, ShellyOptions options);

  Info info() const;
  // Takes a probe's answer and writes the stored cache.
  void Learn(const Info& in);
  Status Set(const Info& in, bool on, int level);
  // The status answer of `in`'s channel; a relay not found tries the light
  // path once and keeps it when it answers (`in` then says so).
  Result<Json> ReadStatus(Info& in);

  const ShellyOptions opt_;
  const std::string base_;

  mutable std::mutex mu_;
  Info in_;                   // guarded by mu_
  bool tried_light_ = false;  // guarded by mu_: "/light/0" was tried

  core::Scaffold life_;  // the first poll runs on its tasks
};

}  // namespace tx::shelly

#endif  // TX_DRIVERS_SHELLY_SHELLY_H_
