// A fake Android TV in developer mode for tests and for trying the hub by
// hand: a debug-bridge daemon on a 127.0.0.x address that authenticates the
// hub the way a TV does (a random token; the signature checked against the
// keys it allowed; a public key offered by the hub decoded and checked word
// by word, then allowed, refused or left unanswered), and answers shell
// commands from a small TV state (power, the app in front, the volume) and
// canned outputs. It logs every OPEN with the time of its clock and can
// misbehave on purpose: answer late, refuse, stay silent, answer slowly,
// send a bad packet, write on another stream, or split its output.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_ANDROIDTV_FAKE_ADBD_H_
#define TX_TESTING_ANDROIDTV_FAKE_ADBD_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "testing/wait_limit.h"

namespace tx::testing {

// What the TV does when the hub offers its public key.
enum class Prompt {
  kAsk,     // shows the prompt and waits for Answer (or an "allow" line)
  kAccept,  // accepts after `prompt_delay` on the clock
  kRefuse,  // refuses at once
  kSilent,  // never answers
  kStall,   // never answers, but sends an AUTH of no known kind every 4 s
};

struct FakeAdbdOptions {
  std::string addr = "127.0.0.2";
  int port = 0;                   // 0: a free port
  Clock* clock = &Clock::Real();  // the times of the log and every delay
  // Called for every line the fake logs (OPENs, prompts, key checks).
  std::function<void(const std::string& line)> on_log;
};

class FakeAdbd {
 public:
  struct Open {
    SteadyTime at;
    int conn;             // 1 for the first accepted connection
    std::string service;  // "shell:input text hello%sworld"
  };

  static Result<std::unique_ptr<FakeAdbd>> Start(FakeAdbdOptions options);
  ~FakeAdbd();

  const std::string& addr() const { return opt_.addr; }
  int port() const { return port_; }
  // "addr:port".
  std::string address() const;

  // ---- Keys and prompts.
  // Trusts the key whose public-key blob this is.
  void AllowBlob(const std::string& blob);
  // Forgets every allowed key.
  void ForgetKeys();
  void SetPrompt(Prompt p, Duration delay = 0s);
  // Answers a prompt waiting in kAsk mode; false when none waits.
  bool Answer(bool allow);
  // Waits (real time, bounded) until a prompt waits for Answer.
  bool AwaitPrompt(Duration limit = kEventuallyLimit) const;

  // ---- Misbehaviour.
  void SetNoAuth(bool on);  // sends CNXN at once, asking for no key
  void SetSilent(bool on);  // never answers a CNXN
  // Answers a CNXN only with an AUTH of no known kind every `every` on the
  // clock, never a token; 0s: off.
  void SetStall(Duration every);
  // Answers every shell command with writes of 64 KiB that never end.
  void SetEndless(bool on);
  // Answers each command only `delay` after its OPEN; with `okay_first` it
  // opens the stream (OKAY) at once, shows it with an empty write whose
  // acknowledgement acks() counts, and writes the output after the delay.
  void SetSlow(Duration delay, bool okay_first = false);
  void SetBadPacket(bool on);    // answers an OPEN with a packet of bad magic
  void SetOtherStream(bool on);  // writes on another stream before answering
  void SetSplit(size_t chunk);   // output in WRTE packets of this size; 0: one
  // The output of one exact command, instead of the TV state's.
  void SetOutput(const std::string& command, const std::string& output);

  // ---- The TV's state.
  void SetAwake(bool awake);
  void SetApp(const std::string& package, const std::string& activity);
  // level/max for the volume commands; max 0: no volume command answers.
  void SetVolume(int level, int max);
  // Whether a set volume is followed (false: reads back unchanged).
  void SetVolumeFollows(bool on);

  // A device-side change as a line of text, as the tool reads them:
  //   awake on|off, app PACKAGE/ACTIVITY, volume LEVEL MAX, volume fixed,
  //   prompt ask|accept|refuse|silent|stall, allow, refuse, forget,
  //   stall on|off (an AUTH of no known kind every 4 s), endless on|off.
  Status Apply(const std::string& line);

  // ---- What happened.
  std::vector<Open> opens() const;
  std::vector<std::string> services() const;
  bool AwaitService(const std::string& service, size_t count = 1,
                    Duration limit = kEventuallyLimit) const;
  bool AwaitOpens(size_t n, Duration limit = kEventuallyLimit) const;
  bool AwaitAcks(int n, Duration limit = kEventuallyLimit) const;
  int accepted() const;                           // connections accepted
  int connected() const;                          // handshakes finished with CNXN
  int tokens() const;                             // AUTH tokens sent
  int signatures() const;                         // signatures received
  int acks() const;                               // OKAY packets received for the fake's writes
  std::vector<std::string> keys_offered() const;  // blobs the hub offered
  // Faults found in what the hub sent (a bad checksum, a wrong key word).
  std::vector<std::string> faults() const;

  // Closes every open connection.
  void CloseConnections();
  // Stops everything; called by the destructor.
  void Stop();

 private:
  class Session;
  explicit FakeAdbd(FakeAdbdOptions options);
  void AcceptLoop(std::stop_token stop);
  void Serve(int fd, int conn, std::stop_token stop);
  std::string OutputOf(const std::string& command);
  std::string StatusOutput() const;  // needs mu_
  std::string VolumeOutput(const std::string& command);
  void Log(const std::string& line);
  void Fault(const std::string& what);
  bool Trusted(const std::string& token, const std::string& sig);
  // Checks an offered key's text; the blob when it is sound.
  std::optional<std::string> CheckOffer(const std::string& payload);
  bool WaitPrompt(std::stop_token stop);  // true: allowed

  FakeAdbdOptions opt_;
  int port_ = 0;
  int listen_fd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::set<std::string> allowed_;  // blobs
  Prompt prompt_ = Prompt::kAsk;
  Duration prompt_delay_ = 0s;
  bool waiting_ = false;  // a kAsk prompt waits
  int answer_ = 0;        // 1 allow, -1 refuse, 0 none yet
  bool no_auth_ = false;
  bool silent_ = false;
  Duration stall_ = 0s;
  bool endless_ = false;
  Duration slow_ = 0s;
  bool okay_first_ = false;
  bool bad_packet_ = false;
  bool other_stream_ = false;
  size_t split_ = 0;
  std::map<std::string, std::string> outputs_;
  bool awake_ = true;
  std::string app_ = "com.google.android.tvlauncher";
  std::string activity_ = "com.google.android.tvlauncher.MainActivity";
  int vol_ = 10;
  int vol_max_ = 15;
  bool vol_follows_ = true;

  std::vector<Open> opens_;
  std::vector<std::string> offered_;
  std::vector<std::string> faults_;
  int accepted_ = 0;
  int connected_ = 0;
  int tokens_ = 0;
  int signatures_ = 0;
  int acks_ = 0;
  std::set<int> fds_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace tx::testing

#endif  // TX_TESTING_ANDROIDTV_FAKE_ADBD_H_
