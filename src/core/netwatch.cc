// The network watch: checks, probes, the attachment sync, the state and places.
#include "core/netwatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "netutil/conn.h"
#include "netutil/mac.h"
#include "netutil/neterr.h"

namespace tx::core {
namespace {

constexpr size_t kMaxPlaceName = 40;

uint32_t ToU32(const netutil::IPv4& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

// The address of a host that counts as an IPv4 host: dotted IPv4 text or its
// IPv4-mapped IPv6 form, not a loopback address. Anything else (a name, an
// IPv6 address, loopback, empty text) gives nothing.
std::optional<netutil::IPv4> HostIPv4(std::string_view host) {
  std::optional<netutil::IPv4> ip = netutil::ParseIPv4(host);
  if (!ip && host.find(':') != std::string_view::npos) {
    in6_addr a6{};
    std::string text(host);
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
      const uint8_t* b = a6.s6_addr;
      bool mapped = b[10] == 0xff && b[11] == 0xff;
      for (int i = 0; i < 10 && mapped; i++) mapped = b[i] == 0;
      if (mapped) ip = netutil::IPv4{b[12], b[13], b[14], b[15]};
    }
  }
  if (!ip || (*ip)[0] == 127) return std::nullopt;
  return ip;
}

bool Contains(const netutil::Net& n, const netutil::IPv4& ip) {
  return (ToU32(ip) & ToU32(n.mask)) == ToU32(n.addr);
}

// The CIDR text of the first current network holding the IPv4 address, or "".
std::string NetOfIP(const std::vector<netutil::Net>& nets, const netutil::IPv4& ip) {
  for (const netutil::Net& n : nets) {
    if (Contains(n, ip)) return n.CIDR();
  }
  return "";
}

// The host's current network, or "" for a host on none or not an IPv4 host.
std::string NetOf(const std::vector<netutil::Net>& nets, std::string_view host) {
  std::optional<netutil::IPv4> ip = HostIPv4(host);
  return ip ? NetOfIP(nets, *ip) : "";
}

// Whether a stored device counts as here: not an IPv4 host, or on a current network.
bool Here(const std::vector<netutil::Net>& nets, std::string_view host) {
  std::optional<netutil::IPv4> ip = HostIPv4(host);
  return !ip || !NetOfIP(nets, *ip).empty();
}

std::string KeyOf(const std::vector<netutil::Net>& nets) {
  std::vector<std::string> cidrs;
  for (const netutil::Net& n : nets) cidrs.push_back(n.CIDR());
  return Join(cidrs, ",");
}

// A text that differs whenever two states differ in anything but `since`:
// the fields are written as one JSON list, so no field can run into the next.
std::string Signature(const NetState& s) {
  OrderedJson finds = OrderedJson::array();
  for (const Found& f : s.found) finds.push_back(OrderedJson::array({f.driver, f.host}));
  OrderedJson places = OrderedJson::array();
  for (const Place& p : s.places) {
    places.push_back(OrderedJson::array({p.network, p.name, p.devices, p.here, p.other_cards}));
  }
  OrderedJson sig = OrderedJson::array(
      {s.networks, s.away, s.checking, s.searching, std::move(finds), std::move(places)});
  return json::Write(sig);
}

// The name cut to at most kMaxPlaceName characters.
std::string CutName(std::string_view name) { return std::string(CharPrefix(name, kMaxPlaceName)); }

// One TCP dial: whether the connection opened, was refused, or neither.
ProbeAnswer::Kind Answers(const Context& ctx, const std::string& host, int port, Duration timeout) {
  Result<std::unique_ptr<netutil::Conn>> conn = netutil::DialTCP(ctx, host, port, timeout);
  if (conn) {
    (void)(*conn)->Close();
    return ProbeAnswer::kOpen;
  }
  return AnswerOf(conn.error());
}

}  // namespace

ProbeAnswer::Kind AnswerOf(const Error& dial_error) {
  return netutil::KindOf(dial_error) == netutil::NetKind::kRefused ? ProbeAnswer::kRefused
                                                                   : ProbeAnswer::kNothing;
}

OrderedJson ToJson(const Place& p) {
  OrderedJson j;
  j["network"] = p.network;
  if (!p.name.empty()) j["name"] = p.name;
  j["devices"] = p.devices;
  j["here"] = p.here;
  if (p.other_cards > 0) j["otherCards"] = p.other_cards;
  return j;
}

OrderedJson ToJson(const NetState& s) {
  OrderedJson found = OrderedJson::array();
  for (const Found& f : s.found) found.push_back(ToJson(f));
  OrderedJson places = OrderedJson::array();
  for (const Place& p : s.places) places.push_back(ToJson(p));
  OrderedJson j;
  j["networks"] = s.networks.empty() ? OrderedJson::array() : OrderedJson(s.networks);
  j["checking"] = s.checking;
  j["since"] = FormatRFC3339(s.since);
  j["away"] = s.away.empty() ? OrderedJson::array() : OrderedJson(s.away);
  j["searching"] = s.searching;
  j["found"] = std::move(found);
  j["places"] = std::move(places);
  return j;
}

ProbeAnswer ProbeHost(const Context& ctx, const std::string& host, int port, Duration timeout) {
  ProbeAnswer::Kind first = ProbeAnswer::kNothing;
  if (port > 0 && port <= 65535) first = Answers(ctx, host, port, timeout);
  if (first == ProbeAnswer::kOpen || port == 80 || ctx.Done()) {
    return ctx.Done() ? ProbeAnswer::kNothing : first;
  }
  ProbeAnswer::Kind second = Answers(ctx, host, 80, timeout);
  if (ctx.Done()) return ProbeAnswer::kNothing;
  return second != ProbeAnswer::kNothing ? second : first;
}

Result<std::string> CanonicalCIDR(std::string_view text) {
  auto bad = [&] { return Fail(Error("invalid CIDR address: " + std::string(text))); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addr = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return bad();
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  if (std::optional<netutil::IPv4> ip = netutil::ParseIPv4(addr)) {
    if (bits > 32) return bad();
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    uint32_t v = ToU32(*ip) & mask;
    return fmt::format("{}.{}.{}.{}/{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff,
                       bits);
  }
  in6_addr a6{};
  std::string addr_text(addr);
  if (inet_pton(AF_INET6, addr_text.c_str(), &a6) != 1 || bits > 128) return bad();
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    a6.s6_addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &a6, out, sizeof out) == nullptr) return bad();
  return fmt::format("{}/{}", out, bits);
}

