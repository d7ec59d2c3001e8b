// Network player menus: the messages and commands (see browse.h), and the
// receiver's menu state and browse commands (see receiver.h).
#include "drivers/onkyo/browse.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/strings.h"
#include "base/xml.h"
#include "core/caps.h"
#include "drivers/onkyo/eiscp.h"
#include "drivers/onkyo/receiver.h"
#include "drivers/onkyo/state.h"

namespace tx::onkyo {
namespace {

// Upper-cases the code before the search, so "0a" finds the "0A" entry; a code that is not in the
// table yields an empty string.
std::string Lookup(const std::map<std::string, std::string, std::less<>>& table,
                   std::string_view code) {
  auto it = table.find(AsciiUpper(code));
  return it == table.end() ? "" : it->second;
}

// Finds the `items` element anywhere under `node`.
const XmlNode* FindItems(const XmlNode& node) {
  // Depth-first, pre-order search: `node` itself is checked first, and the first match in document
  // order wins.
  if (node.name == "items") return &node;
  for (const XmlNode& c : node.children) {
    if (const XmlNode* found = FindItems(c)) return found;
  }
  return nullptr;
}

// Every `item` element anywhere under `node`, in document order.
void CollectItems(const XmlNode& node, std::vector<const XmlNode*>* out) {
  for (const XmlNode& c : node.children) {
    // The children of an `item` are not searched, so an item nested inside another item is not
    // collected.
    if (c.name == "item") {
      out->push_back(&c);
    } else {
      CollectItems(c, out);
    }
  }
}

}  // namespace

// Codes are matched without regard to case; a code not in the table, and "FF" as well, give an
// empty name.
std::string ServiceName(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"00", "Music Server"}, {"01", "Favorites"},  {"02", "vTuner"},      {"03", "SiriusXM"},
      {"04", "Pandora"},      {"05", "Rhapsody"},   {"06", "Last.fm"},     {"07", "Napster"},
      {"08", "Slacker"},      {"09", "Mediafly"},   {"0A", "Spotify"},     {"0B", "AUPEO!"},
      {"0C", "radiko"},       {"0D", "e-onkyo"},    {"0E", "TuneIn"},      {"0F", "MP3tunes"},
      {"10", "Simfy"},        {"11", "Home Media"}, {"12", "Deezer"},      {"13", "iHeartRadio"},
      {"18", "AirPlay"},      {"19", "TIDAL"},      {"1A", "onkyo music"}, {"1B", "Chromecast"},
      {"1D", "Amazon Music"}, {"F0", "USB"},        {"F1", "USB (rear)"},  {"F2", "Internet Radio"},
      {"F3", "NET"},          {"FF", ""},
  };
  return Lookup(kNames, code);
}

// Any code not in the table gives empty text, and PublishBrowse sends that empty status unchanged.
std::string StatusText(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> kTexts = {
      {"01", "Connecting\u2026"},        {"02", "Acquiring license\u2026"},
      {"03", "Buffering\u2026"},         {"04", "Can't play this"},
      {"05", "Searching\u2026"},         {"06", "Updating profile\u2026"},
      {"07", "Not available right now"}, {"08", "Server starting\u2026"},
      {"0B", "Sign-in failed"},          {"0C", "Paused: Spotify is playing on another device"},
      {"0D", "Track not available"},     {"0E", "Can't skip"},
  };
  return Lookup(kTexts, code);
}

// An icon id not in the table gives an empty kind.
std::string ItemKind(std::string_view icon) {
  static const std::map<std::string, std::string, std::less<>> kKinds = {
      {"29", "folder"}, {"2A", "folder"}, {"2B", "folder"}, {"2C", "folder"}, {"31", "folder"},
      {"37", "folder"}, {"38", "folder"}, {"39", "folder"}, {"3A", "folder"}, {"3B", "folder"},
      {"3C", "folder"}, {"3D", "folder"}, {"3E", "folder"}, {"44", "folder"}, {"2D", "play"},
      {"2E", "play"},   {"2F", "play"},   {"36", "play"},   {"3F", "play"},   {"41", "play"},
      {"42", "play"},   {"43", "search"},
  };
  return Lookup(kKinds, icon);
}

