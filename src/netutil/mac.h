// MAC addresses: normalising, the MACs a device keeps, and finding the MAC
// of the host at an address.
//
// The trace reads the neighbour list file and the IPv6 neighbour table
// ("ip -6 neigh"), runs "arp -a IP" (each from an argument vector, never a
// shell, bounded to 3 s and ended with the caller's context) and asks a
// cast device's setup page. On Windows the system's IP helper gives the
// table of both families in place of the file and the table commands. Each
// source is replaceable through MACSources so tests never touch the real
// system.
//
// Thread safety: every function may be called from any thread at once.
#ifndef TX_NETUTIL_MAC_H_
#define TX_NETUTIL_MAC_H_

#include <functional>
#include <stop_token>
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

// How many MACs a device keeps: the network cards it was confirmed on (a TV
// on its cable and on its Wi-Fi, say).
inline constexpr size_t kMaxKeptMACs = 4;

// The MACs kept in a device's stored "mac" value: each MAC address in it
// (the value holds them joined by ","), normalised, once, in order, at most
// kMaxKeptMACs. The first is the newest, the one Wake-on-LAN uses; a value
// stored before devices kept several holds one, and NormalizeMAC of any
// value gives its first.
std::vector<std::string> KeptMACs(std::string_view stored);

// The stored "mac" value with `mac` first: moved up when kept, else added,
// the oldest past kMaxKeptMACs dropped. The normalised `stored` when `mac`
// is no MAC address.
std::string WithMACFirst(std::string_view stored, std::string_view mac);

// Whether `mac` is one of the MACs kept in `stored`.
bool KeepsMAC(std::string_view stored, std::string_view mac);

// Runs argv without a shell through RunProgram (base/process.h: argv[0] is
// looked up on PATH, on Windows taken from the system folder); returns its
// standard output, or fails when it cannot start, exits with a non-zero
// status (an error that Is ErrExitStatus), runs past `limit` or is stopped
// by `stop` (it is then ended).
Result<std::string> RunCommand(const std::vector<std::string>& argv, Duration limit,
                               std::stop_token stop = {});

// Where the trace takes its facts from.
struct MACSources {
  // The neighbour list file; "" where the system keeps none, and the step
  // is skipped (on Windows the path would name a file that any account on
  // the computer can create).
  std::string neighbour_file = "/proc/net/arp";
  // The system's tools are Windows' own ("netsh" for the IPv6 neighbour
  // table, in place of "ip").
  bool windows = false;
  // Runs a command from its argument vector and returns its standard
  // output, or fails.
  std::function<Result<std::string>(const std::vector<std::string>& argv, Duration limit,
                                    std::stop_token stop)>
      run = RunCommand;
  // The system's own neighbour table, where the system hands it to
  // programs (Windows' IP helper): the MAC it lists for a table address
  // (dotted IPv4, or IPv6 in its shortest form), "" when it lists none, or
  // an error when it cannot be read. Where set it is the table, in place of
  // the file and the commands, whose output may be in the system's language.
  std::function<Result<std::string>(const std::string& table_address)> system_table;
  // The cast setup page's ports (plain HTTP, then HTTPS).
  int cast_http_port = 8008;
  int cast_https_port = 8443;
  // Whole-request time-out of each setup page request.
  Duration cast_timeout = std::chrono::seconds(3);
};

// The sources of a Linux system, or with `windows` of a Windows one.
MACSources DefaultMACSources(bool windows);
// The sources of the system the program runs on.
const MACSources& SystemMACSources();

// A trace's result: the address found (or "") and one line per step tried.
struct MACTraceResult {
  std::string mac;
  std::vector<std::string> lines;
};

// Tries the neighbour list file, the arp command and the cast setup page for
// an IPv4 address (an IPv4-mapped one as its dotted form), the IPv6
// neighbour table for an IPv6 one, stopping at the first that yields an
// address; a step that does not run adds no line. The commands and the
// setup page end with `ctx`. Never fails.
MACTraceResult MACTrace(const Context& ctx, std::string_view ip,
                        const MACSources& sources = SystemMACSources());

// The address MACTrace finds, or "".
std::string MACOf(const Context& ctx, std::string_view ip,
                  const MACSources& sources = SystemMACSources());

// "can't read this computer's neighbour table": what the table lists for an
// address is not known (its tool could not run, or did not end by itself),
// so nothing proves who holds the address.
const Error& ErrNoNeighbourTable();

