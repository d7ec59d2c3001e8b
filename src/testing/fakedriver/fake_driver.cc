// The scripted fake driver and instance.
//
// Thread safety: see fake_driver.h.
#include "testing/fakedriver/fake_driver.h"

#include <algorithm>
#include <utility>

namespace tx::testing {

// Only sets the flag: callers already inside Pass stay held, and nothing waits for the gate to
// close, so no notify is needed.
void Gate::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = false;
  cv_.notify_all();
}

// Counts itself as waiting and wakes AwaitWaiting before blocking, so a test sees the caller
// arrive even when the gate is open and Pass returns at once; the count drops again once the
// caller is let through.
void Gate::Pass() {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !closed_; });
  --waiting_;
}

// Shares cv_ with Pass and Open. wait_for rechecks the count on each notify and returns the
// predicate's last value, so true means at least n callers were inside Pass at once before the
// limit.
bool Gate::AwaitWaiting(size_t n, Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
}

void CallLog::Add(std::string entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(entry));
  cv_.notify_all();
}

std::vector<std::string> CallLog::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

size_t CallLog::Count(const std::string& entry) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::count(entries_.begin(), entries_.end(), entry);
}

// Recounts the whole log on each notify from Add. Entries logged before this call count too, so n
// is a total, not a number of new entries.
bool CallLog::AwaitCount(const std::string& entry, size_t n, Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= n;
  });
}

FakeDriver::FakeDriver(FakeScript script)
    : script_(std::move(script)), log_(std::make_shared<CallLog>()) {}

Result<std::shared_ptr<core::Instance>> FakeDriver::Attach(const core::DeviceConfig& config,
                                                           core::Hub& hub) {
  // The script is copied once under the lock, so a Change made while this call is held at the gate
  // or delayed affects only later calls.
  FakeScript script = Script();
  // Logged before the gate, delay and error, so a test sees the attempt even when the attach is
  // held or fails.
  log_->Add("attach " + config.id + " " + config.host);
  if (script.attach_gate != nullptr &&
      (script.attach_gate_host.empty() || script.attach_gate_host == config.host)) {
    script.attach_gate->Pass();
  }
  if (script.attach_delay > Duration::zero()) {
    // A fresh stop token can never be triggered, so nothing cuts this delay short, not even Close.
    hub.clock().SleepFor(script.attach_delay, std::stop_token());
  }
  // Returns before any instance exists, so nothing is published and Instances does not list it.
  if (script.attach_error) return Fail(*script.attach_error);
  std::shared_ptr<FakeInstance> inst;
  if (script.debug_text) {
    inst = std::make_shared<FakeDebugInstance>(hub, config, script, log_);
  } else {
    inst = std::make_shared<FakeInstance>(hub, config, script, log_);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    instances_.push_back(inst);
  }
  inst->PublishAll();
  return inst;
}

int FakeDriver::DefaultPort() const { return Script().default_port; }

std::vector<core::Found> FakeDriver::Discover(const Context& ctx) {
  FakeScript script = Script();
  log_->Add("discover " + script.kind);
  // Only one branch applies: discover_hold wins over discover_until_done, which wins over
  // discover_delay.
  if (script.discover_hold) {
    script.discover_hold->Wait(Clock::Real(), SteadyTime::max(), {});
  } else if (script.discover_until_done) {
    ctx.WaitUntil(SteadyTime::max());
  } else if (script.discover_delay > Duration::zero()) {
    ctx.Sleep(script.discover_delay);
  }
  // Works on a copy, so filling in the driver leaves the script as it was. For example, with kind
  // "fake" a find with an empty driver comes back as "fake", and one with "x" stays "x".
  std::vector<core::Found> finds = script.finds;
  for (core::Found& f : finds) {
    if (f.driver.empty()) f.driver = script.kind;
  }
  return finds;
}

std::string FakeDriver::Kind() const { return Script().kind; }

std::string FakeDriver::Label() const { return Script().label; }

// Runs under the same lock as Script, so a call copying the script sees either all of the change
// or none of it. Instances already made keep the copy they were given.
void FakeDriver::Change(const std::function<void(FakeScript&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(script_);
}

FakeScript FakeDriver::Script() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_;
}

