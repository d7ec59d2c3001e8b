// One attached Kodi: every operation is one JSON-RPC request over HTTP
// (with the device's web login when one is stored); a poll reads the volume
// and what plays, and a short re-poll follows most commands.
//
// The login goes only to this Kodi: once Kodi takes it (a JSON-RPC answer
// to a request that carried it), the MAC the neighbour table gives the
// address Kodi answered from is kept (the device's "mac", a few cards).
// Once a login and kept MACs are stored, each poll and each command first
// dials Kodi's address (a name's as the dial looks it up), and its requests
// with the login go only there, only when it answered, and only when the
// table gives it one of the kept MACs.
// The user vouches for a Kodi on a new card by entering its address again
// (Recheck).
//
// Thread safety: Command, Poll, Recheck and Close may be called from any
// thread and may overlap; the request counter is atomic and every record
// change goes through the sink. Nothing is held while a request runs or the
// sink is called. Once Close has been called no record changes, and when it
// returns every task of the instance has ended. The password is never
// logged and never part of an error.
#ifndef TX_DRIVERS_KODI_KODI_H_
#define TX_DRIVERS_KODI_KODI_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "netutil/http_client.h"
#include "netutil/mac.h"

namespace tx::kodi {

// The record's texts when Kodi does not answer and when it wants a login,
// and the error of a refused login.
inline constexpr char kUnreachable[] =
    "Not reachable. Is Kodi running with remote control via HTTP on?";
inline constexpr char kWantsLogin[] =
    "Kodi wants a username and password (Settings > Services > Control)";
inline constexpr char kLoginRefused[] = "Kodi rejected the username/password";
inline constexpr char kNothingPlaying[] = "nothing is playing in Kodi";
// The record's text when another device answers at Kodi's address.
inline constexpr char kOtherDevice[] =
    "another device now has this address (its MAC address isn't Kodi's): enter Kodi's new IP "
    "address in its settings, or the same address again if Kodi now answers there on another "
    "network card";
// Recheck's error when what answers at the address is no Kodi.
inline constexpr char kNotKodi[] = "no Kodi answers at this address";

struct KodiOptions {
  Clock* clock = &Clock::Real();
  // The driver's client; shared by every instance and by discovery.
  std::shared_ptr<const netutil::HttpClient> http;
  Duration repoll = 500ms;  // after a command that may change the state
  // The neighbour table's MAC of an IP address. Empty: the system's.
  netutil::NeighbourFunc neighbour_mac;
};

class Kodi : public core::Instance, public core::Rechecker {
 public:
  // Publishes the record through `sink` and starts the first poll on a task
  // of its own. Never fails.
  static std::shared_ptr<Kodi> Start(const core::DeviceConfig& config,
                                     std::unique_ptr<core::Sink> sink, KodiOptions options);
  ~Kodi() override;

  // core::Instance.
  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  void Poll() override;
  // core::Rechecker: when what answers at the address pings as a Kodi, it
  // gets the login once without the MAC check; taking it makes its card one
  // of Kodi's. Fails with the request's error, kNotKodi, or kLoginRefused.
  Status Recheck() override;

  const std::string& url() const { return url_; }
  // Re-polls started by commands so far.
  int RepollsForTest() const { return repolls_.load(); }

 private:
  Kodi(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, KodiOptions options);

  // What one poll, command or re-check knows of where the login may go: it
  // is checked at the first request that carries it, and the later ones go
  // where Kodi was found.
  struct Turn {
    bool vouched = false;  // the user vouched for whoever answers: no check
    bool checked = false;
    std::optional<Error> refused;  // the check's error, for every request
    std::string kept;              // the stored "mac" when checked
    netutil::MACCheck at;          // where the check found Kodi
    bool learnt = false;           // Kodi took the login; its card is kept
  };

  // One JSON-RPC exchange; returns the result.
  Result<Json> Call(Turn& turn, const std::string& method, const Json& params);
  // Shows why the login was not sent.
  void ShowRefused(const Error& why);
  // Kodi took the login at `peer` (the address it answered from): the card
  // the table gives that address is kept.
  void Learn(Turn& turn, const std::string& peer);
  // The first active player, or nothing (also when the call fails).
  std::optional<int64_t> ActivePlayer(Turn& turn);
  Status Send(Turn& turn, const core::Command& cmd);
  Status Media(Turn& turn, const core::Command& cmd);
  // Player.Seek with `value` as {"step"|"time": value}, then in the older
  // form with the plain value when that fails.
  Status Seek(Turn& turn, int64_t player, const std::string& form, const Json& value);

  // Going offline also drops the media state (what played, where).
  void SetOnline(bool online, const std::string& error);

  const KodiOptions opt_;
  const std::string host_;
  const int port_;
  const std::string url_;
  const std::string user_;
  const std::string pass_;

  std::atomic<int64_t> seq_{0};
  std::atomic<int> repolls_{0};
  core::Scaffold life_;  // the first poll and the re-polls run on its tasks
};

}  // namespace tx::kodi

#endif  // TX_DRIVERS_KODI_KODI_H_