// What this computer's neighbour table lists for `ip`, without asking the
// host itself (so the host cannot choose the answer): the system's own
// table where MACSources has one (Windows); else for IPv4 the neighbour
// list file, or the arp command where there is none or it cannot be read
// (arp on Linux only reads that file), and for IPv6 the IPv6 neighbour
// table. "" when the table was read and does not list the address (a name
// is listed nowhere). Fails with an error that Is ErrNoNeighbourTable when
// the table cannot be read (a Windows "arp -a IP" is read as "not listed"
// when it ends with status 1, as it does when no entry matches), or with
// the context's error. The commands end with `ctx`.
Result<std::string> ReadNeighbourMAC(const Context& ctx, std::string_view ip,
                                     const MACSources& sources = SystemMACSources());

// Reads the neighbour table for an address (dotted IPv4, or IPv6 in its
// shortest form) as ReadNeighbourMAC does: the MAC, "" when it lists none,
// or an error when it cannot be read. A replacement of the system's table
// for tests.
using NeighbourFunc = std::function<Result<std::string>(const std::string& ip)>;

// ReadNeighbourMAC of the real system; "" at once for loopback addresses,
// which the table never lists.
Result<std::string> SystemNeighbourMAC(const Context& ctx, const std::string& ip);

// The table's MAC of `ip` through `table`, or through SystemNeighbourMAC
// when `table` is empty, normalised.
Result<std::string> TableMAC(const Context& ctx, const std::string& ip, const NeighbourFunc& table);

// One entry of a neighbour table as the system's API lists it: the
// address as text (any spelling) and the link-layer address.
struct NeighbourRow {
  std::string address;
  std::string mac;
};

// The MAC the first of `rows` for `table_address` gives, normalised; rows
// without a MAC (an entry still being resolved) are passed over. "" when no
// row gives one.
std::string NeighbourRowsMAC(const std::vector<NeighbourRow>& rows, std::string_view table_address);

// The MAC of an IPv6 neighbour in the output of "ip -6 neigh show IP" (the
// word after "lladdr") or, `windows`, of "netsh interface ipv6 show
// neighbors" (the field after the address); "" when no line of `ip` (in any
// IPv6 spelling) gives one.
std::string IPv6NeighbourIn(std::string_view output, std::string_view ip, bool windows);

// "another device now has this address": the neighbour table gives a
// device's address a MAC other than the device's stored one.
const Error& ErrOtherDevice();

// Where CheckDeviceMAC found the device.
struct MACCheck {
  // The IP address checked: the host's own, or, for a name, the one the
  // dial reached (or the one found at another MAC); "" when none was.
  std::string address;
  // The table's MAC for it ("" when it lists none or nothing was read).
  std::string seen;
};

// Whether the host at `host` is the device whose kept MACs are `stored` (its
// "mac" value), so that the device's stored credentials may go to it.
// Passes at once when no MAC is kept. A name is looked up as a request to
// it is (LookupRequestHost, within `ctx`). With `dial_port` > 0 a TCP
// connection to each address in turn (within 2 s and `ctx`) is opened and
// closed first, so that the table holds whoever has the address now: the
// first that connects, or else the first that refuses, is the one checked
// (and where the credentials go: got->address); when none answers, the
// check fails with the dial's error, since the table may hold a stale
// entry. Callers whose connection is already open pass its peer address
// and 0; with 0 every address of a name must pass. Fails with
// ErrOtherDevice when the table (read through `neighbour`, or
// SystemNeighbourMAC when empty) gives an address a MAC that is none of the
// kept ones, with an error that Is ErrNoNeighbourTable when the table
// cannot be read, with the look-up's error, and with the context's error
// once `ctx` ends. A table that does not list the address passes.
Status CheckDeviceMAC(const Context& ctx, std::string_view host, std::string_view stored,
                      int dial_port, const NeighbourFunc& neighbour = {}, MACCheck* got = nullptr);

// The arp command step: "arp -a IP", the first line whose first field is the
// IP (or "(IP)" / "?" followed by "(IP)") gives the address; otherwise "".
// Only a dotted IPv4 `ip` is looked up.
std::string arpLookup(const Context& ctx, std::string_view ip,
                      const MACSources& sources = SystemMACSources());

// The cast setup page step: the address, or "" and the reason text.
struct CastMAC {
  std::string mac;
  std::string why;
};
CastMAC castMACWhy(const Context& ctx, std::string_view ip,
                   const MACSources& sources = SystemMACSources());

}  // namespace tx::netutil

#endif  // TX_NETUTIL_MAC_H_