std::vector<std::shared_ptr<FakeInstance>> FakeDriver::Instances() const {
  std::lock_guard<std::mutex> lock(mu_);
  return instances_;
}

FakeInstance::FakeInstance(core::Hub& hub, core::DeviceConfig config, FakeScript script,
                           std::shared_ptr<CallLog> log)
    : hub_(hub), config_(std::move(config)), script_(std::move(script)), log_(std::move(log)) {
  if (script_.own_task) {
    // TaskLoop gets the jthread's own stop token, which is separate from stop_. The jthread's
    // destructor requests that stop and joins.
    task_ = std::jthread([this](std::stop_token stop) { TaskLoop(stop); });
  }
}

FakeInstance::~FakeInstance() {
  stop_.request_stop();  // the task, if any, is stopped and joined with task_
}

void FakeInstance::Close() {
  closed_.store(true);  // before the log entry that tests wait for
  log_->Add("close " + config_.id);
  // Ends any Command or Poll delay now sleeping on stop_'s token.
  stop_.request_stop();
  if (task_.joinable()) {
    task_.request_stop();
    // Joining from the task itself throws: the hub must never close an
    // instance on one of the instance's own threads.
    task_.join();
  }
}

Status FakeInstance::Command(const std::string& device_id, const core::Command& cmd) {
  // Logged before the gate, so a held command already shows in the log. command_error wins over
  // on_command.
  log_->Add("command " + device_id + " " + cmd.Joined());
  if (script_.command_gate != nullptr) script_.command_gate->Pass();
  if (script_.command_delay > Duration::zero()) {
    hub_.clock().SleepFor(script_.command_delay, stop_.get_token());
  }
  if (script_.command_error) return Fail(*script_.command_error);
  if (script_.on_command) return script_.on_command(*this, device_id, cmd);
  return {};
}

void FakeInstance::Poll() {
  log_->Add("poll " + config_.id);
  if (script_.poll_gate != nullptr) script_.poll_gate->Pass();
  if (script_.poll_delay > Duration::zero()) {
    hub_.clock().SleepFor(script_.poll_delay, stop_.get_token());
  }
  if (script_.on_poll) script_.on_poll(*this);
  // Logged only after the gate, the delay (or its early end on Close) and on_poll, so a test that
  // waits for it knows the whole poll has finished.
  log_->Add("poll-done " + config_.id);
}

void FakeInstance::PublishAll() {
  core::Device d;
  d.id = config_.id;
  d.driver = script_.kind;
  d.kind = script_.device_kind;
  d.name = config_.name.empty() ? "Fake " + config_.host : config_.name;
  d.model = script_.model;
  d.host = config_.host;
  d.online = script_.online;
  d.caps = script_.caps;
  hub_.Publish(config_.id, d);
  // Each sub-record copies the main record and changes only its ID, name and parent. For example,
  // config "tv1" named "Den" with suffix "z2" publishes "tv1-z2" named "Den z2", also under "tv1".
  for (const std::string& suffix : script_.sub_records) {
    core::Device sub = d;
    sub.id = config_.id + "-" + suffix;
    sub.name = d.name + " " + suffix;
    sub.parent = config_.id;
    hub_.Publish(config_.id, sub);
  }
}

// Without own_task there is no thread to take entries from the queue, so fn never runs.
void FakeInstance::RunOnTask(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(task_mu_);
  task_queue_.push_back(std::move(fn));
  task_cv_.notify_all();
}

void FakeInstance::TaskLoop(std::stop_token stop) {
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(task_mu_);
      // Returns false only when stop is requested while the queue is empty. Entries queued earlier
      // still run one at a time, and fn runs outside the lock, so it may call RunOnTask itself.
      if (!task_cv_.wait(lock, stop, [&] { return !task_queue_.empty(); })) return;
      fn = std::move(task_queue_.front());
      task_queue_.pop_front();
    }
    fn();
  }
}

std::string FakeDebugInstance::Debug() {
  log().Add("debug " + config().id);
  // Yields "" when the script has no text, for example when the instance was constructed directly.
  return script().debug_text.value_or("");
}

}  // namespace tx::testing
