// A fake Google TV for tests and for trying the hub by hand: the TV's two
// TLS services on a 127.0.0.x address, with an RSA certificate of its own.
//
// The remote service (6466 on a real TV) asks every client for a
// certificate and finishes the handshake only for certificates whose print
// it trusts; then it sends a configure request, a set-active request once
// that is answered, and power, volume and foreground-app reports once the
// hub is active, pings on request or on a timer, answers nothing else, and
// logs what arrives (keys, text, app links, pings; every frame also in hex
// with the time in milliseconds). Modes make it misbehave as real TVs do: silent (it sends
// and answers nothing), hanging up right after the handshake, forgetting
// the paired remotes, presenting another certificate, and moving to
// another 127.0.0.x address. The pairing service (6467) takes any client: it
// answers the request, option and configuration steps, then shows a code
// of six hexadecimal symbols made from both certificates' keys, checks the
// secret the client sends, and from then on trusts the client's
// certificate. Replies to pairing steps can be scripted (a status, the
// expected field left out). Both services offer TLS up to 1.2 or 1.3.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_GOOGLETV_FAKE_TV_H_
#define TX_TESTING_GOOGLETV_FAKE_TV_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tx::testing {

struct FakeTVOptions {
  std::string addr = "127.0.0.2";
  int remote_port = 0;   // 0: a free port
  int pairing_port = 0;  // 0: a free port
  int tls_version = 13;  // the highest version offered: 12 or 13
  // The state the reports carry.
  bool power = true;
  uint64_t volume = 12;
  uint64_t volume_max = 100;
  std::string app = "com.google.android.tvlauncher";
  // Whether volume keys (24 up, 25 down) move the reported volume, each
  // press followed by a volume report, as a TV that drives its own
  // speakers; false: they go elsewhere and no report follows.
  bool volume_follows = true;
  // Called for every line the fake logs.
  std::function<void(const std::string& line)> on_log;
};

class FakeTV {
 public:
  // Makes the TV's key and starts both services. Also sets SIGPIPE to be
  // ignored in the whole process: the fake's TLS writes may meet a hub
  // that has gone.
  static Result<std::unique_ptr<FakeTV>> Start(FakeTVOptions options);
  ~FakeTV();
  FakeTV(const FakeTV&) = delete;
  FakeTV& operator=(const FakeTV&) = delete;

  // The address it listens on now (it changes with MoveTo).
  std::string addr() const;
  int remote_port() const;
  int pairing_port() const;

  // The TV's certificate, as DER and as PEM.
  std::string CertDER() const;
  std::string CertPEM() const;

  // The code shown now (upper case), "" while none is shown.
  std::string Code() const;
  // Trusts or forgets the certificate print (SHA-256 of its DER, lower-case
  // hex) on the remote service; Forget also drops open remote connections.
  void Trust(const std::string& print);
  void Forget();
  bool Trusts(const std::string& print) const;

  // Silent: from now on nothing is sent on remote connections (no
  // requests, answers or reports); they stay open.
  void SetSilent(bool silent);
  // Hanging up: every remote connection is closed right after its TLS
  // handshake, before anything is sent; turning it on also drops the open ones.
  void SetHangUp(bool hang_up);
  // Presents a fresh certificate (a new key) on both services from now on,
  // as another TV at the same address would; drops open remote connections.
  Status NewCertificate();
  // Listens on `addr` (same ports) instead of the address before, and
  // drops open remote connections, as a TV given a new address would.
  Status MoveTo(const std::string& addr);

  // The reply to the pairing step whose payload is field `step` (10, 20, 30
  // or 40): `status` in field 2, and the expected reply field only when
  // `with_field`. Applies to every later step of that kind.
  void ScriptPairingReply(uint64_t step, uint64_t status, bool with_field);
  // The payload field numbers of the pairing steps received, in order.
  std::vector<uint64_t> PairingSteps() const;
  // Pairing connections that have ended (the client closed or failed).
  int PairingConnectionsEnded() const;
  // The last secret received (raw bytes), "" for none.
  std::string LastSecret() const;

  // Remote connections whose handshake succeeded.
  int RemoteConnections() const;
  // The top-level field numbers of the remote messages received, in order.
  std::vector<uint64_t> RemoteMessages() const;
  // The key codes received, in order.
  std::vector<uint64_t> Keys() const;
  // The text of the app links and typed texts received, in order.
  std::vector<std::string> Links() const;
  std::vector<std::string> Texts() const;

  // A device-side change, as a line of the tool: "power on|off",
  // "volume N [MAX]" (any 64-bit numbers), "app PACKAGE", "apps N" (N made-up
  // packages announced in one write), "ping", "ping every SECONDS" (on a
  // real-time timer; 0 stops), "forget", "code", "silent on|off",
  // "hangup on|off", "newcert", "move 127.0.0.X", "help". Returns what was
  // done, or why not.
  std::string Apply(const std::string& line);

 private:
  struct Impl;
  explicit FakeTV(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The print of DER certificate bytes, computed here on its own.
std::string FakePrint(const std::string& der);

}  // namespace tx::testing

#endif  // TX_TESTING_GOOGLETV_FAKE_TV_H_
