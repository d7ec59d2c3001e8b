// MAC address normalising and the MAC trace.
#include "netutil/mac.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "netutil/addr.h"
#include "netutil/conn.h"
#include "netutil/http_client.h"
#include "netutil/neterr.h"

namespace tx::netutil {
namespace {

constexpr size_t kMaxCastBody = 262144;
constexpr Duration kArpLimit = std::chrono::seconds(3);

const RE2& MACPattern() {
  static const RE2 re(
      "(?i)\\b([0-9a-f]{2})[:-]([0-9a-f]{2})[:-]([0-9a-f]{2})[:-]([0-9a-f]{2})[:-]([0-9a-f]{2})[:-]"
      "([0-9a-f]{2})\\b");
  return re;
}
// Built once at start.
[[maybe_unused]] const RE2& kMACPatternAtStart = MACPattern();

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The address as the neighbour tables list it: dotted IPv4 (also of an
// IPv4-mapped IPv6 address), or IPv6 in its shortest form; "" for a name.
std::string TableAddress(std::string_view host) {
  if (std::optional<IPv4> v4 = ParseIPv4(host)) return FormatIPv4(*v4);
  std::optional<std::string> v6 = CanonicalIPv6(host);
  if (!v6) return "";
  constexpr std::string_view kMapped = "::ffff:";
  if (v6->starts_with(kMapped)) {
    if (std::optional<IPv4> v4 = ParseIPv4(std::string_view(*v6).substr(kMapped.size()))) {
      return FormatIPv4(*v4);
    }
  }
  return *v6;
}

bool IsIPv6(const std::string& table_address) {
  return table_address.find(':') != std::string::npos;
}

// ErrNoNeighbourTable with why the table could not be read.
Error UnreadTable(const Error& why) {
  if (why.Is(ErrNoNeighbourTable())) return why;
  return Error::Wrap(fmt::format("{} ({})", ErrNoNeighbourTable().message(), why.message()),
                     ErrNoNeighbourTable());
}

// Runs one of the table's tools within its limit and the context.
Result<std::string> RunTool(const Context& ctx, const MACSources& sources,
                            const std::vector<std::string>& argv) {
  if (!sources.run) return Fail(Error("no way to run " + argv[0]));
  if (ctx.Done()) return Fail(ctx.Err());
  Result<std::string> out =
      sources.run(argv, std::min(kArpLimit, ctx.Remaining()), ctx.stop_token());
  if (!out && ctx.Done()) return Fail(ctx.Err());
  return out;
}

// The IPv6 neighbour table: the MAC, "" when it does not list the address,
// or why it could not be read.
Result<std::string> IPv6Neighbour(const Context& ctx, const std::string& ip,
                                  const MACSources& sources) {
  std::vector<std::string> argv =
      sources.windows ? std::vector<std::string>{"netsh", "interface", "ipv6", "show", "neighbors"}
                      : std::vector<std::string>{"ip", "-6", "neigh", "show", ip};
  Result<std::string> out = RunTool(ctx, sources, argv);
  if (!out) return Fail(out.error());
  return IPv6NeighbourIn(*out, ip, sources.windows);
}

// The system's own table (MACSources::system_table) for a table address:
// the MAC normalised, "" when not listed, or why it could not be read.
Result<std::string> SystemTable(const Context& ctx, const std::string& table,
                                const MACSources& sources) {
  if (ctx.Done()) return Fail(ctx.Err());
  Result<std::string> got = sources.system_table(table);
  if (!got) return Fail(UnreadTable(got.error()));
  return NormalizeMAC(*got);
}

// The trace's line for a neighbour table step.
std::string TableLine(const Result<std::string>& got) {
  if (!got) return "neighbour table: not allowed (" + got.error().message() + ")";
  return got->empty() ? "neighbour table: TV not listed" : "neighbour table: " + *got;
}

// The MAC that "arp -a IP" printed for `ip`, or "".
std::string ArpIn(std::string_view output, std::string_view ip) {
  std::string bracketed = "(" + std::string(ip) + ")";
  for (const std::string& line : Split(output, "\n")) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2) continue;
    if (f[0] == ip) return NormalizeMAC(f[1]);
    // Linux: "? (192.168.1.20) at aa:bb:cc:dd:ee:ff [ether] on eth0".
    if (f[1] == bracketed) {
      size_t at = line.find(bracketed);
      return NormalizeMAC(std::string_view(line).substr(at + bracketed.size()));
    }
  }
  return "";
}

// The arp command for a dotted IPv4 address: the MAC, "" when not listed,
// or the run's error.
Result<std::string> ArpTable(const Context& ctx, const std::string& ip, const MACSources& sources) {
  Result<std::string> out = RunTool(ctx, sources, {"arp", "-a", ip});
  if (!out) return Fail(out.error());
  return ArpIn(*out, ip);
}

// The address the neighbour list file `data` gives `ip` (the last line of
// it decides), or "" when it lists none.
std::string NeighbourFileMAC(const std::string& data, std::string_view ip) {
  std::string mac;
  for (const std::string& l : Split(data, "\n")) {
    std::vector<std::string> f = Fields(l);
    if (f.size() >= 4 && f[0] == ip) mac = NormalizeMAC(f[3]);  // the last such line decides
  }
  return mac;
}

// The neighbour list file step: the line it adds and the address found.
std::string NeighbourFile(std::string_view ip, const std::string& path, std::string* line) {
  Result<std::string> data = fs::ReadFile(path);
  if (!data) {
    *line = "neighbour list file: not allowed (" + data.error().message() + ")";
    return "";
  }
  std::string mac = NeighbourFileMAC(*data, ip);
  *line = !mac.empty() ? "neighbour list file: " + mac : "neighbour list file: TV not listed";
  return mac;
}

std::string MACFromSetupPage(const Json& j) {
  auto field = [](const Json& obj, const char* key) -> std::string {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return "";
    return NormalizeMAC(it->get<std::string>());
  };
  if (j.is_object()) {
    if (auto it = j.find("device_info"); it != j.end()) {
      if (std::string m = field(*it, "mac_address"); !m.empty()) return m;
    }
    if (std::string m = field(j, "mac_address"); !m.empty()) return m;
    if (auto it = j.find("net"); it != j.end()) {
      if (std::string m = field(*it, "mac_address"); !m.empty()) return m;
    }
  }
  return "";
}

}  // namespace

