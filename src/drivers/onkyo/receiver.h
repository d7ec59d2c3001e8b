// One attached receiver: the long-lived eISCP connection (dialling, back-off,
// online/offline reporting, reading, writing, the start-up queries, and
// ending a connection whose polls go unanswered), the
// request/reply operation every command uses, the published state of the
// main zone and of zone 2 (the network player's menus, speakers and tone
// included), and the commands.
//
// Thread safety: Command, Poll, Debug and Close may be called from any
// thread. Follow-ups (a re-poll after media commands, the tone query after
// sound-mode changes, list pages and their re-asks, the check that a poll
// was answered) are keyed timers on one
// task, so a chatty receiver never multiplies threads; they check Close
// first, so nothing is written or published after it. `mu_` guards the connection, the notes, the
// reply waiters and the receiver state; it is held only for short reads and writes of fields, never
// across network I/O, a wait or a call to the hub. `write_mu_` is taken only inside Write, never
// while `mu_` is held. Close wins every race: once it has been called nothing more is published,
// and when it returns every task of the instance has ended.
#ifndef TX_DRIVERS_ONKYO_RECEIVER_H_
#define TX_DRIVERS_ONKYO_RECEIVER_H_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/notes.h"
#include "base/tasks.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "drivers/onkyo/browse.h"
#include "drivers/onkyo/sound.h"
#include "drivers/onkyo/timers.h"
#include "netutil/conn.h"

namespace tx::onkyo {

using core::Sink;

// Opens a TCP connection to host:port within `timeout` and the context.
using Dialer = std::function<Result<std::unique_ptr<netutil::Conn>>(
    const Context& ctx, const std::string& host, int port, Duration timeout)>;

// Timings and seams of a receiver. The defaults are the production values.
struct ReceiverOptions {
  Clock* clock = &Clock::Real();
  Dialer dial;  // empty: netutil::DialTCP on `clock`

