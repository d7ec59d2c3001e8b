// One attached Android TV in developer mode: every command, the status
// probe, the screen reads and the volume are shell commands over the debug
// bridge. Commands, probes and volume sets go through one client; screen
// reads and volume reads through a second, so that they never hold up a
// command.
//
// Thread safety: Command, Poll, Debug and Close may be called from any
// thread. `mu_` guards the fields marked so; it is never held during a
// shell command or a hub call. Close wins every race: once it has been
// called, no task runs another shell command or calls the hub, and when it
// returns every task of the instance has ended.
#ifndef TX_DRIVERS_ANDROIDTV_TV_H_
#define TX_DRIVERS_ANDROIDTV_TV_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "drivers/androidtv/client.h"

namespace tx::androidtv {

inline constexpr int kPort = 5555;

// The one status command of a poll (see status.h for its output).
extern const char kStatusCommand[];
// The screen read: a dump of the view tree, printed.
extern const char kScreenCommand[];

// "host:port", the host in brackets when it holds a colon; port 0 is kPort.
std::string DialAddress(const std::string& host, int port);

struct TVOptions {
  Clock* clock = &Clock::Real();
  ClientOptions client;  // for both clients; its clock is `clock`
};

class TV : public core::Instance, public core::Debugger {
 public:
  // Publishes the device through `sink` (offline, power off) and starts
  // one poll on a task. Never fails.
  static std::shared_ptr<TV> Start(const core::DeviceConfig& config,
                                   std::unique_ptr<core::Sink> sink, TVOptions options);
  ~TV() override;

  // core::Instance.
  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  void Poll() override;
  // core::Debugger: the address, the last status output and screen dump.
  std::string Debug() override;

  const std::string& addr() const { return addr_; }

 private:
  struct Volume {
    int level;
    int max;
  };

  TV(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, TVOptions options);

  // Shell commands. Run refuses once closed; Shell also reports a failure
  // as the device's status.
  Result<std::string> Run(Client& client, const std::string& command);
  Result<std::string> Shell(const std::string& command);
  Status Key(int code);

  Status Pair();
  Status Launch(const std::string& package);
  Status LoadApps();
  Result<std::string> Search(const std::string& current, const std::string& query, bool open);
  Status SetVolume(double value);
  void ReadVolume();
  void ReadVolumeSoon();
  void ReadFocusSoon(Duration delay);
  void PollSoon(Duration delay);
  static std::optional<Volume> ParseVolume(const std::string& text);

  const TVOptions opt_;
  Clock& clock_;
  const std::string host_;
  const std::string name_;
  const std::string addr_;
  Client ctl_;
  Client slow_;
  std::atomic<bool> apps_{false};

  std::mutex mu_;
  std::shared_ptr<Kick> focus_;                     // the pending screen read; guarded by mu_
  std::optional<SteadyTime> last_read_, last_vol_;  // guarded by mu_
  std::string vol_cmd_;                             // "", "-" or a command; guarded by mu_
  bool vol_probing_ = false;                        // a read is finding vol_cmd_; guarded by mu_
  int vol_max_ = 0;                                 // the last maximum read; guarded by mu_
  std::string last_app_, last_act_;                 // guarded by mu_
  std::string last_probe_, last_screen_;            // guarded by mu_

  core::Scaffold life_;  // the waits of commands watch its stop
};

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_TV_H_
