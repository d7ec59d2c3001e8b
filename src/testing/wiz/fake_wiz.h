// A fake WiZ bulb or smart plug for tests and for trying the hub by hand:
// it answers the UDP JSON questions "getSystemConfig", "getPilot" and
// "setPilot" on its address and port (38899, as real ones do; each fake
// takes its own 127.0.0.x), keeps the state that "setPilot" sets, and logs
// every datagram it receives. It can drop the next datagrams, stay silent,
// refuse every request with an error, answer with garbage, or answer from
// another port.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_WIZ_FAKE_WIZ_H_
#define TX_TESTING_WIZ_FAKE_WIZ_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "testing/wait_limit.h"

namespace tx::testing {

struct FakeWizOptions {
  // The address to listen on; "" listens on every address (inside a test's
  // own network namespace only, for broadcasts).
  std::string addr = "127.0.0.2";
  int port = 38899;
  bool socket = false;               // a smart plug ("ESP10_SOCKET_06"), else a bulb
  std::string mac = "a8bb50d46a1c";  // "" leaves it out of the system answer
  int copies = 1;                    // times each answer is sent
  Clock* clock = &Clock::Real();     // the times of the log
  // Called with a line for every datagram received and every answer sent.
  std::function<void(const std::string& line)> on_log{};
};

class FakeWiz {
 public:
  enum class Mode {
    kNormal,
    kSilent,    // answers nothing
    kError,     // answers every request with {"error":{"code":-32600,"message":"bad"}}
    kGarbage,   // answers every request with text that is not JSON
    kStranger,  // answers as usual, but from another socket (as a stranger would)
  };
  struct Received {
    SteadyTime at;
    std::string data;
    std::string from;  // "host:port"
  };

  static Result<std::unique_ptr<FakeWiz>> Start(FakeWizOptions options);
  ~FakeWiz();

  int port() const { return port_; }
  std::string module() const;

  void SetMode(Mode mode);
  // Drops the next n datagrams without an answer.
  void DropNext(int n);
  // Every answer leaves this long after its datagram arrived (0: at once).
  void SetReplyDelay(Duration delay);
  void SetState(bool on, int dimming);
  bool state() const;
  int dimming() const;

  // Every datagram received so far, in order (dropped ones included).
  std::vector<Received> received() const;
  std::vector<std::string> datagrams() const;
  // Waits in real time (bounded) until at least n datagrams have arrived.
  bool AwaitReceived(size_t n, Duration limit = kEventuallyLimit) const;
  // Answers sent so far (each copy counts).
  int sent() const;
  bool AwaitSent(int n, Duration limit = kEventuallyLimit) const;

  // A device-side change given as a line of the tool: "on", "off",
  // "dimming N", "drop N", "mode normal|silent|error|garbage|stranger". Returns what
  // was done, or why not.
  std::string Apply(const std::string& line);

  // Stops answering; called by the destructor.
  void Stop();

 private:
  explicit FakeWiz(FakeWizOptions options);
  void Loop(std::stop_token stop);
  // The answer to one datagram, or "" for none. Needs mu_.
  std::string Answer(const std::string& data);
  void Log(const std::string& line) const;

  const FakeWizOptions opt_;
  int port_ = 0;
  struct Socket;
  std::unique_ptr<Socket> sock_;
  std::unique_ptr<Socket> stranger_;  // another port, for kStranger

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a datagram arrived or an answer left
  Mode mode_ = Mode::kNormal;                // guarded by mu_
  int drop_ = 0;                             // guarded by mu_
  Duration delay_{};                         // guarded by mu_
  bool on_ = true;                           // guarded by mu_
  int dimming_ = 80;                         // guarded by mu_
  std::vector<Received> received_;           // guarded by mu_
  int sent_ = 0;                             // guarded by mu_
  std::jthread loop_;
};

}  // namespace tx::testing

#endif  // TX_TESTING_WIZ_FAKE_WIZ_H_
