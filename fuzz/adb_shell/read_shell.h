// The readers of what an Android TV's shell commands print, run together
// as the TV's driver meets them: the fuzz targets adb_shell and adb share it.
//
// Thread safety: a pure function.
#ifndef TX_FUZZ_ADB_SHELL_READ_SHELL_H_
#define TX_FUZZ_ADB_SHELL_READ_SHELL_H_

#include <optional>
#include <string_view>

#include "drivers/androidtv/apps.h"
#include "drivers/androidtv/screen.h"
#include "drivers/androidtv/status.h"

namespace tx::fuzz {

// Every reader over one output: the status probe, the display power, the
// start command's answer, the activity listing and the UI dump.
inline void ReadShellOutput(std::string_view output) {
  (void)androidtv::ParseProbe(output);
  (void)androidtv::DisplayOn(output);
  (void)androidtv::Started(output);
  (void)androidtv::ActivityPackages(output);
  if (std::optional<androidtv::UiHierarchy> dump = androidtv::ParseDump(output)) {
    (void)androidtv::FocusIn(*dump);
    (void)androidtv::ScreenChoices(*dump);
    for (const androidtv::UiNode& n : dump->nodes) (void)androidtv::FirstLabel(n);
  }
}

}  // namespace tx::fuzz

#endif  // TX_FUZZ_ADB_SHELL_READ_SHELL_H_
