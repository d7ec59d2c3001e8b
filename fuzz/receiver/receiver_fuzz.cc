// Fuzz target: a whole receiver instance over one connection: the input is
// everything the receiver sends after the hub connects (answers to the
// start-up queries, status messages, information records, menus and list
// pages), read by the receiver's own connection thread into its records,
// until the receiver ends the stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/onkyo/receiver.h"
#include "fuzz/common/fuzz.h"
#include "fuzz/common/memory_peer.h"
#include "testing/sink/recording_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = tx::fuzz::Text(data, size);
  auto peer = std::make_shared<tx::fuzz::MemoryPeer>(bytes);
  tx::onkyo::ReceiverOptions opt;
  opt.query_gap = tx::Duration::zero();
  // One connection: a reconnection finds nobody.
  opt.dial = [peer](const tx::Context&, const std::string&, int,
                    tx::Duration) -> tx::Result<std::unique_ptr<tx::netutil::Conn>> {
    std::unique_ptr<tx::netutil::Conn> conn = peer->TakeConn();
    if (!conn) return tx::Fail(tx::Error("connection refused"));
    return conn;
  };
  tx::core::DeviceConfig cfg;
  cfg.id = "onkyo-fuzz";
  cfg.driver = "onkyo";
  cfg.host = "127.0.0.2";
  cfg.port = 60128;
  std::shared_ptr<tx::onkyo::Receiver> rcv = tx::onkyo::Receiver::Start(
      cfg, std::make_unique<tx::testing::RecordingSink>(), std::move(opt));
  (void)peer->WaitDone(std::chrono::seconds(2));
  rcv->Close();
  return 0;
}