std::string NormalizeMAC(std::string_view text) {
  std::string s(TrimSpace(text));
  if (s.size() == 12 && s.find(':') == std::string::npos && s.find('-') == std::string::npos) {
    std::string joined;
    for (size_t i = 0; i < 12; i += 2) {
      if (i > 0) joined += ':';
      joined += s.substr(i, 2);
    }
    s = std::move(joined);
  }
  std::string g[6];
  if (!RE2::PartialMatch(s, MACPattern(), &g[0], &g[1], &g[2], &g[3], &g[4], &g[5])) return "";
  std::string mac =
      AsciiLower(fmt::format("{}:{}:{}:{}:{}:{}", g[0], g[1], g[2], g[3], g[4], g[5]));
  if (mac == "00:00:00:00:00:00" || mac == "ff:ff:ff:ff:ff:ff") return "";
  return mac;
}

std::vector<std::string> KeptMACs(std::string_view stored) {
  std::vector<std::string> out;
  for (const std::string& part : Split(stored, ",")) {
    std::string mac = NormalizeMAC(part);
    if (mac.empty() || std::find(out.begin(), out.end(), mac) != out.end()) continue;
    out.push_back(std::move(mac));
    if (out.size() == kMaxKeptMACs) break;
  }
  return out;
}

std::string WithMACFirst(std::string_view stored, std::string_view mac) {
  std::vector<std::string> kept = KeptMACs(stored);
  if (std::string first = NormalizeMAC(mac); !first.empty()) {
    std::erase(kept, first);
    kept.insert(kept.begin(), std::move(first));
    if (kept.size() > kMaxKeptMACs) kept.resize(kMaxKeptMACs);
  }
  return Join(kept, ",");
}

bool KeepsMAC(std::string_view stored, std::string_view mac) {
  std::string want = NormalizeMAC(mac);
  if (want.empty()) return false;
  std::vector<std::string> kept = KeptMACs(stored);
  return std::find(kept.begin(), kept.end(), want) != kept.end();
}

MACSources DefaultMACSources(bool windows) {
  MACSources s;
  s.windows = windows;
  if (windows) s.neighbour_file.clear();
  return s;
}

#ifndef _WIN32  // the Windows one is in mac_win.cc
const MACSources& SystemMACSources() {
  static const MACSources s = DefaultMACSources(/*windows=*/false);
  return s;
}
#endif

