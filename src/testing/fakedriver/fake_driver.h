// A scripted driver and instance for tests of the hub and of what sits on
// it (the API, activities, the network watch).
//
// A FakeDriver is made from a FakeScript: its kind and default port, the
// records its instances publish, delays (on the hub's clock) and errors for
// Attach, Command and Poll, gates that hold those calls for race tests, an
// optional Debugger text and the finds of Discover. Every call is written to
// a shared CallLog that tests read.
//
// Thread safety: Gate, CallLog, FakeDriver and FakeInstance may be used from
// any thread.
#ifndef TX_TESTING_FAKEDRIVER_FAKE_DRIVER_H_
#define TX_TESTING_FAKEDRIVER_FAKE_DRIVER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/hub.h"
#include "core/model.h"
#include "testing/wait_limit.h"

namespace tx::testing {

// Holds callers of Pass while it is closed. Open lets every waiter through.
class Gate {
 public:
  void Close();
  void Open();
  // Returns at once while open; otherwise waits until Open.
  void Pass();
  // Waits (in real time, up to `limit`) until at least n callers wait in
  // Pass. Returns false when the limit passed first.
  bool AwaitWaiting(size_t n, Duration limit = kEventuallyLimit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  size_t waiting_ = 0;   // guarded by mu_
};

// The calls that fake drivers and instances received, in order. Entries:
// "attach <config id> <host>", "close <config id>",
// "command <device id> <cap>.<action>", "poll <config id>",
// "poll-done <config id>", "debug <config id>", "discover <kind>".
class CallLog {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  // How many entries equal `entry`.
  size_t Count(const std::string& entry) const;
  // Waits (in real time, up to `limit`) until Count(entry) >= n.
  bool AwaitCount(const std::string& entry, size_t n, Duration limit = kEventuallyLimit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;  // guarded by mu_
};

class FakeInstance;

// What a fake driver and its instances do.
struct FakeScript {
  std::string kind = "fake";
  std::string label = "Fake device";
  int default_port = 8080;

  // The record published for the config at Attach: ID, host and name come
  // from the config (the name "Fake <host>" when it has none).
  std::string device_kind = "tv";
  std::string model{};
  Json caps = Json::object();
  bool online = true;
  // Further records of the same instance: ID "<config id>-<suffix>", parent
  // the config's ID (like a receiver's zone 2).
  std::vector<std::string> sub_records{};

  // Delays on the hub's clock. Command and Poll delays end early on Close.
  Duration attach_delay{0};
  Duration command_delay{0};
  Duration poll_delay{0};
  std::optional<Error> attach_error{};   // returned by Attach, nothing published
  std::optional<Error> command_error{};  // returned by every Command

  // Gates held before the call does anything but log. attach_gate holds
  // only Attach calls for attach_gate_host, or all when that is empty.
  Gate* attach_gate = nullptr;
  std::string attach_gate_host{};
  Gate* command_gate = nullptr;
  Gate* poll_gate = nullptr;

  // When set, instances are Debuggers returning this text.
  std::optional<std::string> debug_text{};
  // When set, instances run a task of their own that Close stops and joins.
  bool own_task = false;

  // Discover returns these (their driver set to `kind` when empty), after
  // discover_delay, or when its context ends if discover_until_done.
  std::vector<core::Found> finds{};
  Duration discover_delay{0};
  bool discover_until_done = false;
  // When set, Discover ignores its context and returns only once this fires.
  std::shared_ptr<Once> discover_hold{};

  // Called by Command after the gate and delay when there is no
  // command_error; its result is returned. Absent: success.
  std::function<Status(FakeInstance&, const std::string&, const core::Command&)> on_command{};
  // Called by Poll after the gate and delay.
  std::function<void(FakeInstance&)> on_poll{};
};

class FakeDriver : public core::Driver {
 public:
  explicit FakeDriver(FakeScript script);

  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override;
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override;
  std::string Label() const override;

  // Changes the script for calls that start from now on.
  void Change(const std::function<void(FakeScript&)>& change);
  FakeScript Script() const;

  CallLog& log() { return *log_; }
  // Every instance made so far, oldest first.
  std::vector<std::shared_ptr<FakeInstance>> Instances() const;

 private:
  mutable std::mutex mu_;
  FakeScript script_;                                     // guarded by mu_
  std::vector<std::shared_ptr<FakeInstance>> instances_;  // guarded by mu_
  std::shared_ptr<CallLog> log_;
};

class FakeInstance : public core::Instance {
 public:
  FakeInstance(core::Hub& hub, core::DeviceConfig config, FakeScript script,
               std::shared_ptr<CallLog> log);
  ~FakeInstance() override;

  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  void Poll() override;

  // Publishes the instance's records (as Attach does).
  void PublishAll();
  // Runs fn on the instance's own task (own_task must be set) and returns
  // at once; fn runs unless the instance is closed first.
  void RunOnTask(std::function<void()> fn);

  bool closed() const { return closed_.load(); }
  core::Hub& hub() { return hub_; }
  const core::DeviceConfig& config() const { return config_; }
  const FakeScript& script() const { return script_; }
  CallLog& log() { return *log_; }

 private:
  void TaskLoop(std::stop_token stop);

  core::Hub& hub_;
  const core::DeviceConfig config_;
  const FakeScript script_;
  std::shared_ptr<CallLog> log_;
  std::atomic<bool> closed_{false};
  std::stop_source stop_;  // ends the delays on Close

  std::mutex task_mu_;
  std::condition_variable_any task_cv_;
  std::deque<std::function<void()>> task_queue_;  // guarded by task_mu_
  std::jthread task_;
};

// A FakeInstance that also answers Debug with the script's text.
class FakeDebugInstance : public FakeInstance, public core::Debugger {
 public:
  using FakeInstance::FakeInstance;
  std::string Debug() override;
};

}  // namespace tx::testing

#endif  // TX_TESTING_FAKEDRIVER_FAKE_DRIVER_H_
