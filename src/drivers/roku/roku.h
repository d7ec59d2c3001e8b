// One attached Roku: its commands (key presses and launches, each one HTTP
// POST), its poll (the device-info, active-app, media-player and apps
// queries) and the re-poll that follows most commands.
//
// Thread safety: Command, Poll and Close may be called from any thread, and
// polls may overlap (the hub's, the re-polls'); the flags they share are
// atomic and every record change goes through the sink. Nothing is held
// while a request runs or the sink is called. Once Close has been called no
// record changes, and when it returns every task of the instance has ended.
#ifndef TX_DRIVERS_ROKU_ROKU_H_
#define TX_DRIVERS_ROKU_ROKU_H_

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/xml.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "netutil/http_client.h"

namespace tx::roku {

// The record's texts for a device that does not answer, and for one that
// refuses control.
inline constexpr char kUnreachable[] = "Not reachable";
inline constexpr char kRefused[] =
    "the Roku refused: set Settings > System > Advanced system settings > Control by mobile "
    "apps to Enabled";

// The most of an answer the driver reads: real device-info, active-app and
// media-player answers are a few KB, app lists some tens. A longer answer
// fails its query.
inline constexpr size_t kQueryCap = 32 << 10;
inline constexpr size_t kAppsCap = 256 << 10;

struct RokuOptions {
  Clock* clock = &Clock::Real();
  // The driver's client; shared by every instance and by discovery.
  std::shared_ptr<const netutil::HttpClient> http;
  Duration repoll = 800ms;  // after a command that may change the state
};

class Roku : public core::Instance {
 public:
  // Publishes the record through `sink` and starts the first poll on a task
  // of its own. Never fails.
  static std::shared_ptr<Roku> Start(const core::DeviceConfig& config,
                                     std::unique_ptr<core::Sink> sink, RokuOptions options);
  ~Roku() override;

  // core::Instance.
  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  void Poll() override;

  const std::string& base() const { return base_; }
  // Re-polls started by commands so far.
  int RepollsForTest() const { return repolls_.load(); }

 private:
  Roku(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, RokuOptions options);

  Status Send(const core::Command& cmd);
  // GET of `path`, its answer read up to `cap` bytes and parsed.
  Result<XmlNode> Get(const std::string& path, size_t cap = kQueryCap);
  Status Post(const std::string& path);
  Status Key(const std::string& name);
  Status LoadApps();

  // Going offline also drops the media state (what played, where).
  void SetOnline(bool online, const std::string& error);

  const RokuOptions opt_;
  const std::string base_;
  std::atomic<bool> apps_{false};
  std::atomic<int> repolls_{0};
  core::Scaffold life_;  // the first poll and the re-polls run on its tasks
};

}  // namespace tx::roku

#endif  // TX_DRIVERS_ROKU_ROKU_H_
