/*
 * Tests the screen-dump reading: ParseDump turns a TV dump into a tree of UiNode values, NodeLabel
 * and FirstLabel pick a readable label for a node, FocusIn names the element in focus and
 * ScreenChoices turns tappable elements into options. Item and Dump build the XML the TV prints,
 * and MustParse feeds it through ParseDump. Each later check builds on the parser, so a parse
 * failure shows up first in MustParse and then as empty results further down.
 */
#include "drivers/androidtv/screen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tx::androidtv {
namespace {

// A clickable node element with the given label and bounds.
std::string Item(std::string_view label, std::string_view bounds, std::string_view inner = "") {
  // Every item is clickable and not focusable, so the tests show that clickable alone is enough
  // for a choice. Any `inner` markup is nested inside the item, which is how parent and child
  // elements are built.
  return fmt::format(R"(<node index="0" text="{}" resource-id="" class="android.widget.Button" )"
                     R"(content-desc="" clickable="true" focusable="false" bounds="{}">{}</node>)",
                     label, bounds, inner);
}

// A dump as the TV prints it: a note, then the tree.
std::string Dump(std::string_view nodes) {
  // The leading note line shows that ParseDump has to skip text before the XML. The wrapping
  // full-screen node is not clickable and becomes the tree's single top node, so the items end up
  // as its children.
  return fmt::format(
      "UI hierchary dumped to: /data/local/tmp/tr_ui.xml\n"
      "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"
      "<node index=\"0\" text=\"\" content-desc=\"\" clickable=\"false\" focusable=\"false\" "
      "bounds=\"[0,0][1920,1080]\">{}</node></hierarchy>\n",
      nodes);
}

// Only the two label fields are set. Every other field keeps its default, so NodeLabel is tested
// on desc and text alone.
UiNode Labelled(std::string desc, std::string text) {
  UiNode n;
  n.desc = std::move(desc);
  n.text = std::move(text);
  return n;
}

// EXPECT rather than ASSERT lets the calling test go on. A failed parse yields an empty hierarchy,
// so the size checks that follow fail instead of reading out of range.
UiHierarchy MustParse(const std::string& dump) {
  std::optional<UiHierarchy> h = ParseDump(dump);
  EXPECT_TRUE(h.has_value()) << dump;
  return h.value_or(UiHierarchy{});
}

TEST(ScreenTest, ParseDump) {
  // h.nodes[0] is the wrapper added by Dump, "Play" is its one child and "Inner" sits inside
  // "Play".
  UiHierarchy h = MustParse(Dump(Item("Play", "[0,0][100,50]", Item("Inner", "[1,1][9,9]"))));
  ASSERT_EQ(h.nodes.size(), 1u);
  ASSERT_EQ(h.nodes[0].children.size(), 1u);
  const UiNode& play = h.nodes[0].children[0];
  EXPECT_EQ(play.text, "Play");
  // Attributes are kept as the strings found in the XML, not as booleans.
  EXPECT_EQ(play.clickable, "true");
  EXPECT_EQ(play.focusable, "false");
  EXPECT_EQ(play.bounds, "[0,0][100,50]");
  ASSERT_EQ(play.children.size(), 1u);
  EXPECT_EQ(play.children[0].text, "Inner");

  const std::string bad[] = {
      "",
      "ERROR: could not get idle state.",
      "<hierarchy rotation=\"0\"><node/>",              // cut off
      "</hierarchy><hierarchy rotation=\"0\"><node/>",  // closed before it opens
      "<hierarchy><node text=\"a\"></hierarchy>",       // not well formed
  };
  // ParseDump returns an optional, so EXPECT_FALSE checks for nullopt. Leading text alone is
  // tolerated, but plain error text, a cut-off tree, a closing tag before the opening one and
  // mismatched tags are all refused.
  for (const std::string& b : bad) EXPECT_FALSE(ParseDump(b)) << b;
}

TEST(ScreenTest, Labels) {
  struct Case {
    std::string desc, text, want;
  };
  // desc wins when it is non-blank, and both fields are trimmed. A desc that reads as an
  // identifier (16 or more hex digits, optionally broken by -, : or _) is passed over for the
  // text. When the text is such an identifier too, the label is "".
  const Case cases[] = {
      {"Play movie", "Play", "Play movie"},
      {"  ", " Play ", "Play"},
      {"", "", ""},
      // Identifiers are passed over for the text.
      {"0123456789abcdef", "Watch", "Watch"},
      {"a1b2-c3d4:e5f6_0789", "Watch", "Watch"},
      {"0123456789abcdef", "FEDCBA9876543210", ""},
      // Fewer than 16, or a letter beyond f: words.
      {"0123456789abcde", "Watch", "0123456789abcde"},
      {"0123456789abcdefg", "Watch", "0123456789abcdefg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NodeLabel(Labelled(c.desc, c.text)), c.want) << c.desc << "/" << c.text;
  }

  // FirstLabel searches depth-first in child order. "empty" has nothing, "middle" has no label of
  // its own but its child "Deep" is reached before the later sibling "Later".
  UiNode tile, empty, middle;
  middle.children = {Labelled("", "Deep")};
  tile.children = {empty, middle, Labelled("", "Later")};
  EXPECT_EQ(FirstLabel(tile), "Deep");
  // A node's own label comes before anything found in its descendants.
  tile.desc = "Own";
  EXPECT_EQ(FirstLabel(tile), "Own");
}

TEST(ScreenTest, FocusIn) {
  struct Case {
    std::string name, nodes, want;
  };
  // These nodes carry no clickable attribute, so only the focused, selected, text and content-desc
  // attributes given here matter.
  auto node = [](std::string_view attrs, std::string_view inner = "") {
    return fmt::format(R"(<node bounds="[0,0][10,10]" {}>{}</node>)", attrs, inner);
  };
  // Among focused nodes, the deepest and then the last in document order decides. The label may
  // come from inside that node. When the deciding focused node has no label, a selected node is
  // used, even if an earlier focused node had one.
  const Case cases[] = {
      {"the deepest focused node",
       node(R"(focused="true" text="Row")", node(R"(focused="true" text="Tile")")), "Tile"},
      {"the last focused node in document order",
       node(R"(focused="true" text="A")") + node(R"(focused="true" text="B")"), "B"},
      {"a label from inside the focused node",
       node(R"(focused="true")", node(R"(text="")") + node(R"(content-desc="Inner")")), "Inner"},
      {"a focused node without a label gives way to the selected one",
       node(R"(focused="true")") + node(R"(selected="true" text="Chosen")"), "Chosen"},
      {"the last focused node decides even without a label",
       node(R"(focused="true" text="Earlier")") + node(R"(focused="true")") +
           node(R"(selected="true" text="Chosen")"),
       "Chosen"},
      {"nothing in focus", node(R"(text="Idle" focused="false")"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FocusIn(MustParse(Dump(c.nodes))), c.want) << c.name;
}

TEST(ScreenTest, Choices) {
  // Every item has bounds [0,0][100,50], so every id is the centre "50,25". The labels "Item 0",
  // "Item 1" and so on are all distinct.
  auto items = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += Item(fmt::format("Item {}", i), "[0,0][100,50]");
    return out;
  };
  // Names are not compared for this case because its names list is left empty.
  std::vector<std::string> twelve_ids(12, "50,25");
  struct Case {
    std::string name, nodes;
    std::vector<std::string> ids, names;
  };
  // Ids are bound centres with integer halving: [100,0][301,51] gives (100+301)/2=200 and 51/2=25.
  // One option alone, or more than 12, yields none, and a repeated label keeps only its first
  // item. Widths or heights of 7 are refused and 8 is kept ([0,0][8,8] gives "4,4"). So are
  // negative coordinates, a third bracket and values from 100000 up, while 99999 still passes.
  // Parents are dropped when a child qualifies. A parent whose child is too small stays, named by
  // the child's label. Labels may be at most 60 bytes, and an element that is neither clickable
  // nor focusable is skipped.
  const Case cases[] = {
      {"one item is no choice", Item("Play", "[0,0][100,50]"), {}, {}},
      {"two items",
       Item("Play", "[0,0][100,50]") + Item("Stop", "[100,0][301,51]"),
       {"50,25", "200,25"},
       {"Play", "Stop"}},
      {"twelve items", items(12), twelve_ids, {}},
      {"thirteen items are too many", items(13), {}, {}},
      {"a label taken before",
       Item("Play", "[0,0][100,50]") + Item("Play", "[0,60][100,110]") +
           Item("Stop", "[0,120][100,170]"),
       {"50,25", "50,145"},
       {"Play", "Stop"}},
      {"too narrow, too low, off screen, unreadable or out of range",
       Item("Narrow", "[0,0][7,50]") + Item("Low", "[0,0][50,7]") + Item("Left", "[-1,0][100,50]") +
           Item("Up", "[0,-1][100,50]") + Item("Odd", "[0,0][100,50][1,1]") +
           Item("Big", "[0,0][100000,50]") + Item("Huge", "[0,0][99999999999999999999,50]") +
           Item("A", "[0,0][8,8]") + Item("B", "[99991,99991][99999,99999]"),
       {"4,4", "99995,99995"},
       {"A", "B"}},
      {"only the innermost items",
       Item("Row", "[0,0][1000,100]",
            Item("One", "[0,0][100,100]") + Item("Two", "[100,0][200,100]")) +
           Item("Other", "[0,200][100,300]"),
       {"50,50", "150,50", "50,250"},
       {"One", "Two", "Other"}},
      {"a parent whose children do not qualify",
       Item("", "[0,0][100,100]", Item("Label", "[0,0][5,5]")) + Item("Next", "[0,200][100,300]"),
       {"50,50", "50,250"},
       {"Label", "Next"}},
      {"labels of 60 bytes but not 61",
       Item(std::string(60, 'x'), "[0,0][100,50]") + Item(std::string(61, 'y'), "[0,0][100,50]") +
           Item("c", "[0,0][100,50]"),
       {"50,25", "50,25"},
       {std::string(60, 'x'), "c"}},
      {"focusable counts, neither does not",
       R"(<node text="F" focusable="true" bounds="[0,0][100,50]"/>)"
       R"(<node text="G" bounds="[0,0][100,50]"/>)" +
           Item("H", "[0,0][100,50]"),
       {"50,25", "50,25"},
       {"F", "H"}},
  };
  for (const Case& c : cases) {
    // Each case goes through the same Dump wrapper, so the root node always takes part in the
    // walk.
    std::vector<core::Option> got = ScreenChoices(MustParse(Dump(c.nodes)));
    std::vector<std::string> ids, names;
    for (const core::Option& o : got) {
      ids.push_back(o.id);
      names.push_back(o.name);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    // An empty expected list means only the ids are checked.
    if (!c.names.empty()) {
      EXPECT_EQ(names, c.names) << c.name;
    }
  }
}

}  // namespace
}  // namespace tx::androidtv
