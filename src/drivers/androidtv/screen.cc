#include "drivers/androidtv/screen.h"

#include <cstdint>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "base/xml.h"
#include "base/numbers.h"

namespace tx::androidtv {
namespace {

// The largest screen coordinate read; an item beyond it could not be
// picked by its position anyway.
constexpr int64_t kMaxCoord = 99999;
constexpr size_t kMaxLabel = 60;
constexpr size_t kMinChoices = 2;
constexpr size_t kMaxChoices = 12;

const RE2& IdentifierPattern() {
  static const RE2 re(R"(^[0-9a-fA-F_\-:]{16,}$)");
  return re;
}
const RE2& BoundsPattern() {
  static const RE2 re(R"(^\[(-?\d+),(-?\d+)\]\[(-?\d+),(-?\d+)\]$)");
  return re;
}
[[maybe_unused]] const bool kScreenPatternsCompiled =
    IdentifierPattern().ok() && BoundsPattern().ok();

UiNode ToNode(const XmlNode& x) {
  UiNode n{
      .text = x.Attr("text"),
      .desc = x.Attr("content-desc"),
      .focused = x.Attr("focused"),
      .selected = x.Attr("selected"),
      .clickable = x.Attr("clickable"),
      .focusable = x.Attr("focusable"),
      .bounds = x.Attr("bounds"),
  };
  for (const XmlNode* child : x.Children("node")) n.children.push_back(ToNode(*child));
  return n;
}

void FindLast(const std::vector<UiNode>& nodes, const std::function<bool(const UiNode&)>& test,
              const UiNode*& last) {
  for (const UiNode& n : nodes) {
    if (test(n)) last = &n;
    FindLast(n.children, test, last);
  }
}

// A node's box, when its bounds read and lie within range.
struct Box {
  int64_t x1, y1, x2, y2;
};
std::optional<Box> ReadBounds(std::string_view bounds) {
  std::string g[4];
  if (!RE2::FullMatch(bounds, BoundsPattern(), &g[0], &g[1], &g[2], &g[3])) return std::nullopt;
  int64_t v[4];
  for (int i = 0; i < 4; ++i) {
    std::optional<int64_t> n = ParseIntIn(g[i], -kMaxCoord, kMaxCoord);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return Box{v[0], v[1], v[2], v[3]};
}

// Walks `node` with its children first; returns whether it or a
// descendant was taken as a choice.
bool TakeChoices(const UiNode& node, std::set<std::string>& labels,
                 std::vector<core::Option>& out) {
  bool below = false;
  for (const UiNode& child : node.children) below = TakeChoices(child, labels, out) || below;
  if (below) return true;
  if (node.clickable != "true" && node.focusable != "true") return false;
  std::optional<Box> b = ReadBounds(node.bounds);
  if (!b || b->x2 - b->x1 <= 7 || b->y2 - b->y1 <= 7 || b->x1 < 0 || b->y1 < 0) return false;
  std::string label = FirstLabel(node);
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (!labels.insert(label).second) return true;
  out.push_back({fmt::format("{},{}", (b->x1 + b->x2) / 2, (b->y1 + b->y2) / 2), label});
  return true;
}

}  // namespace

std::optional<UiHierarchy> ParseDump(std::string_view output) {
  constexpr std::string_view kOpen = "<hierarchy", kClose = "</hierarchy>";
  size_t begin = output.find(kOpen);
  size_t end = output.rfind(kClose);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::nullopt;
  }
  Result<XmlNode> root = ParseXml(output.substr(begin, end + kClose.size() - begin));
  if (!root) return std::nullopt;
  UiHierarchy h;
  for (const XmlNode* child : root->Children("node")) h.nodes.push_back(ToNode(*child));
  return h;
}

std::string NodeLabel(const UiNode& node) {
  for (const std::string* value : {&node.desc, &node.text}) {
    std::string_view v = TrimSpace(*value);
    if (!v.empty() && !RE2::FullMatch(v, IdentifierPattern())) return std::string(v);
  }
  return "";
}

std::string FirstLabel(const UiNode& node) {
  std::string label = NodeLabel(node);
  for (size_t i = 0; label.empty() && i < node.children.size(); ++i) {
    label = FirstLabel(node.children[i]);
  }
  return label;
}

const UiNode* FindDeepest(const std::vector<UiNode>& nodes,
                          const std::function<bool(const UiNode&)>& test) {
  const UiNode* last = nullptr;
  FindLast(nodes, test, last);
  return last;
}

std::string FocusIn(const UiHierarchy& hierarchy) {
  for (std::string UiNode::*flag : {&UiNode::focused, &UiNode::selected}) {
    const UiNode* n =
        FindDeepest(hierarchy.nodes, [flag](const UiNode& node) { return node.*flag == "true"; });
    if (n == nullptr) continue;
    std::string label = FirstLabel(*n);
    if (!label.empty()) return label;
  }
  return "";
}

std::vector<core::Option> ScreenChoices(const UiHierarchy& hierarchy) {
  std::set<std::string> labels;
  std::vector<core::Option> out;
  for (const UiNode& node : hierarchy.nodes) TakeChoices(node, labels, out);
  if (out.size() < kMinChoices || out.size() > kMaxChoices) return {};
  return out;
}

}  // namespace tx::androidtv