std::string NeighbourRowsMAC(const std::vector<NeighbourRow>& rows,
                             std::string_view table_address) {
  const std::string want = TableAddress(table_address);
  if (want.empty()) return "";
  for (const NeighbourRow& row : rows) {
    if (TableAddress(row.address) != want) continue;
    std::string mac = NormalizeMAC(row.mac);
    if (!mac.empty()) return mac;
  }
  return "";
}

std::string IPv6NeighbourIn(std::string_view output, std::string_view ip, bool windows) {
  std::optional<std::string> want = CanonicalIPv6(ip);
  if (!want) return "";
  for (const std::string& line : Split(output, "\n")) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2 || CanonicalIPv6(f[0]) != want) continue;
    std::string mac;
    if (windows) {
      mac = NormalizeMAC(f[1]);
    } else {
      auto at = std::find(f.begin(), f.end(), "lladdr");
      if (at != f.end() && at + 1 != f.end()) mac = NormalizeMAC(*(at + 1));
    }
    if (!mac.empty()) return mac;
  }
  return "";
}

Result<std::string> RunCommand(const std::vector<std::string>& argv, Duration limit,
                               std::stop_token stop) {
  if (argv.empty()) return Fail(Error("no command"));
  return RunProgram({.program = argv[0],
                     .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                     .limit = limit,
                     .stop = std::move(stop)});
}

std::string arpLookup(const Context& ctx, std::string_view ip, const MACSources& sources) {
  if (!ParseIPv4(ip)) return "";
  return ArpTable(ctx, std::string(ip), sources).value_or("");
}

CastMAC castMACWhy(const Context& ctx, std::string_view ip, const MACSources& sources) {
  std::string why = "no answer";
  if (!ParseIPv4(ip)) return {"", why};
  const std::string query = "/setup/eureka_info?params=device_info,net&options=detail";
  const std::string urls[2] = {
      fmt::format("http://{}:{}{}", ip, sources.cast_http_port, query),
      fmt::format("https://{}:{}{}", ip, sources.cast_https_port, query),
  };
  HttpOptions options;
  options.timeout = sources.cast_timeout;
  options.max_body = kMaxCastBody;
  options.over_cap = OverCap::kCut;  // what was read is decoded
  options.verify_tls = false;        // the devices' certificates are self-signed
  HttpClient client(options);
  for (const std::string& url : urls) {
    if (ctx.Done()) break;
    Result<HttpResponse> answer = client.Get(ctx, url);
    if (!answer) continue;
    const HttpHead& head = answer->head;
    if (head.code != 200) {
      why = "answered " + (head.status.empty() ? std::to_string(head.code) : head.status);
      continue;
    }
    Result<Json> j = json::Parse(answer->body, json::kMaxDeviceValues);
    if (!j) {
      why = "unreadable answer";
      continue;
    }
    if (std::string mac = MACFromSetupPage(*j); !mac.empty()) return {mac, ""};
    why = "answered without the address";
  }
  return {"", why};
}

MACTraceResult MACTrace(const Context& ctx, std::string_view ip, const MACSources& sources) {
  MACTraceResult r;
  const std::string table = TableAddress(ip);
  if (sources.system_table && !table.empty()) {
    Result<std::string> got = SystemTable(ctx, table, sources);
    r.mac = got.value_or("");
    r.lines.push_back(TableLine(got));
    // The arp command and the setup page take IPv4 only.
    if (!r.mac.empty() || IsIPv6(table)) return r;
  }
  if (IsIPv6(table)) {
    Result<std::string> got = IPv6Neighbour(ctx, table, sources);
    r.mac = got.value_or("");
    r.lines.push_back(TableLine(got));
    return r;  // the arp command and the setup page take IPv4 only
  }
  if (!sources.neighbour_file.empty() && !sources.system_table) {
    std::string line;
    r.mac = NeighbourFile(table, sources.neighbour_file, &line);
    r.lines.push_back(line);
    if (!r.mac.empty()) return r;
  }
  if (table.empty()) return r;  // a name: no table lists it
  r.mac = arpLookup(ctx, table, sources);
  if (!r.mac.empty()) {
    r.lines.push_back("arp: " + r.mac);
    return r;
  }
  r.lines.push_back("arp: nothing");
  CastMAC cast = castMACWhy(ctx, table, sources);
  r.lines.push_back("the TV's Chromecast setup page: " + (cast.mac.empty() ? cast.why : cast.mac));
  r.mac = cast.mac;
  return r;
}

