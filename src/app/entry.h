// The process entry of the hub: command line, data folder and log, settings
// store, hub, API server, banner, app window and HTTP serving.
//
// Thread safety: Run is called once, on the process's first thread.
#ifndef TX_APP_ENTRY_H_
#define TX_APP_ENTRY_H_

#include <string>
#include <string_view>
#include <vector>

namespace tx::app {

// Facts fixed when the program is built.
struct BuildInfo {
  std::string version = "dev";  // "1.9.10"; "dev" in a development build
  std::string test_copy{};      // not empty: a test copy that lives beside the release
  std::string test_mark{};      // not empty: marked as a test build, else a release

  // A test copy or a marked build: no update check or download.
  bool TestBuild() const { return !test_copy.empty() || !test_mark.empty(); }
};

// Runs the hub with the arguments after the program name. Returns the
// process status when the hub ends normally before serving (2 for a bad
// command line, 1 for an unusable data folder, 0 for a busy port); while
// serving, the process ends from inside (quit, a failed listener).
int Run(const std::vector<std::string>& args, const BuildInfo& build);

// The "\n  Pairing code for NAME:   123 456\n  (valid 5 minutes)\n\n" text.
// The name comes from the network: control characters (which a terminal
// would obey) and invalid UTF-8 are shown as "?".
std::string PairCodeText(const std::string& code, const std::string& name);

// The text with control characters and invalid UTF-8 bytes replaced by "?".
std::string ConsoleSafe(std::string_view text);

}  // namespace tx::app

#endif  // TX_APP_ENTRY_H_