// Reads fixed positions: service from characters 0-1, ui at 2, layer info at 3, total as four hex
// digits at 8, layers as two hex digits at 12, a status code at 20, and the trimmed title from 22
// on. For example, a total field of "001A" gives 26. A payload under 22 characters, or a non-hex
// total or layers field, gives nullopt.
std::optional<TitleLine> ParseTitleLine(std::string_view p) {
  if (p.size() < 22) return std::nullopt;
  std::optional<uint16_t> total = ParseInt<uint16_t>(p.substr(8, 4), 16);
  std::optional<uint16_t> layers = ParseInt<uint16_t>(p.substr(12, 2), 16);
  if (!total || !layers) return std::nullopt;
  TitleLine t;
  t.service = AsciiUpper(p.substr(0, 2));
  t.ui = p[2];
  t.layer_info = p[3];
  t.total = *total;
  t.layers = *layers;
  t.status = StatusText(p.substr(20, 2));
  t.title = std::string(TrimSpace(p.substr(22)));
  return t;
}

// Drops the first nine characters, then anything before the first '<'. A shorter payload gives an
// empty view, and text with no '<' is returned as it is.
std::string_view ListXml(std::string_view p) {
  std::string_view xml = p.size() > 9 ? p.substr(9) : std::string_view();
  if (size_t lt = xml.find('<'); lt != std::string_view::npos) xml.remove_prefix(lt);
  return xml;
}

// Three outcomes. nullopt means the payload is not a page for the current list and is ignored. An
// error Result means the XML could not be read. A page with ok false means character 5 was not
// 'S', so the XML is not parsed at all.
std::optional<Result<ListPage>> ParseListPage(std::string_view p, int total) {
  if (p.size() <= 8 || p[0] != 'X') return std::nullopt;
  ListPage page;
  page.ok = p.size() > 5 && p[5] == 'S';
  if (!page.ok) return Result<ListPage>(page);
  Result<XmlNode> root = ParseXmlLenient(ListXml(p));
  if (!root) return Result<ListPage>(Fail(root.error()));
  std::vector<const XmlNode*> items;
  if (const XmlNode* list = FindItems(*root)) {
    // The offset has the width of the request's first-index field.
    if (list->HasAttr("offset")) {
      std::string offset = list->Attr("offset");
      std::optional<int> v = offset.size() <= 4 ? ParseInt<uint16_t>(offset, 16) : std::nullopt;
      // An offset longer than four hex digits, or one that does not parse, drops the whole page.
      if (!v) return std::nullopt;
      page.offset = *v;
    }
    CollectItems(*list, &items);
  }
  // A page starting at or past the current total cannot belong to this list; with a total of 0,
  // every page is dropped.
  if (page.offset >= total) return std::nullopt;
  // Extra items are cut to what is left of the list. With a total of 30 and an offset of 25, at
  // most 5 items are kept, fewer if kListPage is smaller.
  const size_t keep = static_cast<size_t>(std::min(kListPage, total - page.offset));
  if (items.size() > keep) items.resize(keep);
  for (size_t k = 0; k < items.size(); ++k) {
    // An item's index is the page offset plus its position on the page.
    page.items.push_back(ListItem{page.offset + static_cast<int>(k), items[k]->Attr("title"),
                                  ItemKind(items[k]->Attr("iconid"))});
  }
  return Result<ListPage>(std::move(page));
}

// Upper-case hex fields: sequence in four digits, layers in two, first and count in four each. For
// example, seq 5, layers 1, first 0 and count 25 give "NLAL00050100000019".
std::string PageRequest(uint16_t seq, int layers, int first, int count) {
  return fmt::format("NLAL{:04X}{:02X}{:04X}{:04X}", seq, layers, first, count);
}

// Same layout as PageRequest, with the count field replaced by "----".
std::string SelectRequest(uint16_t seq, int layers, int index) {
  return fmt::format("NLAI{:04X}{:02X}{:04X}----", seq, layers, index);
}

// Accepts 0 through 65535. NaN fails the range test and is rejected, and fractions are truncated,
// so 3.9 opens item 3.
Result<int> OpenIndex(const core::Command& cmd) {
  auto [v, ok] = cmd.FloatValue();
  if (!ok || !(v >= 0 && v <= 65535)) return Fail(Error("item number missing"));
  return static_cast<int>(v);
}

// The text is trimmed before the NKY prefix is added; CheckCommand decides whether the result is
// accepted.
Result<std::string> KeyboardCommand(std::string_view text) {
  std::string out = "NKY" + std::string(TrimSpace(text));
  if (!CheckCommand(out)) return Fail(Error("letters, numbers and spaces only"));
  return out;
}

