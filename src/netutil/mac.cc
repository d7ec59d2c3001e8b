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

// The IPv6 neighbour table step: the MAC, or "" and the reason ("" when
// the table does not list the address).
std::string IPv6Neighbour(const std::string& ip, const MACSources& sources, std::string* why) {
  if (!sources.run) {
    *why = "no way to read it";
    return "";
  }
  std::vector<std::string> argv =
      sources.windows ? std::vector<std::string>{"netsh", "interface", "ipv6", "show", "neighbors"}
                      : std::vector<std::string>{"ip", "-6", "neigh", "show", ip};
  Result<std::string> out = sources.run(argv, kArpLimit);
  if (!out) {
    *why = out.error().message();
    return "";
  }
  return IPv6NeighbourIn(*out, ip, sources.windows);
}

// The neighbour list file step: the line it adds and the address found.
std::string NeighbourFile(std::string_view ip, const std::string& path, std::string* line) {
  Result<std::string> data = fs::ReadFile(path);
  if (!data) {
    *line = "neighbour list file: not allowed (" + data.error().message() + ")";
    return "";
  }
  std::string mac;
  bool listed = false;
  for (const std::string& l : Split(*data, "\n")) {
    std::vector<std::string> f = Fields(l);
    if (f.size() >= 4 && f[0] == ip) {
      mac = NormalizeMAC(f[3]);  // the last such line decides
      listed = true;
    }
  }
  *line =
      listed && !mac.empty() ? "neighbour list file: " + mac : "neighbour list file: TV not listed";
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

Result<std::string> RunCommand(const std::vector<std::string>& argv, Duration limit) {
  if (argv.empty()) return Fail(Error("no command"));
  return RunProgram({.program = argv[0],
                     .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                     .limit = limit});
}

std::string arpLookup(std::string_view ip, const MACSources& sources) {
  if (!ParseIPv4(ip) || !sources.run) return "";
  Result<std::string> out = sources.run({"arp", "-a", std::string(ip)}, kArpLimit);
  if (!out) return "";
  std::string bracketed = "(" + std::string(ip) + ")";
  for (const std::string& line : Split(*out, "\n")) {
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

CastMAC castMACWhy(std::string_view ip, const MACSources& sources) {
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
    Result<HttpResponse> answer = client.Get(Context(), url);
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

MACTraceResult MACTrace(std::string_view ip, const MACSources& sources) {
  MACTraceResult r;
  const std::string table = TableAddress(ip);
  if (IsIPv6(table)) {
    std::string why;
    r.mac = IPv6Neighbour(table, sources, &why);
    r.lines.push_back(!r.mac.empty() ? "neighbour table: " + r.mac
                      : why.empty()  ? "neighbour table: TV not listed"
                                     : "neighbour table: not allowed (" + why + ")");
    return r;  // the arp command and the setup page take IPv4 only
  }
  if (!sources.neighbour_file.empty()) {
    std::string line;
    r.mac = NeighbourFile(ip, sources.neighbour_file, &line);
    r.lines.push_back(line);
    if (!r.mac.empty()) return r;
  }
  if (!ParseIPv4(ip)) return r;
  r.mac = arpLookup(ip, sources);
  if (!r.mac.empty()) {
    r.lines.push_back("arp: " + r.mac);
    return r;
  }
  r.lines.push_back("arp: nothing");
  CastMAC cast = castMACWhy(ip, sources);
  r.lines.push_back("the TV's Chromecast setup page: " + (cast.mac.empty() ? cast.why : cast.mac));
  r.mac = cast.mac;
  return r;
}

std::string MACOf(std::string_view ip, const MACSources& sources) {
  return MACTrace(ip, sources).mac;
}

std::string NeighbourMAC(std::string_view ip, const MACSources& sources) {
  const std::string table = TableAddress(ip);
  if (table.empty()) return "";
  if (IsIPv6(table)) {
    std::string why;
    return IPv6Neighbour(table, sources, &why);
  }
  std::string mac;
  if (!sources.neighbour_file.empty()) {
    std::string line;
    mac = NeighbourFile(table, sources.neighbour_file, &line);
  }
  return mac.empty() ? arpLookup(table, sources) : mac;
}

std::string SystemNeighbourMAC(const std::string& ip) {
  const std::string table = TableAddress(ip);
  if (table.empty() || table == "::1" || table.starts_with("127.")) return "";
  return NeighbourMAC(table);
}

const Error& ErrOtherDevice() {
  static const Error* e = new Error(Error::Sentinel("another device now has this address"));
  return *e;
}

Status CheckDeviceMAC(const Context& ctx, std::string_view host, std::string_view stored,
                      int dial_port, const NeighbourFunc& neighbour, std::string* seen) {
  if (seen != nullptr) seen->clear();
  const std::string address = TableAddress(host);
  if (KeptMACs(stored).empty() || address.empty()) return {};
  if (dial_port > 0 && !ctx.Done()) {
    // Whether it opens or is refused, the exchange leaves the address's
    // holder of now in the table (an entry from before may be stale).
    (void)DialTCP(ctx, address, dial_port, std::chrono::seconds(2));
  }
  if (ctx.Done()) return Fail(ctx.Err());
  const std::string got =
      NormalizeMAC(neighbour ? neighbour(address) : SystemNeighbourMAC(address));
  if (seen != nullptr) *seen = got;
  if (got.empty() || KeepsMAC(stored, got)) return {};
  return Fail(ErrOtherDevice());
}

}  // namespace tx::netutil
