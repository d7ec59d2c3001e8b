// Reading a dump of the TV's view tree: the label of the item in focus and
// the clickable items on screen as choices.
//
// Thread safety: pure functions; callable from any thread. The records are
// plain values.
#ifndef TX_DRIVERS_ANDROIDTV_SCREEN_H_
#define TX_DRIVERS_ANDROIDTV_SCREEN_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.h"

namespace tx::androidtv {

// One "node" element of a dump. The flags are the attribute texts as
// written; "true" means yes.
struct UiNode {
  std::string text;              // "text"
  std::string desc;              // "content-desc"
  std::string focused;           // "focused"
  std::string selected;          // "selected"
  std::string clickable;         // "clickable"
  std::string focusable;         // "focusable"
  std::string bounds;            // "bounds", as "[x1,y1][x2,y2]"
  std::vector<UiNode> children;  // its own "node" child elements
};

// A whole dump: the "node" child elements of its root element.
struct UiHierarchy {
  std::vector<UiNode> nodes;
};

// Reads the dump found from the first "<hierarchy" to the end of the last
// "</hierarchy>" in `output` (text around it is ignored). nullopt when
// either is missing or the text between is not well-formed XML.
std::optional<UiHierarchy> ParseDump(std::string_view output);

// The node's own label: its trimmed content description, else its trimmed
// text, passing over values that are identifiers (16 or more hexadecimal
// digits, "_", "-" and ":") rather than words; "" when neither serves.
std::string NodeLabel(const UiNode& node);

// NodeLabel of the node, else the first non-empty FirstLabel of its
// children in order, else "".
std::string FirstLabel(const UiNode& node);

// The last node in document order (a node before its children) among
// `nodes` and all their descendants for which `test` holds, or null. The
// result points into `nodes`.
const UiNode* FindDeepest(const std::vector<UiNode>& nodes,
                          const std::function<bool(const UiNode&)>& test);

// The label of the item in focus: FirstLabel of the last focused node, else
// of the last selected node; "" when neither has one.
std::string FocusIn(const UiHierarchy& hierarchy);

// The innermost clickable or focusable items that lie on screen, are more
// than 7 pixels wide and high and have a label of 1 to 60 bytes, one per
// label, in tree order with children before their parent. Each option's id
// is the item's centre "x,y" and its name the label. Empty unless there
// are 2 to 12 such items.
std::vector<core::Option> ScreenChoices(const UiHierarchy& hierarchy);

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_SCREEN_H_