std::string MACOf(const Context& ctx, std::string_view ip, const MACSources& sources) {
  return MACTrace(ctx, ip, sources).mac;
}

const Error& ErrNoNeighbourTable() {
  static const Error* e = new Error(Error::Sentinel("can't read this computer's neighbour table"));
  return *e;
}

Result<std::string> ReadNeighbourMAC(const Context& ctx, std::string_view ip,
                                     const MACSources& sources) {
  const std::string table = TableAddress(ip);
  if (table.empty()) return std::string();
  if (sources.system_table) return SystemTable(ctx, table, sources);
  Result<std::string> got;
  if (IsIPv6(table)) {
    got = IPv6Neighbour(ctx, table, sources);
  } else {
    if (!sources.neighbour_file.empty()) {
      // Where the file can be read it is the table: arp would read it again.
      if (Result<std::string> data = fs::ReadFile(sources.neighbour_file)) {
        return NeighbourFileMAC(*data, table);
      }
    }
    got = ArpTable(ctx, table, sources);
    // Windows' arp ends with status 1 when no entry matches.
    if (!got && sources.windows && got.error().Is(ErrExitStatus())) return std::string();
  }
  if (!got && ctx.Done()) return Fail(ctx.Err());
  if (!got) return Fail(UnreadTable(got.error()));
  return got;
}

Result<std::string> SystemNeighbourMAC(const Context& ctx, const std::string& ip) {
  const std::string table = TableAddress(ip);
  if (table.empty() || table == "::1" || table.starts_with("127.")) return std::string();
  return ReadNeighbourMAC(ctx, table);
}

Result<std::string> TableMAC(const Context& ctx, const std::string& ip,
                             const NeighbourFunc& table) {
  Result<std::string> got = table ? table(TableAddress(ip)) : SystemNeighbourMAC(ctx, ip);
  if (!got) return Fail(ctx.Done() ? ctx.Err() : UnreadTable(got.error()));
  return NormalizeMAC(*got);
}

const Error& ErrOtherDevice() {
  static const Error* e = new Error(Error::Sentinel("another device now has this address"));
  return *e;
}

Status CheckDeviceMAC(const Context& ctx, std::string_view host, std::string_view stored,
                      int dial_port, const NeighbourFunc& neighbour, MACCheck* got) {
  MACCheck local;
  MACCheck& out = got != nullptr ? *got : local;
  out = {};
  if (KeptMACs(stored).empty()) return {};
  if (ctx.Done()) return Fail(ctx.Err());
  // The addresses the dial tries: the host's own, or those its name gives.
  std::vector<std::string> addresses;
  if (std::string literal = TableAddress(host); !literal.empty()) {
    addresses.push_back(std::move(literal));
  } else {
    Result<std::vector<std::string>> ips = LookupRequestHost(ctx, host);
    if (ctx.Done()) return Fail(ctx.Err());
    if (!ips) return Fail(ips.error());
    addresses = std::move(*ips);
  }
  if (dial_port > 0) {
    // Whether it opens or is refused, the exchange leaves the address's
    // holder of now in the table. With no answer at all, an entry from
    // before may still stand there: nothing is known of who holds it now.
    // Of a name's addresses the first that connects is the one, else the
    // first that refused.
    std::optional<Error> silent;
    std::string connected, refused;
    for (const std::string& a : addresses) {
      Result<std::unique_ptr<Conn>> c = DialTCP(ctx, a, dial_port, std::chrono::seconds(2));
      if (ctx.Done()) return Fail(ctx.Err());
      if (c) {
        connected = a;
        break;
      }
      if (KindOf(c.error()) == NetKind::kRefused) {
        if (refused.empty()) refused = a;
      } else if (!silent) {
        silent = c.error();
      }
    }
    if (connected.empty() && refused.empty()) return Fail(*silent);
    addresses = {connected.empty() ? refused : connected};
  }
  for (const std::string& a : addresses) {
    Result<std::string> mac = TableMAC(ctx, a, neighbour);
    const bool other = mac && !mac->empty() && !KeepsMAC(stored, *mac);
    if (out.address.empty() || other) out = {a, mac.value_or("")};
    if (!mac) return Fail(mac.error());
    if (other) return Fail(ErrOtherDevice());
  }
  return {};
}

}  // namespace tx::netutil
