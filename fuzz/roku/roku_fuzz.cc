// Fuzz target: a Roku's ECP answers (device-info, active-app, media-player,
// apps), each read from the same XML as the driver reads them.
#include <cstddef>
#include <cstdint>

#include "base/xml.h"
#include "drivers/roku/ecp.h"
#include "fuzz/common/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tx::Result<tx::XmlNode> root = tx::ParseXml(tx::fuzz::Text(data, size));
  if (!root) return 0;
  (void)tx::roku::ReadDeviceInfo(*root);
  (void)tx::roku::ReadActiveApp(*root);
  tx::roku::MediaPlayer player = tx::roku::ReadMediaPlayer(*root);
  (void)player;
  (void)tx::roku::AppOptions(tx::roku::ReadApps(*root));
  (void)tx::roku::MediaState(root->Attr("state"));
  (void)tx::roku::RokuMS(root->ChildText("position"));
  return 0;
}
