// Fuzz target: what a receiver sends over eISCP. The input is a stream of
// packets read as the connection reads them; each message goes to the
// reader of its code as the receiver's state does: the information record
// (NRI), the network player's title, list pages and time (NLT, NLA, NTM),
// speakers and tone. The whole input is also read as a discovery answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drivers/onkyo/browse.h"
#include "drivers/onkyo/eiscp.h"
#include "drivers/onkyo/sound.h"
#include "drivers/onkyo/state.h"
#include "fuzz/common/fuzz.h"

namespace {

void TakeMessage(std::string_view msg, tx::onkyo::SpeakerState& speakers) {
  // The three-letter code and its payload (ReadMessage drops the "!1").
  if (msg.size() < 3) return;
  std::string_view code = msg.substr(0, 3);
  std::string_view payload = msg.substr(3);
  if (code == "NRI") {
    (void)tx::onkyo::ParseReceiverInfo(payload);
  } else if (code == "NLT") {
    (void)tx::onkyo::ParseTitleLine(payload);
  } else if (code == "NLA") {
    (void)tx::onkyo::ListXml(payload);
    (void)tx::onkyo::ParseListPage(payload);
  } else if (code == "NTM") {
    (void)tx::onkyo::ParseNTM(payload);
  } else if (tx::onkyo::ApplySpeakerMessage(speakers, code, payload)) {
    (void)tx::onkyo::SpeakersCap(speakers);
  } else {
    (void)tx::onkyo::ToneKeys(code, payload);
    (void)tx::onkyo::ReadLevel(payload);
    (void)tx::onkyo::ClockSecs(payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = tx::fuzz::Text(data, size);
  (void)tx::onkyo::ParseECN(in);
  size_t at = 0;
  tx::onkyo::ReadFn read = [&](char* buf, size_t n) -> tx::Result<size_t> {
    if (at == in.size()) return tx::Fail(tx::Error("EOF"));
    size_t k = std::min(n, in.size() - at);
    std::memcpy(buf, in.data() + at, k);
    at += k;
    return k;
  };
  tx::onkyo::SpeakerState speakers;
  for (int i = 0; i < 256; i++) {
    tx::Result<std::string> msg = tx::onkyo::ReadMessage(read);
    if (!msg) break;
    TakeMessage(*msg, speakers);
  }
  return 0;
}
