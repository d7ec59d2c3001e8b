// MAC address normalising and the MAC trace.
#include "netutil/mac.h"

#include <re2/re2.h>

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

const MACSources& SystemMACSources() {
  static const MACSources s;
  return s;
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
  std::string line;
  r.mac = NeighbourFile(ip, sources.neighbour_file, &line);
  r.lines.push_back(line);
  if (!r.mac.empty()) return r;
  r.lines.push_back("neighbour table: not allowed or TV not listed");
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
  std::string line;
  std::string mac = NeighbourFile(ip, sources.neighbour_file, &line);
  return mac.empty() ? arpLookup(ip, sources) : mac;
}

std::string SystemNeighbourMAC(const std::string& ip) {
  std::optional<IPv4> v4 = ParseIPv4(ip);
  if (!v4 || (*v4)[0] == 127) return "";
  return NeighbourMAC(ip);
}

const Error& ErrOtherDevice() {
  static const Error* e = new Error(Error::Sentinel("another device now has this address"));
  return *e;
}

Status CheckDeviceMAC(const Context& ctx, std::string_view host, std::string_view stored,
                      int dial_port, const NeighbourFunc& neighbour) {
  const std::string want = NormalizeMAC(stored);
  std::optional<IPv4> ip = ParseIPv4(host);
  if (want.empty() || !ip) return {};
  const std::string dotted = FormatIPv4(*ip);
  auto look = [&] {
    return NormalizeMAC(neighbour ? neighbour(dotted) : SystemNeighbourMAC(dotted));
  };
  std::string got = look();
  if (got.empty() && dial_port > 0 && !ctx.Done()) {
    // Whether it opens or is refused, the exchange fills the table.
    (void)DialTCP(ctx, dotted, dial_port, std::chrono::seconds(2));
    got = look();
  }
  if (got.empty() || got == want) return {};
  return Fail(ErrOtherDevice());
}

}  // namespace tx::netutil