namespace {

// The options with the system's network listing and probe filled in.
NetWatchOptions WithDefaults(NetWatchOptions o) {
  if (!o.local_nets) o.local_nets = [] { return netutil::LocalNets(); };
  if (!o.probe) {
    o.probe = [timeout = o.probe_timeout](const Context& ctx, const std::string& h, int port) {
      return ProbeHost(ctx, h, port, timeout);
    };
  }
  return o;
}

}  // namespace

NetWatch::NetWatch(NetWatchHost* host, Store* store, NetWatchOptions options)
    : host_(host),
      store_(store),
      options_(WithDefaults(std::move(options))),
      clock_(*options_.clock) {}

NetWatch::~NetWatch() { Stop(); }

void NetWatch::Start() {
  Check();
  SteadyTime first = clock_.Now() + options_.check_interval;
  std::stop_token stop = stop_.get_token();
  if (stop.stop_requested()) return;
  loop_ = std::jthread([this, stop, first] { Loop(stop, first); });
}

void NetWatch::Stop() {
  stop_.request_stop();
  if (loop_.joinable()) loop_.join();
  tasks_.Close();
}

bool NetWatch::Idle() const { return busy_.load(std::memory_order_acquire) == 0; }

uint64_t NetWatch::LoopTurns() const { return turns_.load(std::memory_order_acquire); }

