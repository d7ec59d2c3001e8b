// The debug-bridge client: one authenticated TCP connection to one TV,
// running one shell command at a time and returning its whole output, and
// asking the TV to trust the hub's key when the user asks for that. The
// connection stays open between commands and is reopened when needed. No
// task of its own is started.
//
// Thread safety: Shell, Authorize and Reset may be called from any thread;
// each holds the client's lock for the whole call, so calls queue. Abort
// may be called from any thread and never waits for that lock. The
// process-wide key lock (key.h) is taken inside the client's lock, never
// the other way round.
#ifndef TX_DRIVERS_ANDROIDTV_CLIENT_H_
#define TX_DRIVERS_ANDROIDTV_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "drivers/androidtv/key.h"
#include "drivers/androidtv/wire.h"
#include "netutil/conn.h"

namespace tx::androidtv {

// "this TV hasn't allowed the hub yet": the TV does not know the hub's key
// and the call was not allowed to make it ask.
const Error& ErrNotAllowed();
// The TV asked its user and nobody allowed the hub (refused, or no answer
// within the prompt wait).
const Error& ErrAskAllow();

// The most output one command may write; more fails the command with
// "adb: output too large".
inline constexpr size_t kMaxShellOutput = 8 << 20;

// Opens a TCP connection to host:port within `timeout`.
using Dialer = std::function<Result<std::unique_ptr<netutil::Conn>>(
    const Context& ctx, const std::string& host, int port, Duration timeout)>;

// Timings and seams of a client. The defaults are the production values.
struct ClientOptions {
  Clock* clock = &Clock::Real();
  Dialer dial;  // empty: netutil::DialTCP on `clock`
  Duration dial_timeout = 2s;
  Duration write_timeout = 3s;
  Duration handshake_read = 5s;    // per packet read while connecting
  Duration prompt_read = 30s;      // per packet once the public key was offered
  Duration handshake_limit = 10s;  // the whole handshake until the key is offered
  Duration prompt_limit = 30s;     // the rest of it from the key's offer
  Duration shell_wait = 8s;        // for one whole command, from its OPEN
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs `command` on the TV at `addr` ("host:port", "[v6]:port") and
  // returns everything it wrote. Connects first when needed (a different
  // address drops the old connection). A connect failure comes back as it
  // is (ErrNotAllowed, ErrAskAllow, "not reachable at ...", "adb
  // handshake: ..."); a handshake that has not ended 10 s after it began
  // (30 s after the key was offered) fails as a silent one. A command is
  // sent a second time, on a new connection, only when its first attempt
  // failed before the TV opened the stream; every other failure is "adb:
  // %v", an output over kMaxShellOutput included ("adb: output too large",
  // never sent again). Success leaves the connection open. Fails with "adb:
  // closed" once Abort was called.
  Result<std::string> Shell(const std::string& addr, const std::string& command);

  // Connects to `addr` allowing the TV to ask its user to trust the hub's
  // key, waiting for the answer. The connection stays open for Shell.
  Status Authorize(const std::string& addr);

  // Drops the connection and forgets the address.
  void Reset();

  // Ends the call in progress at once (a dial, handshake or command fails)
  // and makes every later call fail with "adb: closed". Returns without
  // waiting for the call to end.
  void Abort();

 private:
  // Why a shell exchange failed, and whether the TV had opened the stream.
  struct ExchangeError {
    Error error;
    bool opened;
  };

  Status Connect(const std::string& addr);    // needs mu_
  Status Handshake(const std::string& addr);  // needs mu_
  bool Aborted();
  void CloseConn();                                                                    // needs mu_
  Status Write(uint32_t command, uint32_t a0, uint32_t a1, std::string_view payload);  // needs mu_
  Result<Packet> Read(SteadyTime deadline);                                            // needs mu_
  std::expected<std::string, ExchangeError> Exchange(const std::string& command);      // needs mu_

  const ClientOptions opt_;
  std::mutex mu_;
  std::shared_ptr<netutil::Conn> conn_;
  std::string addr_;
  Key key_;
  uint32_t local_id_ = 0;
  bool allow_prompt_ = false;

  // What Abort reaches without mu_: the connection in use, which Abort
  // closes to wake its reads, and the dial's stop.
  std::mutex abort_mu_;
  std::shared_ptr<netutil::Conn> live_;  // guarded by abort_mu_
  bool aborted_ = false;                 // guarded by abort_mu_
  std::stop_source stop_;
};

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_CLIENT_H_
