// MAC addresses: normalising, and finding a device's address from its IPv4.
//
// The trace reads the neighbour list file, runs "arp -a IP" (from an argument
// vector, never a shell, bounded to 3 s) and asks a cast device's setup
// page. Each source is replaceable through MACSources so tests never touch
// the real system.
//
// Thread safety: every function may be called from any thread at once.
#ifndef TX_NETUTIL_MAC_H_
#define TX_NETUTIL_MAC_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tx::netutil {

// The 17-character lower-case "aa:bb:cc:dd:ee:ff" form of the first MAC
// address found in `text` (12 bare hex digits are accepted too), or "" when
// there is none or it is all zeros or all ones.
std::string NormalizeMAC(std::string_view text);

// Runs argv without a shell through RunProgram (base/process.h: argv[0] is
// looked up on PATH, on Windows taken from the system folder); returns its
// standard output, or fails when it cannot start, exits with a non-zero
// status or runs past `limit` (it is then ended).
Result<std::string> RunCommand(const std::vector<std::string>& argv, Duration limit);

// Where the trace takes its facts from.
struct MACSources {
  // The neighbour list file.
  std::string neighbour_file = "/proc/net/arp";
  // Runs a command from its argument vector and returns its standard
  // output, or fails.
  std::function<Result<std::string>(const std::vector<std::string>& argv, Duration limit)> run =
      RunCommand;
  // The cast setup page's ports (plain HTTP, then HTTPS).
  int cast_http_port = 8008;
  int cast_https_port = 8443;
  // Whole-request time-out of each setup page request.
  Duration cast_timeout = std::chrono::seconds(3);
};

// The default sources of the real system.
const MACSources& SystemMACSources();

// A trace's result: the address found (or "") and one line per step tried.
struct MACTraceResult {
  std::string mac;
  std::vector<std::string> lines;
};

// Tries the neighbour list file, the neighbour table, the arp command and the
// cast setup page, stopping at the first that yields an address. Never fails.
MACTraceResult MACTrace(std::string_view ip, const MACSources& sources = SystemMACSources());

// The address MACTrace finds, or "".
std::string MACOf(std::string_view ip, const MACSources& sources = SystemMACSources());

// The address the system's own neighbour table holds for `ip`: the neighbour
// list file, else the arp command; "" when neither lists it. Unlike MACOf it
// never asks the host itself, so the host cannot choose the answer.
std::string NeighbourMAC(std::string_view ip, const MACSources& sources = SystemMACSources());

// Reads the neighbour table for a dotted IPv4 address; "" when it lists none.
using NeighbourFunc = std::function<std::string(const std::string& ip)>;

// NeighbourMAC of the real system; "" at once for loopback addresses, which
// the table never lists.
std::string SystemNeighbourMAC(const std::string& ip);

// "another device now has this address": the neighbour table gives a
// device's address a MAC other than the device's stored one.
const Error& ErrOtherDevice();

// Whether the host at `host` is the device whose stored MAC is `stored`, so
// that the device's stored credentials may go to it. Fails with
// ErrOtherDevice when the neighbour table (read through `neighbour`, or
// SystemNeighbourMAC when empty) gives the address another MAC. Passes when
// no MAC is stored, the host is no IPv4 address, or the table does not list
// it. With `dial_port` > 0 and no entry yet, a TCP connection to
// host:dial_port (within 2 s and `ctx`) is opened and closed first, so that
// the table learns the address; callers whose connection is already open
// pass 0.
Status CheckDeviceMAC(const Context& ctx, std::string_view host, std::string_view stored,
                      int dial_port, const NeighbourFunc& neighbour = {});

// The arp command step: "arp -a IP", the first line whose first field is the
// IP (or "(IP)" / "?" followed by "(IP)") gives the address; otherwise "".
// Only a dotted IPv4 `ip` is looked up.
std::string arpLookup(std::string_view ip, const MACSources& sources = SystemMACSources());

// The cast setup page step: the address, or "" and the reason text.
struct CastMAC {
  std::string mac;
  std::string why;
};
CastMAC castMACWhy(std::string_view ip, const MACSources& sources = SystemMACSources());

}  // namespace tx::netutil

#endif  // TX_NETUTIL_MAC_H_