void NetWatch::Loop(std::stop_token stop, SteadyTime next_check) {
  while (!stop.stop_requested()) {
    SteadyTime until = next_check;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (grace_at_ && *grace_at_ < until) until = *grace_at_;
    }
    if (clock_.WaitUntil(until, stop) == Wake::kStop) return;
    SteadyTime now = clock_.Now();
    if (now >= next_check) {
      Check();
      next_check = now + options_.check_interval;
    }
    bool grace_over = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (grace_at_ && now >= *grace_at_) {
        grace_at_ = NextGraceLocked(now);
        grace_over = true;
      }
    }
    // Devices of a network nobody confirmed turn away when the grace ends.
    if (grace_over) EmitNet();
    turns_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void NetWatch::Check() {
  std::vector<netutil::Net> nets = options_.local_nets();
  std::string key = KeyOf(nets);
  SteadyTime now = clock_.Now();
  bool first = false;
  bool changed = false;
  std::vector<netutil::Net> probe;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = !checked_;
    changed = first || key != key_;
    if (changed) {
      checked_ = true;
      probed_at_ = now;
      since_ = Time::Now(clock_);
      nets_ = nets;
      cidrs_.clear();
      for (const netutil::Net& n : nets) cidrs_.push_back(n.CIDR());
      key_ = key;
      // Networks that stay keep their confirmation and their grace; one that
      // joins starts its own grace.
      std::map<std::string, SteadyTime> joined;
      std::set<std::string> confirmed;
      std::map<std::string, std::set<std::string>> other_cards;
      for (const std::string& c : cidrs_) {
        auto was = joined_.find(c);
        joined[c] = was != joined_.end() ? was->second : now;
        if (confirmed_.contains(c)) confirmed.insert(c);
        if (auto other = other_cards_.find(c); other != other_cards_.end()) {
          other_cards.insert(std::move(*other));
        }
      }
      joined_ = std::move(joined);
      confirmed_ = std::move(confirmed);
      other_cards_ = std::move(other_cards);
      found_.clear();
      grace_at_ = NextGraceLocked(now);
      probe = UnconfirmedLocked();
    } else if (now - probed_at_ > options_.reprobe_after) {
      // Every current network that is still unconfirmed is probed again.
      probed_at_ = now;
      probe = UnconfirmedLocked();
    }
  }
  if (!changed) {
    if (!probe.empty()) Probe(probe);
    return;
  }
  if (!first) Logf("network changed: {}", key);
  EmitNet();
  Probe(probe);
  host_->PollNow();
  if (first) {
    Config cfg = store_->Get();
    bool any_here = std::any_of(cfg.devices.begin(), cfg.devices.end(),
                                [&](const DeviceConfig& c) { return Here(nets, c.host); });
    if (any_here) return;
  }
  StartDelayedSearch();
}

std::vector<netutil::Net> NetWatch::UnconfirmedLocked() const {
  std::vector<netutil::Net> out;
  for (const netutil::Net& n : nets_) {
    if (!confirmed_.contains(n.CIDR())) out.push_back(n);
  }
  return out;
}

bool NetWatch::InGraceLocked(const std::string& cidr, SteadyTime now) const {
  auto it = joined_.find(cidr);
  return it != joined_.end() && now - it->second < options_.grace;
}

std::optional<SteadyTime> NetWatch::NextGraceLocked(SteadyTime now) const {
  std::optional<SteadyTime> next;
  for (const auto& [cidr, at] : joined_) {
    SteadyTime end = at + options_.grace;
    if (end > now && (!next || end < *next)) next = end;
  }
  return next;
}

void NetWatch::Probe(const std::vector<netutil::Net>& nets) {
  if (nets.empty()) return;
  Config cfg = store_->Get();
  for (const DeviceConfig& c : cfg.devices) {
    // Only IPv4 hosts on the given networks are dialled; other hosts are
    // present anyway, and a name would need a look-up.
    std::optional<netutil::IPv4> ip = HostIPv4(c.host);
    if (!ip || NetOfIP(nets, *ip).empty()) continue;
    int port = c.port != 0 ? c.port : host_->DefaultPort(c.driver);
    std::string dial = netutil::FormatIPv4(*ip);
    std::string host = c.host;
    std::string mac = ExtraOf(c, "mac");  // every MAC the device keeps
    busy_.fetch_add(1, std::memory_order_acq_rel);
    bool started = tasks_.Spawn([this, id = c.id, dial, host, port, mac](std::stop_token) {
      ProbeOne(id, dial, host, port, mac);
      busy_.fetch_sub(1, std::memory_order_acq_rel);
    });
    if (!started) busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void NetWatch::ProbeOne(const std::string& id, const std::string& dial, const std::string& host,
                        int port, const std::string& mac) {
  Context ctx(stop_.get_token(), &clock_);
  ProbeAnswer got = options_.probe(ctx, dial, port);
  if (ctx.Done()) return;
  // After an answer the neighbour table is read once, for both questions.
  // Whether it gives the address another MAC than the stored ones: another
  // home on the same range, the address handed to another device, or the
  // device itself on another network card.
  std::string seen;  // the table's MAC, "" when it lists none
  bool other = false;
  if (got.kind != ProbeAnswer::kNothing) {
    netutil::MACCheck check;
    Status same = netutil::CheckDeviceMAC(ctx, dial, mac, 0, options_.neighbour_mac, &check);
    if (ctx.Done()) return;
    seen = check.seen;
    other = !same && same.error().Is(netutil::ErrOtherDevice());
  }
  // An open port is this device unless it answered from another MAC. A
  // refusal only shows that some host holds the address; it is this device
  // when the neighbour table gives it one of the device's own MACs.
  const bool present =
      got.kind == ProbeAnswer::kOpen
          ? !other
          : got.kind == ProbeAnswer::kRefused && !seen.empty() && netutil::KeepsMAC(mac, seen);
  // The count of devices that answered from other cards follows the last
  // answer: any answer not from another MAC, or silence, takes it off again.
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string net = NetOf(nets_, host);
    if (net.empty()) return;
    if (other) {
      changed = other_cards_[net].insert(id).second;
    } else if (auto it = other_cards_.find(net); it != other_cards_.end()) {
      changed = it->second.erase(id) > 0;
      if (it->second.empty()) other_cards_.erase(it);
    }
    if (present && confirmed_.insert(net).second) changed = true;
  }
  if (changed) EmitNet();
}

void NetWatch::Confirm(const std::string& host) {
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string net = NetOf(nets_, host);
    if (!net.empty()) added = confirmed_.insert(net).second;
  }
  if (added) EmitNet();
}