// The code must be exactly two hex digits, in either case. Unless the current input is already
// "2B" or the code starts with 'F', "SLI2B" is sent first. For example, "0a" with input "10" gives
// {"SLI2B", "NSV0A0"}, while "F0" gives {"NSVF00"}. The input is compared as given, without
// upper-casing.
Result<std::vector<std::string>> ServiceCommands(std::string_view code, std::string_view input) {
  std::string c = AsciiUpper(code);
  bool hex = c.size() == 2 && c.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  if (!hex) return Fail(Error("unknown service"));
  std::vector<std::string> out;
  if (input != "2B" && c[0] != 'F') out.push_back("SLI2B");
  out.push_back("NSV" + c + "0");
  return out;
}

// ---- The receiver's network player menus.

int Receiver::Held() const {
  // Counts the items held without a gap from index 0: indices 0, 1, 2 and 5 give 3. Before the
  // current screen's first page has arrived it is 0, so "more" asks from the start.
  if (!br_.fresh) return 0;
  int n = 0;
  while (n < static_cast<int>(br_.items.size()) && br_.items[n].i == n) ++n;
  return n;
}

// A title line that doesn't parse is ignored. State is updated under mu_, published after the lock
// is released, and only then is page 0 requested.
void Receiver::ApplyNLT(const std::string& payload) {
  std::optional<TitleLine> t = ParseTitleLine(payload);
  if (!t) return;
  bool wanted = t->WantsList();
  {
    std::lock_guard lock(mu_);
    br_.service = t->service;
    br_.ui = t->ui;
    br_.layer_info = t->layer_info;
    br_.total = t->total;
    br_.layers = t->layers;
    br_.status = t->status;
    br_.title = t->title;
    // The items shown stay until this screen's first page replaces them.
    br_.fresh = false;
    // No page will come to replace them, so the old items go now.
    if (!wanted) br_.items.clear();
  }
  PublishBrowse();
  if (wanted) AskForList(0);
}

// Defers RequestList through a zero-delay timer named after `first`, and does nothing once life_
// is closed.
void Receiver::AskForList(int first) {
  timers_.Set(fmt::format("list {}", first), 0s, [this, first](std::stop_token) {
    if (!life_.closed()) RequestList(first);
  });
}

// Asks for nothing past the end of the list. The connection is copied under the lock and written
// to outside it.
void Receiver::RequestList(int first) {
  std::shared_ptr<netutil::Conn> conn;
  std::string request;
  int asked;
  {
    std::lock_guard lock(mu_);
    if (first >= br_.total) return;
    conn = conn_;
    if (!conn) {
      br_.asked = 0;  // nothing was asked: the next request gets its three tries
      return;
    }
    // Every request gets a new sequence number, and the count is cut to the rest of the list.
    request = PageRequest(++br_.seq, br_.layers, first, std::min(kListPage, br_.total - first));
    // Counted before it is sent: the answer may be read before the write
    // returns, and it must find the count it clears.
    asked = ++br_.asked;
  }
  Note("asked for the NET list ({})", request);
  if (!Write(*conn, request)) {
    std::lock_guard lock(mu_);
    // The count is undone only if no newer request has counted since this one.
    if (br_.asked == asked) --br_.asked;  // nothing went out
    return;
  }
  // Only the newest request is asked again: it replaces an older check.
  timers_.Set("list check", opt_.list_retry, [this, first, asked](std::stop_token) {
    if (!life_.closed()) CheckList(first, asked);
  });
}

// The check is stale if another request has counted since, if the page is now held, or if it lies
// past the list's end. Tries run asked=1, 2, 3: the first two checks ask again, and the third
// gives up, sets a status and resets the counter so the next request starts over.
void Receiver::CheckList(int first, int asked) {
  {
    std::lock_guard lock(mu_);
    if (br_.asked != asked || first < Held() || first >= br_.total) return;
    if (asked >= 3) {
      br_.status = "The receiver didn't send this list. Tap the title to try again.";
      br_.asked = 0;
    }
  }
  if (asked < 3) {
    Note("no answer to the list request: asking again");
    RequestList(first);
    return;
  }
  Note("the receiver never sent the list");
  PublishBrowse();
}

