// The hub's command line: single- or double-dash flags, values after "=" or
// as the next argument, switches also written "-open=false".
//
// Thread safety: pure functions.
#ifndef TX_APP_FLAGS_H_
#define TX_APP_FLAGS_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace tx::app {

struct Flags {
  std::string data;        // the data folder
  std::string listen;      // "host:port"; "" means every interface on the stored port
  bool app = false;        // running inside the phone app
  bool open = true;        // open the app window on start
  bool noinstall = false;  // never install
  bool uninstall = false;  // uninstall and end
  bool help = false;       // -h or -help was given
};

// Parses the arguments after the program name over `defaults`. Parsing
// stops at the first argument that is not a flag, or after "--". Returns
// the flags, or the error to print above the usage text ("flag provided but
// not defined: -x", "invalid boolean value \"maybe\" for -open: ...",
// "-listen: expected HOST:PORT, e.g. 127.0.0.1:8765" for an address that is
// not HOST:PORT).
Result<Flags> ParseFlags(const std::vector<std::string>& args, Flags defaults);

// The usage text: "Usage of tarnixhub:" and each flag with its help text;
// `default_data` is shown as the default of -data.
std::string Usage(const std::string& default_data);

}  // namespace tx::app

#endif  // TX_APP_FLAGS_H_