void NetWatch::ConfirmNetwork(const std::string& cidr) {
  bool matched = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::find(cidrs_.begin(), cidrs_.end(), cidr) != cidrs_.end()) {
      confirmed_.insert(cidr);
      matched = true;
    }
  }
  if (!matched) return;
  EmitNet();
  StartSync();
  host_->PollNow();
}

NetState NetWatch::Network() {
  std::vector<Device> records = host_->Devices();
  Config cfg = store_->Get();
  SteadyTime now = clock_.Now();

  NetState s;
  std::vector<netutil::Net> nets;
  std::set<std::string> confirmed;
  std::vector<Found> found;
  std::map<std::string, std::set<std::string>> other_cards;
  std::set<std::string> grace;  // current networks within their grace
  {
    std::lock_guard<std::mutex> lock(mu_);
    nets = nets_;
    s.networks = cidrs_;
    s.since = since_;
    s.searching = searching_;
    confirmed = confirmed_;
    other_cards = other_cards_;
    found = found_;
    for (const std::string& c : cidrs_) {
      if (InGraceLocked(c, now)) grace.insert(c);
    }
  }

  std::map<std::string, const Device*> by_id;
  for (const Device& d : records) by_id.emplace(d.id, &d);

  // Checking: a record on a current network that is unconfirmed and within
  // its grace.
  s.checking = std::any_of(records.begin(), records.end(), [&](const Device& d) {
    std::string net = NetOf(nets, d.host);
    return !net.empty() && !confirmed.contains(net) && grace.contains(net);
  });

  // Away: records on no current network, or on an unconfirmed one after the
  // grace. A zone record without a host goes by its parent's host.
  for (const Device& d : records) {
    std::string host = d.host;
    if (host.empty() && !d.parent.empty()) {
      auto it = by_id.find(d.parent);
      if (it != by_id.end()) host = it->second->host;
    }
    std::optional<netutil::IPv4> ip = HostIPv4(host);
    if (!ip) continue;
    std::string net = NetOfIP(nets, *ip);
    if (net.empty() || (!confirmed.contains(net) && !grace.contains(net))) {
      s.away.push_back(d.id);
    }
  }
  std::sort(s.away.begin(), s.away.end());

  // Places: one per network of a listed device (its current network, or its
  // /24 when it is on none), then one per current network without devices.
  auto name_of = [&](const std::string& net) {
    auto it = cfg.places.find(net);
    return it != cfg.places.end() ? it->second : std::string();
  };
  std::vector<Place> places;
  auto find_place = [&](const std::string& net) {
    return std::find_if(places.begin(), places.end(),
                        [&](const Place& p) { return p.network == net; });
  };
  for (const Device& d : records) {
    if (!d.parent.empty() || d.hidden) continue;
    std::optional<netutil::IPv4> ip = HostIPv4(d.host);
    if (!ip) continue;
    std::string net = NetOfIP(nets, *ip);
    if (net.empty()) net = fmt::format("{}.{}.{}.0/24", (*ip)[0], (*ip)[1], (*ip)[2]);
    auto it = find_place(net);
    if (it == places.end()) {
      places.push_back(Place{net, name_of(net), 0, false});
      it = places.end() - 1;
    }
    it->devices++;
  }
  std::vector<Place> extra;
  for (const std::string& net : s.networks) {
    auto it = find_place(net);
    if (it == places.end()) {
      places.push_back(Place{net, name_of(net), 0, false});
      it = places.end() - 1;
    }
    if (it->devices == 0 || confirmed.contains(net) || grace.contains(net)) {
      it->here = true;
    } else {
      // The hub is on these addresses, but its devices did not answer as
      // themselves: this may be another place.
      extra.push_back(Place{net, "", 0, true});
      if (auto other = other_cards.find(net); other != other_cards.end()) {
        for (const Device& d : records) {
          if (d.parent.empty() && !d.hidden && other->second.contains(d.id) &&
              NetOf(nets, d.host) == net) {
            it->other_cards++;
          }
        }
      }
    }
  }
  places.insert(places.end(), extra.begin(), extra.end());
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    if (a.here != b.here) return a.here;
    return a.devices > b.devices;
  });
  s.places = std::move(places);

  for (Found f : found) {
    bool stored = std::any_of(cfg.devices.begin(), cfg.devices.end(), [&](const DeviceConfig& c) {
      return c.driver == f.driver && c.host == f.host;
    });
    if (stored) continue;
    f.added = false;
    s.found.push_back(std::move(f));
  }
  return s;
}

