// Fuzz target: a Kodi JSON-RPC answer body, read as an answer and then by
// each of the readers of its result.
#include <cstddef>
#include <cstdint>

#include "drivers/kodi/jsonrpc.h"
#include "fuzz/common/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tx::Result<tx::Json> result = tx::kodi::ReadAnswer(tx::fuzz::Text(data, size));
  if (!result) return 0;
  (void)tx::kodi::ReadAppProps(*result);
  (void)tx::kodi::ReadFirstPlayer(*result);
  if (tx::Result<tx::kodi::Item> item = tx::kodi::ReadItem(*result)) {
    (void)tx::kodi::Title(*item);
    (void)tx::kodi::Subtitle(*item);
  }
  (void)tx::kodi::ReadPlayerProps(*result);
  return 0;
}
