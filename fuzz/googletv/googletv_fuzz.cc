// Fuzz target: a whole Google TV instance over one in-memory connection.
// The TV is paired already (its certificate print and the hub's are
// stored), so the input is everything the TV sends on the remote channel
// after the hub connects (configure and set-active requests, pings, power,
// volume and app reports, errors), read by the instance's own connection
// thread into its record, until the TV ends the stream. Nothing touches a
// network: the remote port is dialled once, every other dial is refused,
// and discovery, the port scan, the MAC trace and Wake-on-LAN are stubs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/log.h"
#include "core/caps.h"
#include "drivers/googletv/cert.h"
#include "drivers/googletv/tv.h"
#include "fuzz/common/fuzz.h"
#include "fuzz/common/memory_peer.h"
#include "fuzz/googletv/fixed_certs.h"
#include "netutil/ws.h"
#include "testing/sink/recording_sink.h"

namespace {

constexpr char kTVId[] = "googletv-fuzz";

// What the instance trusts a TV's reports with (see tv.cc): a volume scale
// up to 1000, and up to 500 apps beyond the known ones.
void CheckRecord(const tx::core::Device& d) {
  const tx::Json& volume = d.caps.at(tx::core::kCapVolume);
  if (volume.contains("max")) {
    double max = volume["max"].get<double>();
    double level = volume["level"].get<double>();
    tx::fuzz::Require(max >= 1 && max <= 1000 && level >= 0 && level <= max,
                      "the volume is bounded by its maximum, and that by 1000");
  }
  const tx::Json& apps = d.caps.at(tx::core::kCapApps);
  tx::fuzz::Require(apps["options"].size() <= tx::googletv::KnownApps().size() + 500,
                    "at most 500 announced apps are offered");
}

}  // namespace

// The hub's certificate is the fixed one, loaded once. The log (a line
// for each error the TV reports) goes nowhere, not into the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tx::fuzz::UseFixedHubCert();
  (void)tx::log::Init("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = tx::fuzz::Text(data, size);
  auto peer = std::make_shared<tx::fuzz::MemoryPeer>(bytes);
  const std::string& tv_der = tx::fuzz::FixedTVCertDer();

  tx::googletv::TVOptions opt;
  // One connection on the remote port: a redial, or the pairing port's
  // probe, finds nobody.
  opt.dial = [peer, &tv_der](const tx::Context&, const std::string&, int port,
                             tx::Duration) -> tx::Result<std::unique_ptr<tx::netutil::Conn>> {
    std::unique_ptr<tx::netutil::Conn> conn;
    if (port == tx::googletv::kRemotePort) conn = peer->TakeConn(&tx::Clock::Real(), tv_der);
    if (!conn) return tx::Fail(tx::Error("dial tcp 127.0.0.2: connection refused"));
    return conn;
  };
  opt.browse = [](const tx::Context&, std::string_view, tx::Duration) {
    return std::map<std::string, std::string>{};
  };
  opt.scan = [](const tx::Context&, int, tx::Duration) { return std::vector<std::string>{}; };
  opt.mac_trace = [](const tx::Context&, const std::string&) {
    return tx::netutil::MACTraceResult{};
  };
  opt.wake = [](const std::string&) -> tx::Status { return tx::Fail(tx::Error("no network")); };
  // Bounds for a peer that stops: the stream ends when the input does, so
  // no wait of one input comes near these. The pauses stay long: Close
  // ends them, and the loop does not spin on refused dials meanwhile.
  opt.dial_timeout = std::chrono::milliseconds(200);
  opt.read_timeout = std::chrono::seconds(1);
  opt.write_timeout = std::chrono::milliseconds(200);
  opt.probe_timeout = std::chrono::milliseconds(200);

  std::map<std::string, std::string> extra = {
      {"tvcert", tx::netutil::CertPrint(tv_der)},
      {"clientcert", tx::googletv::MyCertPrint()},
  };
  tx::core::DeviceConfig cfg{kTVId, "googletv", "127.0.0.2", 0, "Fuzz TV", extra};
  auto sink = std::make_unique<tx::testing::RecordingSink>(kTVId, extra);
  tx::testing::RecordingSink* record = sink.get();
  std::shared_ptr<tx::googletv::TV> tv =
      tx::googletv::TV::Start(cfg, std::move(sink), std::move(opt));
  (void)peer->WaitDone(std::chrono::seconds(2));
  tv->Close();
  (void)tv->Debug();
  if (std::optional<tx::core::Device> d = record->Device(kTVId)) CheckRecord(*d);
  return 0;
}