void NetWatch::EmitNet() {
  std::lock_guard<std::mutex> emit_lock(emit_mu_);
  NetState s = Network();
  std::string sig = Signature(s);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (last_ == sig) return;
    last_ = sig;
  }
  host_->Emit("network", ToJson(s));
  StartSync();
}

void NetWatch::StartSync() {
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    if (sync_running_) {
      sync_again_ = true;
      return;
    }
    sync_running_ = true;
    sync_again_ = false;
  }
  busy_.fetch_add(1, std::memory_order_acq_rel);
  if (!tasks_.Spawn([this](std::stop_token) { SyncLoop(stop_.get_token()); })) {
    std::lock_guard<std::mutex> lock(sync_mu_);
    sync_running_ = false;
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void NetWatch::SyncLoop(std::stop_token stop) {
  for (;;) {
    SyncOnce(stop);
    std::lock_guard<std::mutex> lock(sync_mu_);
    if (sync_again_ && !stop.stop_requested()) {
      sync_again_ = false;
      continue;
    }
    sync_running_ = false;
    sync_again_ = false;
    busy_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
}

void NetWatch::SyncOnce(std::stop_token stop) {
  std::vector<netutil::Net> nets;
  std::set<std::string> confirmed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    nets = nets_;
    confirmed = confirmed_;
  }
  Config cfg = store_->Get();
  for (const DeviceConfig& c : cfg.devices) {
    if (stop.stop_requested()) return;
    bool wanted = !HostIPv4(c.host) || confirmed.contains(NetOf(nets, c.host));
    bool attached = host_->Attached(c.id);
    if (wanted && !attached) {
      if (Status st = host_->Attach(c); !st) {
        Logf("device {} ({} {}): {}", c.id, c.driver, c.host, st.error().message());
      }
    } else if (!wanted && attached) {
      host_->Detach(c.id);
    }
  }
}

void NetWatch::StartDelayedSearch() {
  SteadyTime at = clock_.Now() + options_.search_delay;
  tasks_.Spawn([this, at](std::stop_token) {
    if (clock_.WaitUntil(at, stop_.get_token()) == Wake::kTime) SearchNetwork();
  });
}

void NetWatch::SearchNetwork() {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (searching_) {
      // The running search may be of networks left meanwhile, whose finds
      // are dropped: it searches once more when it ends.
      search_again_ = true;
      return;
    }
    searching_ = true;
    key = key_;
  }
  busy_.fetch_add(1, std::memory_order_acq_rel);
  EmitNet();
  for (;;) {
    std::vector<Found> finds = host_->Discover(Context(stop_.get_token(), &clock_));
    bool again = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Finds of a network that was left meanwhile are dropped.
      if (key_ == key) found_ = std::move(finds);
      again = search_again_ && !stop_.stop_requested();
      search_again_ = false;
      searching_ = again;
      key = key_;
    }
    EmitNet();
    if (!again) break;
  }
  busy_.fetch_sub(1, std::memory_order_acq_rel);
}

Status NetWatch::NamePlace(const std::string& cidr, const std::string& name) {
  Result<std::string> net = CanonicalCIDR(cidr);
  if (!net) return Fail(net.error());
  std::string cut = CutName(TrimSpace(name));
  Status saved = store_->Update([&](Config& c) {
    // An entry kept under the text as given (an older or hand-edited file)
    // gives way to the canonical one.
    if (cidr != *net) c.places.erase(cidr);
    if (cut.empty()) {
      c.places.erase(*net);
    } else {
      c.places[*net] = cut;
    }
  });
  if (saved) EmitNet();
  return saved;
}

}  // namespace tx::core
