// The network player's menus as the receiver reports them: the title line
// ("NLT"), list pages ("NLA"), their tables, and the list and browse
// commands.
//
// Thread safety: constants and pure functions.
#ifndef TX_DRIVERS_ONKYO_BROWSE_H_
#define TX_DRIVERS_ONKYO_BROWSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/model.h"

namespace tx::onkyo {

// The service shown for a two-character service code ("0E" -> "TuneIn"),
// "" when not listed. Compared after upper-casing.
std::string ServiceName(std::string_view code);
// The status text of a title line's status code ("0C" -> "Paused: ..."),
// "" for "00" and every code not listed. Compared after upper-casing.
std::string StatusText(std::string_view code);
// "folder", "play" or "search" for an item's icon code, "" otherwise.
std::string ItemKind(std::string_view icon);

// One title line ("NLT" payload).
struct TitleLine {
  std::string service;  // upper case
  char ui = 0;          // '0', '1', '5' lists; '2' playback; '4' keyboard
  char layer_info = 0;  // '0' at the top of the network menu
  int total = 0;        // items of the list
  int layers = 0;       // list depth, sent back in list requests
  std::string status;   // through StatusText
  std::string title;    // trimmed
  bool WantsList() const { return (ui == '0' || ui == '1' || ui == '5') && total > 0; }
};
// nullopt for a payload shorter than 22 characters or with a count that is
// not hexadecimal.
std::optional<TitleLine> ParseTitleLine(std::string_view payload);

// One list item as published.
struct ListItem {
  int i = 0;  // index in the whole list
  std::string name;
  std::string kind;
};

// One list page ("NLA" payload that begins with "X").
struct ListPage {
  bool ok = false;  // position 5 is "S"
  int offset = 0;   // index of the first item
  std::vector<ListItem> items;
};
// The most items one page request asks for.
inline constexpr int kListPage = 25;
// The largest list a title line can announce (four hexadecimal digits).
inline constexpr int kMaxListTotal = 0xFFFF;

// The XML of a list answer: from position 9, starting at its first "<".
std::string_view ListXml(std::string_view payload);
// nullopt for a payload that is no list answer (8 characters or fewer, or
// not beginning with "X") and for a page that cannot belong to a list of
// `total` items: its offset (one to four hexadecimal digits, 0 when absent)
// is not below the total or does not read. A page keeps only the items it
// can have been asked for: at most kListPage, and only indexes below the
// total. An error answer has ok false and no items. Fails with the XML
// reader's error for a page that does not read.
std::optional<Result<ListPage>> ParseListPage(std::string_view payload, int total = kMaxListTotal);

// The page request "NLAL" + seq, layers, first index and count in hexadecimal.
std::string PageRequest(uint16_t seq, int layers, int first, int count);
// The item selection "NLAI" + seq, layers and index in hexadecimal + "----".
std::string SelectRequest(uint16_t seq, int layers, int index);

// The index that "open" names: a number from 0 to 65535, truncated. Fails
// with "item number missing".
Result<int> OpenIndex(const core::Command& cmd);
// "NKY" + the trimmed text, 1 to 64 letters, numbers, spaces or . , ' & ! ?
// and -. Fails with "letters, numbers and spaces only".
Result<std::string> KeyboardCommand(std::string_view text);
// The commands that switch to service `code` while the main input is
// `input`: "SLI2B" first unless the input is already "2B" or the code is a
// local source ("F..."), then "NSV" + code + "0". Fails with "unknown
// service" for anything but two hexadecimal digits.
Result<std::vector<std::string>> ServiceCommands(std::string_view code, std::string_view input);

}  // namespace tx::onkyo

#endif  // TX_DRIVERS_ONKYO_BROWSE_H_