// The total is copied under the lock, and parsing runs without it.
void Receiver::ApplyNLA(const std::string& payload) {
  int total;
  {
    std::lock_guard lock(mu_);
    total = br_.total;
  }
  std::optional<Result<ListPage>> page = ParseListPage(payload, total);
  if (!page) return;
  {
    std::lock_guard lock(mu_);
    // Any page that parses, even one reporting an error or unreadable XML, ends the retry chain: a
    // pending CheckList no longer sees its count.
    br_.asked = 0;
  }
  if (!*page) {
    Note("couldn't read the list the receiver sent: {} ({:.80})", page->error().message(),
         ListXml(payload));
    return;
  }
  ListPage& got = **page;
  if (!got.ok) {
    Note("the receiver answered the list request with an error ({:.12})", payload);
    return;
  }
  Note("got {} list items", got.items.size());
  {
    std::lock_guard lock(mu_);
    // The first page of a new screen replaces the previous screen's items wholesale.
    if (!br_.fresh && got.offset == 0) {
      br_.items = std::move(got.items);
      br_.fresh = true;
    } else if (br_.fresh) {
      // An index already held is replaced: a late page and its re-ask's
      // answer are listed once.
      for (ListItem& item : got.items) {
        // Items stay sorted by index, so a binary search finds the place to replace or insert.
        auto at = std::lower_bound(br_.items.begin(), br_.items.end(), item.i,
                                   [](const ListItem& a, int i) { return a.i < i; });
        if (at != br_.items.end() && at->i == item.i) {
          *at = std::move(item);
        } else {
          br_.items.insert(at, std::move(item));
        }
      }
    }
    // A later page of a screen whose first page has not come is dropped:
    // it may belong to the screen before.
  }
  PublishBrowse();
}

// The JSON is built under the lock and handed to the hub after the lock is released. A ui of 0 is
// sent as an empty string, and "top" is true when the layer info is '0'.
void Receiver::PublishBrowse() {
  Json keys;
  {
    std::lock_guard lock(mu_);
    Json items = Json::array();
    for (const ListItem& item : br_.items) {
      items.push_back({{"i", item.i}, {"name", item.name}, {"kind", item.kind}});
    }
    keys = {{"service", ServiceName(br_.service)},
            {"title", br_.title},
            {"status", br_.status},
            {"ui", br_.ui == 0 ? std::string() : std::string(1, br_.ui)},
            {"top", br_.layer_info == '0'},
            {"playing", br_.ui == '2'},
            {"keyboard", br_.ui == '4'},
            {"total", br_.total},
            {"items", std::move(items)},
            {"services", core::OptionsJson(BrowseServices())}};
  }
  life_.hub().SetCap(main_id_, core::kCapBrowse, keys);
}

// Each action becomes commands sent with opt_.browse_gap between them. "more" sends nothing itself
// and asks for the list from the first index not held. "refresh" clears the retry count and
// status, then asks again for the title line.
Status Receiver::BrowseCommand(const core::Command& cmd) {
  const std::string& a = cmd.action;
  std::vector<std::string> out;
  if (a == "top") {
    out = {"NTCTOP"};
  } else if (a == "back") {
    out = {"NTCRETURN"};
  } else if (a == "more") {
    int from;
    {
      std::lock_guard lock(mu_);
      from = Held();
    }
    AskForList(from);
    return {};
  } else if (a == "refresh") {
    {
      std::lock_guard lock(mu_);
      br_.asked = 0;
      br_.status.clear();
    }
    out = {"NLTQSTN"};
  } else if (a == "open") {
    Result<int> index = OpenIndex(cmd);
    if (!index) return Fail(index.error());
    std::lock_guard lock(mu_);
    // Selecting uses and advances the same sequence counter as page requests, under the lock.
    out = {SelectRequest(++br_.seq, br_.layers, *index)};
  } else if (a == "type") {
    Result<std::string> text = KeyboardCommand(cmd.StringValue());
    if (!text) return Fail(text.error());
    out = {*text};
  } else if (a == "service") {
    std::optional<core::Device> main = life_.hub().Read(main_id_);
    std::string input;
    // The current input is read from the main device's input cap. If it is missing or not a
    // string, the input stays empty, so a non-F service code also gets "SLI2B".
    if (main && main->caps.contains(core::kCapInput) && main->caps[core::kCapInput].is_object()) {
      const Json& current = main->caps[core::kCapInput].value("current", Json(""));
      if (current.is_string()) input = current.get<std::string>();
    }
    Result<std::vector<std::string>> cmds = ServiceCommands(cmd.StringValue(), input);
    if (!cmds) return Fail(cmds.error());
    out = std::move(*cmds);
  } else {
    return Fail(core::ErrUnsupported());
  }
  return SendEach(out, opt_.browse_gap, nullptr);
}

}  // namespace tx::onkyo