  Duration dial_timeout = 3s;
  Duration backoff_first = 1s;          // first wait after a failure
  Duration backoff_double_below = 10s;  // the wait doubles while below this
  Duration long_lived = 10s;            // a connection this old counts as good
  Duration reconnect_pause = 500ms;     // after a good connection ended
  Duration grace = 45s;                 // a receiver seen before stays shown this long
  Duration query_gap = 40ms;            // between start-up queries and poll writes
  Duration write_timeout = 2s;
  Duration keep_alive = 30s;       // TCP keep-alive period of the connection
  Duration frame_timeout = 5s;     // a frame that has begun must be whole by then
  Duration reply_wait = 700ms;     // how long send waits for an answer
  Duration connect_wait = 4s;      // how long send waits for a connection
  Duration connect_check = 100ms;  // how often it looks
  Duration tone_requery = 300ms;   // after a sound-mode change
  Duration repoll = 400ms;         // after a media command
  Duration list_retry = 3s;        // a list page not sent by then is asked again
  Duration browse_gap = 300ms;     // between the commands of one browse action
  Duration sound_gap = 150ms;      // between the commands of one speaker or tone action
  Duration volume_window = 3s;     // a volume change this soon after a command is ours
  Duration poll_answer = 3s;       // a poll's first query draws a message by then
  int dead_polls = 2;              // unanswered polls in a row that end the connection
};

// The start-up queries, in the order they are sent after each connection.
const std::vector<std::string>& StartupQueries();

// The main record's error text after a failed dial: the refusal text when
// the receiver turned the connection down, else the unreachable text.
const char* DialFailedText(const Error& dial_error);

class Receiver : public core::Instance,
                 public core::Debugger,
                 public std::enable_shared_from_this<Receiver> {
 public:
  // Publishes the main record through `sink` and starts the connection
  // loop. Never fails.
  static std::shared_ptr<Receiver> Start(const core::DeviceConfig& config,
                                         std::unique_ptr<Sink> sink, ReceiverOptions options);
  ~Receiver() override;

  // core::Instance.
  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  // Writes the player queries. When the first draws no message at all
  // within poll_answer, dead_polls polls running, the connection is ended
  // and the receiver shown unreachable at once; the next connection counts
  // as up only once a message arrives on it.
  void Poll() override;
  // core::Debugger: "Receiver connection (<addr>):\n" and the last 30 notes.
  std::string Debug() override;

  // Sends one command and waits for its answer: the first message with the
  // same three-letter code (or "NST" for "NTC"), "" when none comes in time.
  // Fails with the shape check's error, when no connection comes within the
  // wait, or when the write fails (the connection is then closed).
  Result<std::string> Send(const std::string& command);

 private:
  struct Waiter {
    std::deque<std::string> messages;  // guarded by mu_
    Kick kick;
  };

  // The network player's current screen, as the title line and the list
  // pages tell it.
  struct BrowseState {
    std::string service;
    std::string title;
    std::string status;
    char ui = 0;
    char layer_info = 0;
    int layers = 0;
    int total = 0;
    uint16_t seq = 0;
    std::vector<ListItem> items;  // in index order, each index once
    bool fresh = false;           // items came after the current title line asked for them
    int asked = 0;                // requests written since the last answer or refresh
  };

  Receiver(const core::DeviceConfig& config, std::unique_ptr<Sink> sink, ReceiverOptions options);

  // Connection loop and its parts.
  void Run(std::stop_token stop);
  Error ReadLoop(netutil::Conn& conn);
  void QueryAll(std::shared_ptr<netutil::Conn> conn, std::stop_token stop);
  void Trouble(const std::string& main_text, const std::string& zone2_text);
  Status Write(netutil::Conn& conn, const std::string& command);
  std::shared_ptr<netutil::Conn> CurrentConn();
  // The connection commands may use: none while one that follows a dead
  // connection has not drawn a message yet.
  std::shared_ptr<netutil::Conn> CommandConn();
  // Ends `conn` when no message came since the poll that counted `seen`,
  // for the dead_polls-th time in a row (on the timers).
  void CheckPollAnswer(const std::weak_ptr<netutil::Conn>& conn, uint64_t seen);

  // Message handling (reader task).
  void Apply(const std::string& message);
  void ApplyNRI(const std::string& payload);
  void EnsureZone2();
  void VolumeJump(const std::string& id, const std::string& label, double level);
  Json VolumeCaps() const;  // needs mu_
  void ApplyNLT(const std::string& payload);
  void ApplyNLA(const std::string& payload);
  int Held() const;  // needs mu_: list items of this screen held from index 0 on
  void RequestList(int first);
  void CheckList(int first, int asked);
  void AskForList(int first);  // on the timers
  void PublishBrowse();
  void ApplySpeakers(const std::string& code, const std::string& payload);

  // Commands of the receiver's own capabilities.
  Status BrowseCommand(const core::Command& cmd);
  Status SpeakerCommand(const core::Command& cmd);
  Status ToneCommand(bool zone2, const core::Command& cmd);
  // Sends `commands` in order, `gap` apart, stopping at the first error or
  // at the first reply that `check` refuses.
  Status SendEach(
      const std::vector<std::string>& commands, Duration gap,
      const std::function<Status(const std::string& command, const std::string& reply)>& check);
  std::vector<core::Option> Zone2Inputs() const;  // needs mu_

  template <typename... Args>
  void Note(fmt::format_string<Args...> f, Args&&... args) {
    AddNote(fmt::format(f, std::forward<Args>(args)...));
  }
  void AddNote(std::string text);

  const ReceiverOptions opt_;
  Clock& clock_;
  const std::string host_;
  const int port_;
  const std::string addr_;
  const std::string stored_name_;
  const std::string main_id_;
  const std::string z2_id_;

  Kick kick_;            // wakes the connection loop's back-off wait
  std::mutex write_mu_;  // one packet at a time
  NoteRing notes_;

  // Every field below is left alone once the scaffold is closed: code that
  // sets one under mu_ first checks life_.closed(), and Close takes mu_
  // only after the gate has shut.
  std::mutex mu_;
  std::shared_ptr<netutil::Conn> conn_;
  uint64_t frames_ = 0;            // messages read on any connection
  int unanswered_ = 0;             // polls in a row that drew no message
  netutil::Conn* dead_ = nullptr;  // the connection the poll check ended
  // The last connection ended dead: the next one is shown online, and
  // taken by commands, once it draws a message.
  bool probation_ = false;
  std::set<Waiter*> waiters_;
  bool z2_pub_ = false;
  std::string model_;
  int divisor_ = 2;
  double max_vol_ = 80;
  std::vector<core::Option> inputs_;
  std::vector<core::Option> z2_inputs_;
  bool z2_ = false;
  bool net_playing_ = false;
  std::optional<SteadyTime> vol_at_;
  BrowseState br_;
  SpeakerState sp_;

  // Used by the connection loop alone.
  std::optional<SteadyTime> fail_since_;
  bool ever_up_ = false;

  Timers timers_;  // re-polls and tone queries, run on one task of life_
  // The timers' task and the start-up queries of each connection run on its
  // tasks; every wait watches its stop; the connection loop is its loop.
  core::Scaffold life_;
};

}  // namespace tx::onkyo

#endif  // TX_DRIVERS_ONKYO_RECEIVER_H_
