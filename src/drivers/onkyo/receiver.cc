// The receiver instance: connection loop, send, message handling and
// commands. See receiver.h.
#include "drivers/onkyo/receiver.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "base/json.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/time.h"
#include "core/caps.h"
#include "drivers/onkyo/eiscp.h"
#include "drivers/onkyo/state.h"
#include "netutil/addr.h"
#include "netutil/neterr.h"

namespace tx::onkyo {
namespace {

// A waiter holds at most 16 messages. ReadLoop drops further ones for that waiter until it drains,
// so in a flood a Send's answer can be lost and Send returns "" at its deadline.
constexpr size_t kWaiterDepth = 16;

// Chosen by DialFailedText only when the dial error's kind is a refusal; every other dial failure
// shows kUnreachableText.
constexpr char kRefusedText[] =
    "The receiver turned the connection down, or its address changed. Turn it off at the wall "
    "for 30 seconds, then on again.";
constexpr char kUnreachableText[] = "Not reachable. Is it on, with Network Standby enabled?";
constexpr char kZone2Unreachable[] = "Receiver not reachable";
// Shown through Trouble when a connection ends before opt_.long_lived has passed.
constexpr char kFlappingText[] =
    "The receiver keeps closing the connection right after it opens. Turn the receiver off at "
    "the wall for 30 seconds, then on again.";
constexpr char kZone2Flapping[] = "Receiver keeps closing the connection";
// Send's error when no usable connection appears within opt_.connect_wait, or when the receiver is
// stopping.
constexpr char kNoConnection[] =
    "can't reach the receiver right now. Is it on, with Network Standby enabled?";

// The value of a command as the notes print it.
std::string ValueText(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return json::FormatPlain(v.get<double>());
  return json::Write(v);
}

bool IsNumber(const Json& j) { return j.is_number(); }

}  // namespace

const char* DialFailedText(const Error& dial_error) {
  return netutil::KindOf(dial_error) == netutil::NetKind::kRefused ? kRefusedText
                                                                   : kUnreachableText;
}

// QueryAll sends these in this order, one every opt_.query_gap. NRIQSTN comes first, so model,
// volume scale and inputs arrive early. The end-to-end test treats ZTNQSTN, the last, as the sign
// that start-up has finished.
const std::vector<std::string>& StartupQueries() {
  static const std::vector<std::string> kQueries = {
      "NRIQSTN", "PWRQSTN", "MVLQSTN", "AMTQSTN", "SLIQSTN", "LMDQSTN", "NSTQSTN",
      "NTIQSTN", "NATQSTN", "NALQSTN", "ZPWQSTN", "ZVLQSTN", "ZMTQSTN", "SLZQSTN",
      "NLTQSTN", "SPIQSTN", "TCLQSTN", "CMTQSTN", "CTLQSTN", "SWLQSTN", "SPAQSTN",
      "SPBQSTN", "TFRQSTN", "TSWQSTN", "MOTQSTN", "LTNQSTN", "ZTNQSTN",
  };
  return kQueries;
}

// Port 0 means kPort, 60128. The zone 2 record's id is the main id plus "-zone2".
Receiver::Receiver(const core::DeviceConfig& config, std::unique_ptr<Sink> sink,
                   ReceiverOptions options)
    : opt_(std::move(options)),
      clock_(*opt_.clock),
      host_(config.host),
      port_(config.port == 0 ? kPort : config.port),
      addr_(netutil::JoinHostPort(config.host, port_)),
      stored_name_(config.name),
      main_id_(config.id),
      z2_id_(config.id + "-zone2"),
      notes_(clock_),
      inputs_(DefaultInputs()),
      timers_(clock_),
      life_(std::move(sink), config.id, opt_.clock) {}

// Fills in a TCP dialer when none is given. It then publishes an offline main record with default
// caps and starts the timer loop and the looped Run. Both loops capture a raw pointer, so they
// must end before the Receiver goes; the destructor calls Close.
std::shared_ptr<Receiver> Receiver::Start(const core::DeviceConfig& config,
                                          std::unique_ptr<Sink> sink, ReceiverOptions options) {
  if (!options.dial) {
    Clock* clock = options.clock;
    options.dial = [clock](const Context& ctx, const std::string& host, int port,
                           Duration timeout) {
      return netutil::DialTCP(ctx, host, port, timeout, clock);
    };
  }
  std::shared_ptr<Receiver> r(new Receiver(config, std::move(sink), std::move(options)));
  core::Device d;
  d.id = r->main_id_;
  d.driver = "onkyo";
  d.kind = core::kKindReceiver;
  d.name = r->stored_name_.empty() ? "Receiver" : r->stored_name_;
  d.host = r->host_;
  d.online = false;
  {
    // mu_ guards max_vol_, divisor_ and inputs_, which VolumeCaps and OptionsJson read here.
    std::lock_guard lock(r->mu_);
    d.caps[core::kCapPower] = {{"on", false}};
    d.caps[core::kCapVolume] = r->VolumeCaps();
    d.caps[core::kCapVolume]["muted"] = false;
    d.caps[core::kCapInput] = {{"options", core::OptionsJson(r->inputs_)}};
  }
  d.caps[core::kCapSoundMode] = {{"options", core::OptionsJson(SoundModes())}};
  d.caps[core::kCapMedia] = {
      {"active", false}, {"controls", Json::array({"play_pause", "prev", "next", "rew", "ff"})}};
  d.caps[core::kCapBrowse] = {{"items", Json::array()},
                              {"services", core::OptionsJson(BrowseServices())}};
  r->life_.Spawn([raw = r.get()](std::stop_token stop) { raw->timers_.Run(stop); });
  r->life_.StartLooped(std::move(d), [raw = r.get()](std::stop_token stop) { raw->Run(stop); });
  return r;
}

Receiver::~Receiver() { Close(); }

// ---- Notes and Debug.

void Receiver::AddNote(std::string text) { notes_.Add(text); }

// With no notes yet, the header line is followed by an empty line.
std::string Receiver::Debug() {
  std::string lines = notes_.Lines();
  return "Receiver connection (" + addr_ + "):\n" + (lines.empty() ? "\n" : lines);
}

// Closing the connection ends ReadLoop's read, which has no deadline between messages. Notifying
// kick_ cuts short a backoff wait in Run. The connection is copied under mu_ and closed outside
// it.
void Receiver::Close() {
  life_.Close([this] {
    std::shared_ptr<netutil::Conn> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    if (conn) (void)conn->Close();
    kick_.Notify();
  });
}

// ---- Connection.

std::shared_ptr<netutil::Conn> Receiver::CurrentConn() {
  std::lock_guard lock(mu_);
  return conn_;
}

// During probation, after polls went unanswered, commands get no connection until the receiver
// answers again. Send then waits up to connect_wait.
std::shared_ptr<netutil::Conn> Receiver::CommandConn() {
  std::lock_guard lock(mu_);
  return probation_ ? nullptr : conn_;
}

// write_mu_ keeps frames from QueryAll, Send, the tone timer and Poll from interleaving on one
// socket. Each write gets its own deadline.
Status Receiver::Write(netutil::Conn& conn, const std::string& command) {
  std::lock_guard lock(write_mu_);
  (void)conn.SetWriteDeadline(clock_.Now() + opt_.write_timeout);
  return conn.Write(Frame(kUnitReceiver, command));
}

// fail_since_ marks the first failure of a run of them. Once the receiver has ever been connected,
// failures younger than opt_.grace are hidden. Before the first connection they are shown at once,
// which is why an address that refuses shows the refusal immediately.
void Receiver::Trouble(const std::string& main_text, const std::string& zone2_text) {
  SteadyTime now = clock_.Now();
  if (!fail_since_) fail_since_ = now;
  if (ever_up_ && now - *fail_since_ < opt_.grace) return;
  bool z2;
  {
    std::lock_guard lock(mu_);
    z2 = z2_pub_;
  }
  life_.hub().SetOnline(main_id_, false, main_text);
  if (z2) life_.hub().SetOnline(z2_id_, false, zone2_text);
}

// Dials, reads until the connection ends, then picks the wait before the next dial. That wait is
// the backoff after a failed dial, a dead connection or a short-lived one, and reconnect_pause
// after a long-lived one.
void Receiver::Run(std::stop_token stop) {
  Context ctx(stop, &clock_);
  Duration backoff = opt_.backoff_first;
  auto next = [&] {
    // Doubles only while below backoff_double_below, so it stops growing at the first value that
    // reaches it.
    if (backoff < opt_.backoff_double_below) backoff *= 2;
  };
  while (!life_.closed() && !stop.stop_requested()) {
    Result<std::unique_ptr<netutil::Conn>> dialed = opt_.dial(ctx, host_, port_, opt_.dial_timeout);
    if (!dialed) {
      if (life_.closed()) return;
      Note("can't connect: {}", dialed.error().message());
      Trouble(DialFailedText(dialed.error()), kZone2Unreachable);
      (void)clock_.WaitFor(backoff, stop, &kick_);
      next();
      continue;
    }
    std::shared_ptr<netutil::Conn> conn = std::move(*dialed);
    SteadyTime start = clock_.Now();  // the connection's life counts from the dial
    bool z2;
    bool probation;
    {
      std::lock_guard lock(mu_);
      // Checking closed under mu_ means Close either finds conn_ set and closes it, or Run sees
      // the close here and closes the new connection itself.
      if (life_.closed()) {
        (void)conn->Close();
        return;
      }
      conn_ = conn;
      unanswered_ = 0;
      z2 = z2_pub_;
      probation = probation_;
    }
    Note("connected");
    (void)conn->SetKeepAlive(opt_.keep_alive);  // best effort: only a dead peer goes unnoticed
    ever_up_ = true;
    // A connection opened during probation leaves the records offline; ReadLoop brings them back
    // on its first message.
    if (!probation) {
      life_.hub().SetOnline(main_id_, true, "");
      if (z2) life_.hub().SetOnline(z2_id_, true, "");
    }
    // The queries go out on their own thread, so ReadLoop reads their answers as they come.
    life_.Spawn([this, conn](std::stop_token st) { QueryAll(conn, st); });

    Error err = ReadLoop(*conn);

    bool dead;
    {
      std::lock_guard lock(mu_);
      // Cleared only if still this connection; dead_ was set by CheckPollAnswer to this
      // connection's pointer.
      if (conn_ == conn) conn_.reset();
      dead = dead_ == conn.get();
      dead_ = nullptr;
      if (dead) probation_ = true;
    }
    (void)conn->Close();
    Duration lived = clock_.Now() - start;
    // Rounded to the nearest second: adding 500 ms before flooring turns 2.6 s into 3 s and 2.4 s
    // into 2 s.
    Note("connection ended after {}: {}",
         FormatDuration(std::chrono::floor<std::chrono::seconds>(lived + 500ms)),
         dead ? "the receiver stopped answering" : err.message());
    if (life_.closed()) return;
    // A dead connection skips the grace period and goes offline at once, with the backoff wait
    // that a failed dial gets.
    if (dead) {
      // Polls went unanswered for seconds already: shown at once, and the
      // failures that follow count from here.
      if (!fail_since_) fail_since_ = clock_.Now();
      {
        std::lock_guard lock(mu_);
        z2 = z2_pub_;
      }
      life_.hub().SetOnline(main_id_, false, kUnreachableText);
      if (z2) life_.hub().SetOnline(z2_id_, false, kZone2Unreachable);
      (void)clock_.WaitFor(backoff, stop, &kick_);
      next();
      continue;
    }
    // A connection that lasted clears the failure clock and resets the backoff. The pause is not
    // cut short by kick_.
    if (lived >= opt_.long_lived) {
      fail_since_.reset();
      if (!clock_.SleepFor(opt_.reconnect_pause, stop)) return;
      backoff = opt_.backoff_first;
      continue;
    }
    // A short-lived connection counts as trouble, so repeated quick closes show kFlappingText once
    // grace has run out.
    Trouble(kFlappingText, kZone2Flapping);
    if (!clock_.SleepFor(backoff, stop)) return;
    next();
  }
}

// There is no read deadline between messages, so a silent receiver blocks here until
// CheckPollAnswer or Close closes the socket. frame_timeout applies only once a message has begun
// to arrive.
Error Receiver::ReadLoop(netutil::Conn& conn) {
  (void)conn.SetReadDeadline(SteadyTime{});
  // A silent receiver is left alone; one that stops inside a frame is not.
  bool begun = false;
  ReadFn read = [&](char* buf, size_t n) -> Result<size_t> {
    Result<size_t> got = conn.Read(buf, n);
    if (got && !begun) {
      begun = true;
      (void)conn.SetReadDeadline(clock_.Now() + opt_.frame_timeout);
    }
    return got;
  };
  while (true) {
    begun = false;
    Result<std::string> msg = ReadMessage(read);
    if (!msg) {
      // A timeout counts as a stall only if bytes of this message had arrived; this text is what
      // Debug shows, "nothing more for 5s" in the end-to-end test.
      if (begun && msg.error().Is(netutil::ErrTimeout())) {
        return Errorf("the receiver stopped in the middle of a message (nothing more for {})",
                      FormatDuration(opt_.frame_timeout));
      }
      return msg.error();
    }
    if (begun) (void)conn.SetReadDeadline(SteadyTime{});
    // The receiver's next message (a knob turned right after this one) is
    // not held back waiting for our acknowledgement.
    (void)conn.AckNow();
    bool back;  // the first message after a dead connection
    bool z2;
    {
      std::lock_guard lock(mu_);
      ++frames_;
      unanswered_ = 0;
      // Any message, even a short one, ends probation and resets the count of unanswered polls.
      back = probation_;
      probation_ = false;
      z2 = z2_pub_;
    }
    if (back) {
      Note("the receiver answers again");
      life_.hub().SetOnline(main_id_, true, "");
      if (z2) life_.hub().SetOnline(z2_id_, true, "");
    }
    // Messages under 3 characters carry no code; they are neither applied nor handed to waiters.
    if (msg->size() < 3) continue;
    if (life_.closed()) return netutil::ErrClosed();
    Apply(*msg);
    // Apply runs without mu_ and takes it itself where needed. Waiters are fed under mu_, the lock
    // Send uses to read them.
    std::lock_guard lock(mu_);
    for (Waiter* w : waiters_) {
      if (w->messages.size() < kWaiterDepth) {
        w->messages.push_back(*msg);
        w->kick.Notify();
      }
    }
  }
}

// Stops at the first failed write, a close or a stop; the connection's own errors surface in
// ReadLoop.
void Receiver::QueryAll(std::shared_ptr<netutil::Conn> conn, std::stop_token stop) {
  for (const std::string& q : StartupQueries()) {
    if (life_.closed() || !Write(*conn, q)) return;
    if (!clock_.SleepFor(opt_.query_gap, stop)) return;
  }
}

// Checks the command's shape and waits for a command connection, polling every connect_check. It
// registers a waiter before writing, so the answer cannot slip past, then returns the first
// message with the command's code. On timeout or stop it returns "", not a failure.
Result<std::string> Receiver::Send(const std::string& command) {
  if (auto ok = CheckCommand(command); !ok) return Fail(ok.error());
  std::stop_token stop = life_.stop_token();
  SteadyTime start = clock_.Now();
  std::shared_ptr<netutil::Conn> conn = CommandConn();
  // Wakes Run from its backoff, so a redial starts now instead of after the full wait.
  if (!conn) kick_.Notify();
  while (!conn) {
    if (clock_.Now() - start >= opt_.connect_wait || life_.closed())
      return Fail(Error(kNoConnection));
    if (!clock_.SleepFor(opt_.connect_check, stop)) return Fail(Error(kNoConnection));
    conn = CommandConn();
  }
  Waiter waiter;
  {
    std::lock_guard lock(mu_);
    waiters_.insert(&waiter);
  }
  struct Unsubscribe {
    Receiver* r;
    Waiter* w;
    ~Unsubscribe() {
      std::lock_guard lock(r->mu_);
      r->waiters_.erase(w);
    }
  } unsubscribe{this, &waiter};

  // A failed write closes the connection, so ReadLoop ends and Run redials.
  if (!Write(*conn, command)) {
    (void)conn->Close();
    return Fail(Error("receiver connection lost; reconnecting"));
  }
  std::string_view code = std::string_view(command).substr(0, 3);
  // The answer to a play command such as NTCPLAY comes as a player status, so it is matched on
  // "NST".
  std::string_view want = code == "NTC" ? "NST" : code;
  SteadyTime deadline = clock_.Now() + opt_.reply_wait;
  while (true) {
    {
      std::lock_guard lock(mu_);
      while (!waiter.messages.empty()) {
        std::string m = std::move(waiter.messages.front());
        waiter.messages.pop_front();
        if (StartsWith(m, want)) return m;
      }
    }
    Wake why = clock_.WaitUntil(deadline, stop, &waiter.kick);
    // One last scan after a timeout or stop. Other wakes loop back and drain the queue under the
    // lock.
    if (why == Wake::kTime || why == Wake::kStop) {
      std::lock_guard lock(mu_);
      for (const std::string& m : waiter.messages) {
        if (StartsWith(m, want)) return m;
      }
      return std::string();
    }
  }
}

// ---- Messages.

Json Receiver::VolumeCaps() const {
  // The caller holds mu_. With max_vol_ 80 and divisor_ 2, safeMax is 60 and step is 0.5.
  return {{"max", max_vol_}, {"safeMax", 0.75 * max_vol_}, {"step", 1.0 / divisor_}};
}

// The caller holds mu_. When NRI listed no zone 2 inputs, the main room's inputs stand in.
std::vector<core::Option> Receiver::Zone2Inputs() const {
  std::vector<core::Option> out = {SameAsMainRoom()};
  const auto& rest = z2_inputs_.empty() ? inputs_ : z2_inputs_;
  // Receivers list the main room's source among zone 2's selectors too
  // ("80", "Source"): it is offered once, first.
  for (const core::Option& o : rest) {
    if (!EqualFold(o.id, SameAsMainRoom().id)) out.push_back(o);
  }
  return out;
}

void Receiver::Apply(const std::string& message) {
  std::string code = message.substr(0, 3);
  std::string payload = message.substr(3);
  // A "N/A" answer, such as "TFRN/A", changes no record.
  if (message.size() == 6 && payload == "N/A") return;
  auto on = [&] { return payload == "01"; };
  // Up to 8 hex digits, divided by divisor_. With divisor 2, "3C" (60) is 30 and "50" (80) is 40.
  auto level = [&]() -> std::optional<double> {
    std::optional<uint32_t> steps =
        payload.size() <= 8 ? ParseInt<uint32_t>(payload, 16) : std::nullopt;
    if (!steps) return std::nullopt;
    std::lock_guard lock(mu_);
    return static_cast<double>(*steps) / divisor_;
  };

  if (code == "PWR") {
    life_.hub().SetCap(main_id_, core::kCapPower, {{"on", on()}});
  } else if (code == "AMT") {
    life_.hub().SetCap(main_id_, core::kCapVolume, {{"muted", on()}});
  } else if (code == "MVL") {
    if (auto l = level()) {
      VolumeJump(main_id_, "main", *l);
      life_.hub().SetCap(main_id_, core::kCapVolume, {{"level", *l}});
    }
  } else if (code == "SLI") {
    std::string up = AsciiUpper(payload);
    std::optional<std::string> name;
    {
      std::lock_guard lock(mu_);
      name = FindName(inputs_, payload);
    }
    // An input missing from the list is labelled with its raw code.
    life_.hub().SetCap(main_id_, core::kCapInput,
                       {{"current", up}, {"label", name.value_or(payload)}});
    life_.hub().SetCap(main_id_, core::kCapMedia, {{"active", IsNetworkSource(up)}});
  } else if (code == "LMD") {
    // Bass and treble follow the sound mode. Each sound-mode message restarts
    // the wait, so a burst asks once.
    timers_.Set("tone", opt_.tone_requery, [this](std::stop_token) {
      if (life_.closed()) return;
      if (auto conn = CurrentConn()) (void)Write(*conn, "TFRQSTN");
    });
    // Codes missing from SoundModes are labelled "Mode " plus the code.
    std::string label = FindName(SoundModes(), payload).value_or("Mode " + payload);
    life_.hub().SetCap(main_id_, core::kCapSoundMode,
                       {{"current", AsciiUpper(payload)}, {"label", label}});
  } else if (code == "NST") {
    if (payload.empty()) return;
    char c = payload[0];
    std::string state = (c == 'P' || c == 'F' || c == 'R') ? "playing"
                        : c == 'p'                         ? "paused"
                                                           : "stopped";
    {
      std::lock_guard lock(mu_);
      // Read by the NTM branch to set the position's rate.
      net_playing_ = state == "playing";
    }
    life_.hub().SetCap(main_id_, core::kCapMedia, {{"state", state}});
  } else if (code == "NTI" || code == "NAT" || code == "NAL") {
    const char* key = code == "NTI" ? "title" : code == "NAT" ? "subtitle" : "album";
    life_.hub().SetCap(main_id_, core::kCapMedia, {{key, std::string(TrimSpace(payload))}});
  } else if (code == "NTM") {
    std::optional<TimeLine> t = ParseNTM(payload);
    if (!t) return;
    bool playing;
    {
      std::lock_guard lock(mu_);
      playing = net_playing_;
    }
    // "at" stamps the reading in Unix milliseconds. Rate is 1 while playing and 0 otherwise; a
    // duration of 0 marks live content.
    life_.hub().SetCap(main_id_, core::kCapMedia,
                       {{"position", static_cast<double>(t->position)},
                        {"rate", playing ? 1.0 : 0.0},
                        {"at", static_cast<double>(Time::Now(clock_).UnixMillis())},
                        {"duration", static_cast<double>(t->duration)},
                        {"live", t->duration == 0}});
  } else if (code == "NRI") {
    ApplyNRI(payload);
  } else if (code == "ZPW") {
    // The zone 2 record is published before its first cap is set.
    EnsureZone2();
    life_.hub().SetCap(z2_id_, core::kCapPower, {{"on", on()}});
  } else if (code == "ZMT") {
    EnsureZone2();
    life_.hub().SetCap(z2_id_, core::kCapVolume, {{"muted", on()}});
  } else if (code == "ZVL") {
    EnsureZone2();
    if (auto l = level()) {
      VolumeJump(z2_id_, "zone 2", *l);
      life_.hub().SetCap(z2_id_, core::kCapVolume, {{"level", *l}});
    }
  } else if (code == "SLZ") {
    EnsureZone2();
    std::optional<std::string> name;
    {
      std::lock_guard lock(mu_);
      name = FindName(Zone2Inputs(), payload);
    }
    life_.hub().SetCap(z2_id_, core::kCapInput,
                       {{"current", AsciiUpper(payload)}, {"label", name.value_or(payload)}});
  } else if (code == "NLT") {
    ApplyNLT(payload);
  } else if (code == "NLA") {
    ApplyNLA(payload);
  } else if (code == "SPA" || code == "SPB" || code == "SPI" || code == "TCL" || code == "CMT" ||
             code == "CTL" || code == "SWL") {
    ApplySpeakers(code, payload);
  } else if (code == "TFR" || code == "TSW" || code == "LTN" || code == "MOT" || code == "ZTN") {
    if (code == "ZTN") EnsureZone2();
    if (std::optional<Json> keys = ToneKeys(code, payload)) {
      life_.hub().SetCap(code == "ZTN" ? z2_id_ : main_id_, core::kCapTone, *keys);
    }
  }
}

// Copies the parsed values under mu_ and builds the JSON snapshots there, then updates the records
// outside the lock. Divisor, maximum and main inputs are replaced only when given. Zone 2 inputs
// are always replaced, and when empty, Zone2Inputs falls back to the main list.
void Receiver::ApplyNRI(const std::string& payload) {
  Result<ReceiverInfo> info = ParseReceiverInfo(payload);
  if (!info) return;
  Json volume;
  Json inputs;
  Json z2_inputs;
  bool z2;
  {
    std::lock_guard lock(mu_);
    model_ = info->model;
    if (info->divisor) divisor_ = *info->divisor;
    if (info->max_vol) max_vol_ = *info->max_vol;
    z2_ = info->zone2;
    if (!info->main_inputs.empty()) inputs_ = info->main_inputs;
    z2_inputs_ = info->zone2_inputs;
    volume = VolumeCaps();
    inputs = core::OptionsJson(inputs_);
    z2_inputs = core::OptionsJson(Zone2Inputs());
    z2 = z2_;
  }
  std::string model = info->model;
  std::string brand = info->brand.empty() ? "Onkyo" : info->brand;
  // Merges the volume keys into the existing volume cap, so level and muted survive. The input
  // options are replaced whole.
  auto tune = [volume, model](core::Device& d, const Json& options) {
    d.model = model;
    if (!d.caps.contains(core::kCapInput) || !d.caps[core::kCapInput].is_object()) {
      d.caps[core::kCapInput] = Json::object();
    }
    d.caps[core::kCapInput]["options"] = options;
    if (!d.caps.contains(core::kCapVolume) || !d.caps[core::kCapVolume].is_object()) {
      d.caps[core::kCapVolume] = Json::object();
    }
    for (const auto& [k, v] : volume.items()) d.caps[core::kCapVolume][k] = v;
  };
  life_.hub().Update(main_id_, [&](core::Device& d) {
    tune(d, inputs);
    // Only the default name gives way; brand "" and model "TX-NR676E" give "Onkyo TX-NR676E".
    if (d.name == "Receiver") d.name = TitleWords(brand) + " " + model;
  });
  if (z2) {
    EnsureZone2();
    life_.hub().Update(z2_id_, [&](core::Device& d) { tune(d, z2_inputs); });
  }
}

void Receiver::EnsureZone2() {
  Json volume;
  Json inputs;
  {
    std::lock_guard lock(mu_);
    // z2_pub_ is set under the lock, so the zone record is published at most once, and never after
    // close.
    if (z2_pub_ || life_.closed()) return;
    z2_pub_ = true;
    volume = VolumeCaps();
    volume["muted"] = false;
    inputs = core::OptionsJson(Zone2Inputs());
  }
  std::optional<core::Device> main = life_.hub().Read(main_id_);
  core::Device d;
  d.id = z2_id_;
  d.driver = "onkyo";
  d.kind = core::kKindSpeaker;
  d.host = main ? main->host : host_;
  d.model = main ? main->model : "";
  d.parent = main_id_;
  d.online = true;
  // A receiver the user named gives its zone that name; the default name
  // gives way to the model once known.
  if (!d.model.empty() && stored_name_.empty()) {
    // The model and the stored name are read when the record is built: with no stored name and
    // model "TX-NR676E", the name is "TX-NR676E Zone 2". "Living Room Receiver" gives "Living Room
    // Zone 2", and a main record still named "Receiver" gives "Zone 2".
    d.name = d.model + " Zone 2";
  } else {
    std::string_view name = !stored_name_.empty() ? std::string_view(stored_name_)
                            : main                ? std::string_view(main->name)
                                                  : std::string_view();
    if (EndsWith(name, "Receiver")) name.remove_suffix(8);
    d.name = std::string(TrimSpace(std::string(TrimSpace(name)) + " Zone 2"));
  }
  d.caps[core::kCapPower] = {{"on", false}};
  d.caps[core::kCapVolume] = volume;
  d.caps[core::kCapInput] = {{"options", inputs}};
  life_.hub().Publish(std::move(d));
}

// Only writes a note. It compares the new level with the level still on record, before Apply sets
// it, and says whether this hub sent a volume command within opt_.volume_window.
void Receiver::VolumeJump(const std::string& id, const std::string& label, double level) {
  std::optional<Json> vol = life_.hub().Cap(id, core::kCapVolume);
  if (!vol || !vol->is_object() || !vol->contains("level") || !IsNumber((*vol)["level"])) return;
  double old = (*vol)["level"].get<double>();
  // A change under 4, such as 20 to 23, is not noted.
  if (std::fabs(level - old) < 4) return;
  bool ours;
  {
    std::lock_guard lock(mu_);
    ours = vol_at_ && clock_.Now() - *vol_at_ < opt_.volume_window;
  }
  Note("{} volume jumped from {} to {} ({})", label, json::FormatPlain(old),
       json::FormatPlain(level),
       ours ? "after a command from this hub"
            : "not from this hub: the receiver's knob or remote, the TV over HDMI, or another app");
}

// ---- Commands.

namespace {

// The commands that send one fixed message: its code and parameter. A
// zone 2 command sends the zone's code (ZoneCode).
struct Fixed {
  const char* code;
  const char* param;
};
const std::map<std::string, Fixed, std::less<>> kFixed = {
    {"power.on", {"PWR", "01"}},       {"power.off", {"PWR", "00"}},
    {"volume.up", {"MVL", "UP"}},      {"volume.down", {"MVL", "DOWN"}},
    {"soundmode.next", {"LMD", "UP"}}, {"soundmode.prev", {"LMD", "DOWN"}},
    {"media.play", {"NTC", "PLAY"}},   {"media.pause", {"NTC", "PAUSE"}},
    {"media.next", {"NTC", "TRUP"}},   {"media.prev", {"NTC", "TRDN"}},
    {"media.ff", {"NTC", "FF"}},       {"media.rew", {"NTC", "REW"}},
};

// A main zone code as zone 2 has it; the same code where zone 2 has none.
std::string ZoneCode(const std::string& code, bool zone2) {
  // "MVL" for zone 2 becomes "ZVL"; codes with no zone form, such as "LMD", pass through.
  static const std::map<std::string, std::string, std::less<>> kZone2 = {
      {"PWR", "ZPW"}, {"MVL", "ZVL"}, {"AMT", "ZMT"}, {"SLI", "SLZ"}};
  auto it = zone2 ? kZone2.find(code) : kZone2.end();
  return it == kZone2.end() ? code : it->second;
}

}  // namespace

// The zone is picked by device id. Tone goes to ToneCommand, speakers and browse are main-room
// only, and sound mode and media are refused for zone 2. Everything else is turned into one
// command string and sent through Send.
Status Receiver::Command(const std::string& device_id, const core::Command& cmd) {
  const bool zone2 = device_id == z2_id_;
  auto code = [zone2](const std::string& c) { return ZoneCode(c, zone2); };
  // One key of a record's capability as it is now; null when absent. Only
  // that capability is copied, not the record, as a command waits for it.
  auto state = [&](const std::string& id, const char* cap, const char* key) -> Json {
    std::optional<Json> m = life_.hub().Cap(id, cap);
    if (!m || !m->is_object() || !m->contains(key)) return nullptr;
    return (*m)[key];
  };

  if (cmd.cap == core::kCapVolume) {
    {
      std::lock_guard lock(mu_);
      // Stamped before the command is checked or sent, so VolumeJump counts even a failed attempt
      // as this hub's.
      vol_at_ = clock_.Now();
    }
    Note("volume {} {} (from the app)", cmd.action, ValueText(cmd.value));
  }
  if (cmd.cap == core::kCapTone) return ToneCommand(zone2, cmd);
  if (cmd.cap == core::kCapSpeakers || cmd.cap == core::kCapBrowse) {
    if (zone2) return Fail(core::ErrUnsupported());
    return cmd.cap == core::kCapBrowse ? BrowseCommand(cmd) : SpeakerCommand(cmd);
  }
  if (zone2 && (cmd.cap == core::kCapSoundMode || cmd.cap == core::kCapMedia)) {
    return Fail(core::ErrUnsupported());
  }

  const std::string what = cmd.Joined();
  std::string out;
  if (auto fixed = kFixed.find(what); fixed != kFixed.end()) {
    out = code(fixed->second.code) + fixed->second.param;
  } else if (what == "power.toggle") {
    // Sends off only when the record says on is true; an unknown state turns the receiver on.
    out = code("PWR") + (state(device_id, core::kCapPower, "on") == Json(true) ? "00" : "01");
  } else if (what == "volume.set") {
    auto [level, ok] = cmd.FloatValue();
    if (!ok || std::isnan(level)) return Fail(Error("volume level missing"));
    double max;
    int divisor;
    {
      std::lock_guard lock(mu_);
      max = max_vol_;
      divisor = divisor_;
    }
    // max is at most 200 and divisor 1 or 2, so the count stays small.
    level = std::clamp(level, 0.0, max);
    // Rounds to the nearest step: 40 with divisor 2 is 80, sent as "MVL50"; 30.3 gives 61.1, so
    // 61, sent as "3D".
    auto steps = static_cast<int64_t>(level * divisor + 0.5);
    // Unmutes first; that Send's result is not checked.
    if (state(device_id, core::kCapVolume, "muted") == Json(true)) (void)Send(code("AMT") + "00");
    out = code("MVL") + fmt::format("{:02X}", steps);
  } else if (what == "volume.mute") {
    std::string v = cmd.StringValue();
    // Any value other than "on" or "off" sends a toggle.
    out = code("AMT") + (v == "on" ? "01" : v == "off" ? "00" : "TG");
  } else if (what == "input.set") {
    std::string v = cmd.StringValue();
    if (v.empty()) return Fail(Error("input missing"));
    out = code("SLI") + AsciiUpper(v);
  } else if (what == "soundmode.set") {
    out = "LMD" + AsciiUpper(cmd.StringValue());
  } else if (what == "media.play_pause") {
    bool playing = state(zone2 ? main_id_ : device_id, core::kCapMedia, "state") == Json("playing");
    out = playing ? "NTCPAUSE" : "NTCPLAY";
  } else if (what == "raw.send") {
    // Upper-cased, then checked by CheckCommand in Send: "pwrqstn" goes out as "PWRQSTN".
    out = AsciiUpper(cmd.StringValue());
  } else {
    return Fail(core::ErrUnsupported());
  }

  Result<std::string> reply = Send(out);
  // Only a failed Send is an error. An empty reply after the wait still counts as success, and the
  // reply's content is not checked.
  if (!reply) return Fail(reply.error());
  if (cmd.cap == core::kCapMedia) {
    // The same key restarts the timer, so several media commands in a row lead to one poll.
    timers_.Set("repoll", opt_.repoll, [this](std::stop_token) {
      if (!life_.closed()) Poll();
    });
  }
  return {};
}

Status Receiver::SendEach(
    const std::vector<std::string>& commands, Duration gap,
    const std::function<Status(const std::string& command, const std::string& reply)>& check) {
  for (size_t k = 0; k < commands.size(); ++k) {
    // The gap comes between commands, never before the first; a stop during it reports
    // kNoConnection.
    if (k > 0 && !clock_.SleepFor(gap, life_.stop_token())) return Fail(Error(kNoConnection));
    Result<std::string> reply = Send(commands[k]);
    if (!reply) return Fail(reply.error());
    // check receives each reply, which is "" when none came in time; the first failure it returns
    // stops the sequence.
    if (check) {
      if (Status s = check(commands[k], *reply); !s) return s;
    }
  }
  return {};
}

void Receiver::Poll() {
  std::shared_ptr<netutil::Conn> conn = CurrentConn();
  // With no connection, Run is woken to redial instead of polling.
  if (!conn) {
    kick_.Notify();
    return;
  }
  uint64_t seen;
  {
    std::lock_guard lock(mu_);
    // The frame count before polling; any message after it counts as an answer.
    seen = frames_;
  }
  std::stop_token stop = life_.stop_token();
  for (const char* q : {"NSTQSTN", "NTIQSTN", "NATQSTN"}) {
    if (!Write(*conn, q)) return;
    if (std::string_view(q) == "NSTQSTN") {
      // A receiver always answers the player status, in standby too: one
      // that says nothing is gone, though its connection looks open.
      timers_.Set("poll answer", opt_.poll_answer,
                  [this, weak = std::weak_ptr<netutil::Conn>(conn), seen](std::stop_token) {
                    if (!life_.closed()) CheckPollAnswer(weak, seen);
                  });
    }
    if (!clock_.SleepFor(opt_.query_gap, stop)) return;
  }
}

void Receiver::CheckPollAnswer(const std::weak_ptr<netutil::Conn>& weak, uint64_t seen) {
  std::shared_ptr<netutil::Conn> conn = weak.lock();
  bool dead;
  {
    std::lock_guard lock(mu_);
    // Ignored when the polled connection is gone or replaced, or when any message came since the
    // poll.
    if (!conn || conn_ != conn) return;
    if (frames_ != seen) return;  // it answered (and the count started again)
    // Counts consecutive unanswered polls; at dead_polls, dead_ marks this connection for Run,
    // which takes it offline at once and puts commands on probation.
    dead = ++unanswered_ >= opt_.dead_polls;
    if (dead) {
      unanswered_ = 0;
      dead_ = conn.get();
    }
  }
  if (!dead) {
    Note("no answer to a poll within {}", FormatDuration(opt_.poll_answer));
    return;
  }
  Note("{} polls in a row drew no answer within {}: closing the connection", opt_.dead_polls,
       FormatDuration(opt_.poll_answer));
  (void)conn->Close();
}

}  // namespace tx::onkyo
