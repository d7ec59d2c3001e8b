// A fake eISCP receiver for tests and for trying the hub by hand: it accepts
// TCP connections on a 127.0.0.x address, answers queries and commands from
// a small state table (or from scripted replies), pushes messages on its own
// when told, can send broken frames, close connections early, refuse new
// ones or fall silent without closing any, and answers the UDP discovery
// query. The receiver-information
// record it serves is one of the real ones in the fixtures folder. It
// answers speaker and tone queries and commands, and can show a network
// menu of N items whose pages it serves (or leaves unanswered), shaped like
// the real TuneIn page in the fixtures folder.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_ONKYO_FAKE_RECEIVER_H_
#define TX_TESTING_ONKYO_FAKE_RECEIVER_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "testing/wait_limit.h"

namespace tx::testing {

struct FakeReceiverOptions {
  std::string addr = "127.0.0.2";
  int port = 0;      // 0: a free port
  bool udp = false;  // also answer discovery on addr:port over UDP
  std::string model = "TX-NR676E";
  // The receiver-information record; empty: the fixture of `model` when
  // there is one, else a small record with zone 2.
  std::string info;
  bool zone2 = true;              // answers the zone-2 queries
  int list_items = 0;             // > 0: shows a TuneIn menu of this many items
  Clock* clock = &Clock::Real();  // the times of the received log
  // Called for every message received (TCP or UDP), after it is logged.
  std::function<void(const std::string& message)> on_message;
};

// The folder of the receiver fixtures.
std::string OnkyoFixtures();

class FakeReceiver {
 public:
  struct Received {
    SteadyTime at;
    std::string message;
    int conn = 0;  // 1 for the first accepted connection, 0 for UDP
  };

  // Listens (and binds the UDP port when asked) and starts serving.
  static Result<std::unique_ptr<FakeReceiver>> Start(FakeReceiverOptions options);
  ~FakeReceiver();

  const std::string& addr() const { return opt_.addr; }
  int port() const { return port_; }

  // Everything received so far, in order.
  std::vector<Received> received() const;
  std::vector<std::string> messages() const;
  // Waits in real time (bounded) until at least n messages have arrived.
  bool AwaitReceived(size_t n, Duration limit = kEventuallyLimit) const;
  // Waits until `message` has arrived at least `count` times.
  bool AwaitMessage(const std::string& message, size_t count = 1,
                    Duration limit = kEventuallyLimit) const;
  // Connections accepted so far, and those still open.
  int accepted() const;
  int open() const;
  bool AwaitAccepted(int n, Duration limit = kEventuallyLimit) const;

  // Answers `command` (exactly as received) with `replies` instead of the
  // default; an empty list makes the receiver ignore it.
  void Script(const std::string& command, std::vector<std::string> replies);
  // Sets a state value ("MVL" -> "28"). The value "N/A" makes the receiver
  // answer every query and command of that code with "N/A".
  void Set(const std::string& code, const std::string& value);
  std::string Get(const std::string& code) const;
  // Holds every later answer back by `delay` (real time) before it is sent.
  void SetReplyDelay(Duration delay);

  // Shows a TuneIn menu of `items` items, whose title line message is
  // TitleLine(items). Page requests are answered unless `answer`
  // is false. Does not push the title line.
  void ServeList(int items, bool answer = true);
  static std::string TitleLine(int items);

  // Sends a message (or raw bytes) on every open connection.
  void Push(const std::string& message);
  void PushBytes(const std::string& bytes);
  // Sends `bytes` (say, the start of a packet) on every open connection and
  // then nothing more on those: the receiver stalls in the middle of a frame.
  // Connections accepted later are served as usual.
  void StallAfter(const std::string& bytes);
  // Closes every open connection.
  void CloseConnections();
  // While silent, as a receiver gone from the network whose connections
  // stay open: nothing is read or answered on any connection (new ones
  // included; what the hub sends meanwhile is dropped) and nothing is
  // pushed. Not silent again: reading and answering go on.
  void SetSilent(bool silent);
  // Stops listening: new connections are refused until Listen.
  void StopListening();
  // Listens again on the same address and port.
  Status Listen();

  // Stops everything; called by the destructor.
  void Stop();

  // The packet a receiver sends for `message` (with its usual trailer).
  static std::string Packet(const std::string& message);

 private:
  explicit FakeReceiver(FakeReceiverOptions options);
  void AcceptLoop(std::stop_token stop, int listen_fd);
  void Serve(int fd, int conn);
  void UdpLoop(std::stop_token stop);
  std::vector<std::string> Answer(const std::string& message);
  std::vector<std::string> ListPage(const std::string& request);  // needs mu_
  void Log(const std::string& message, int conn);
  void SendAll(const std::string& bytes);

  FakeReceiverOptions opt_;
  int port_ = 0;
  int udp_fd_ = -1;

  mutable std::mutex mu_;
  int listen_fd_ = -1;
  std::vector<Received> received_;
  std::map<std::string, std::vector<std::string>> scripts_;
  std::map<std::string, std::string> state_;
  int list_items_ = 0;
  bool list_answers_ = true;
  Duration reply_delay_{0};
  std::set<int> open_fds_;
  std::set<int> stalled_fds_;  // open, but sent nothing more
  bool silent_ = false;
  std::condition_variable silence_;  // wakes the connections when silent_ or stopped_ changes
  int accepted_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;  // accept loops and connections
  std::jthread udp_thread_;
};

}  // namespace tx::testing

#endif  // TX_TESTING_ONKYO_FAKE_RECEIVER_H_
