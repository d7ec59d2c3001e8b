/*
 * Exercises the XML reader of xml.cc through its public calls: the tree and its lookups, what each
 * mode accepts or refuses, HTML entities in lenient mode, the node cap, the bounds checked before
 * parsing, and DecodeCharRefs. The table tests run each case through both ParseXml and
 * ParseXmlLenient, and most refusals are matched on the whole "bad XML: ..." message, so a changed
 * bound or wording fails here.
 */
#include "base/xml.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/hostile/hostile_xml.h"

namespace tx {
namespace {

using testing::AttributeList;

TEST(XmlTest, StrictTree) {
  // The declared utf-8 is ASCII-based, so the strict screen passes it. The model's text arrives as
  // a characters event and then a CDATA block, and OnText appends both to one string, which is why
  // ChildText reads "TX&<1>".
  auto root = ParseXml(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<response status=\"ok\"><device id=\"X\"><brand>ONKYO</brand>"
      "<model>TX&amp;<![CDATA[<1>]]></model><zone id=\"1\"/><zone id=\"2\" value=\"1\"/>"
      "</device></response>");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(root->name, "response");
  EXPECT_EQ(root->Attr("status"), "ok");
  EXPECT_EQ(root->Attr("missing"), "");
  EXPECT_FALSE(root->HasAttr("missing"));
  const XmlNode* dev = root->Child("device");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->ChildText("brand"), "ONKYO");
  EXPECT_EQ(dev->ChildText("model"), "TX&<1>");
  auto zones = dev->Children("zone");
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[1]->Attr("value"), "1");
  EXPECT_EQ(dev->Child("nothing"), nullptr);
}

TEST(XmlTest, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    bool strict_ok;
    bool lenient_ok;
  };
  // The lenient successes have two sources: "unclosed" passes through XML_PARSE_RECOVER, while
  // ResolveHtmlEntities rewrites "html entity" and "stray ampersand" before the parser sees them.
  // All three DOCTYPE cases fail in both modes, because OnDoctype stops the parser at the
  // declaration and Parse refuses any document that had one, before an entity or subset is read.
  const Case cases[] = {
      {"empty", "", false, false},
      {"no element", "just text", false, false},
      {"unclosed", "<a><b>x</a>", false, true},
      {"html entity", "<a>caf&eacute;&nbsp;</a>", false, true},
      {"stray ampersand", "<a>Rock & Roll</a>", false, true},
      {"internal entity", "<!DOCTYPE a [<!ENTITY x \"boom\">]><a>&x;</a>", false, false},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
       false, false},
      {"external dtd", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseXml(c.text).has_value(), c.strict_ok) << c.name;
    EXPECT_EQ(ParseXmlLenient(c.text).has_value(), c.lenient_ok) << c.name;
  }
  auto bad = ParseXml("<a>");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("bad XML: ")) << bad.error().message();
}

TEST(XmlTest, AttributesAndText) {
  // In t, &amp; and &#38; each become "&", and "&#x26;amp;" becomes "&amp;": references are
  // decoded once, so the "amp;" after the decoded "&" stays text.
  auto a =
      ParseXml("<a t=\"Fish &amp; chips &#38; &#x26;amp; &lt;b&gt;\" u='&#233;'>\n <b/> x </a>");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->Attr("t"), "Fish & chips & &amp; <b>");
  EXPECT_EQ(a->Attr("u"), "\u00e9");
  // An element's text is every piece outside its children, joined: the newline and space before
  // <b/> and the " x " after it.
  EXPECT_EQ(a->text, "\n  x ");
  // Namespace prefixes are dropped from element and attribute names.
  auto n = ParseXml("<s:E xmlns:s=\"urn:x\" s:k=\"v\"><s:F>1</s:F></s:E>");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->name, "E");
  EXPECT_EQ(n->Attr("k"), "v");
  EXPECT_EQ(n->ChildText("F"), "1");
}

// A document is bounded in nodes, elements and attributes together; up to
// the cap it is read whole.
TEST(XmlTest, NodeCap) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  auto elements = [](int n) {
    std::string s = "<r>";
    for (int i = 0; i < n; ++i) s += "<a/>";
    return s + "</r>";
  };
  auto attributes = [](int n) {
    std::string s = "<r>";
    for (int i = 0; i < n; ++i) s += "<a k=\"\"/>";
    return s + "</r>";
  };
  // Take counts one node per element and one per attribute, and passes while the total is at most
  // 100,000. <r> plus 99,999 <a/> is exactly 100,000 and passes. 100,000 <a/> make 100,001, and so
  // do 50,000 <a k=""/>: 1 + 2 × 50,000.
  const Case cases[] = {
      {"elements at the cap", elements(99999), true},
      {"elements over the cap", elements(100000), false},
      {"attributes over the cap", attributes(50000), false},
  };
  for (const Case& c : cases) {
    for (bool lenient : {false, true}) {
      auto root = lenient ? ParseXmlLenient(c.text) : ParseXml(c.text);
      EXPECT_EQ(root.has_value(), c.ok) << c.name << (lenient ? " (lenient)" : "");
      if (root) {
        EXPECT_EQ(root->children.size(), 99999u) << c.name;
      } else {
        EXPECT_EQ(root.error().message(), "bad XML: more than 100000 elements and attributes")
            << c.name;
      }
    }
  }
}

// n namespace declarations, eight to an element, the elements nested.
std::string Namespaces(int n) {
  // For n = 65 this makes nine nested <e>, the first eight with eight declarations and the last
  // with one. No element nears 64 '=', so only the declaration count, which Screen keeps for the
  // whole document, can refuse it.
  std::string open, close;
  for (int i = 0; i < n; i += 8) {
    open += "<e";
    for (int k = i; k < std::min(n, i + 8); ++k) open += fmt::format(" xmlns:p{}=\"urn:x\"", k);
    open += ">";
    close += "</e>";
  }
  return open + close;
}

// What the parser is never given: elements of more attributes, documents of
// more namespace declarations than a device sends, and encodings whose bytes
// hide the markup from the look that counts them.
TEST(XmlTest, BoundsBeforeParsing) {
  struct Case {
    std::string name;
    std::string text;
    std::string strict_error;   // "" when accepted
    std::string lenient_error;  // "" when accepted
  };
  const std::string kAttrs = "bad XML: more than 64 attributes on one element";
  const std::string kNamespaces = "bad XML: more than 64 namespace declarations";
  const std::string kWide = "bad XML: the UTF-16 or UTF-32 encoding is not read";
  const std::string hostile = "<r" + AttributeList(27000) + "/>";
  ASSERT_LT(hostile.size(), 256u << 10);
  // UTF-16LE built by hand: a byte order mark, then each ASCII byte followed by a zero byte.
  // Without the mark, ForeignEncoding still finds a zero byte among the first four.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<a x=\"1\"/>")) utf16 += std::string{c, '\0'};
  // As a track's metadata arrives inside a speaker's answer.
  std::string escaped = "<r>";
  // The escaped markup holds no '<' byte, so Screen stays in text and counts none of these 100
  // "xmlns", though 100 is past the bound of 64.
  for (int i = 0; i < 100; ++i) escaped += "&lt;a xmlns:x=&quot;u&quot; b=&quot;1&quot;/&gt;";
  escaped += "</r>";
  // In "'=' and '>' in values", both quoted values are skipped, so v and w add two to the 63,
  // making 65. For UTF-7, strict mode refuses the declared name. Lenient mode does not count the
  // declaration and reads the bytes as UTF-8, where "+ADw-" has no '<' byte, so it finds no
  // element.
  const std::vector<Case> cases = {
      {"27,000 attributes on one element", hostile, kAttrs, kAttrs},
      {"64 attributes", "<r><a" + AttributeList(64) + "/></r>", "", ""},
      {"65 attributes", "<r><a" + AttributeList(65) + "/></r>", kAttrs, kAttrs},
      {"'=' and '>' in values do not end the count",
       "<r v=\"a>b=c\" w='>'" + AttributeList(63) + "/>", kAttrs, kAttrs},
      {"'=' in values are no attributes", "<r" + AttributeList(64, "a=b=c=d") + "/>", "", ""},
      {"every element has its own count",
       "<r" + AttributeList(64) + "><a" + AttributeList(64) + "/></r>", "", ""},
      {"64 namespace declarations", Namespaces(64), "", ""},
      {"65 namespace declarations", Namespaces(65), kNamespaces, kNamespaces},
      {"escaped markup in text is text", escaped, "", ""},
      {"UTF-16 with a byte order mark", utf16, kWide, kWide},
      {"UTF-16 without one", utf16.substr(2), kWide, kWide},
      {"UTF-7, which spells '<' without its byte",
       "<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADw-r" + AttributeList(100) + "/+AD4-",
       "bad XML: the UTF-7 encoding is not read", "bad XML: no element found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool lenient : {false, true}) {
      Result<XmlNode> root = lenient ? ParseXmlLenient(c.text) : ParseXml(c.text);
      const std::string& want = lenient ? c.lenient_error : c.strict_error;
      const char* mode = lenient ? "lenient" : "strict";
      if (want.empty()) {
        EXPECT_TRUE(root.has_value()) << mode << ": " << root.error().message();
      } else if (root.has_value()) {
        ADD_FAILURE() << mode << ": read, not refused with " << want;
      } else {
        EXPECT_EQ(root.error().message(), want) << mode;
      }
    }
  }
  // A declared single-byte encoding is still read as declared.
  Result<XmlNode> latin = ParseXml("<?xml version='1.0' encoding = 'ISO-8859-1'?><a>\xe9</a>");
  ASSERT_TRUE(latin.has_value());
  EXPECT_EQ(latin->text, "\u00e9");
}

TEST(XmlTest, LenientText) {
  // ResolveHtmlEntities turns &eacute; and &hellip; into UTF-8 and the lone "&" into "&amp;". It
  // leaves &amp; and &#65; for the parser, which gives "&" and "A".
  auto a = ParseXmlLenient("<a t=\"Caf&eacute;\">Rock & Roll &hellip; &amp; &#65;</a>");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->text, "Rock & Roll \u2026 & A");
  EXPECT_EQ(a->Attr("t"), "Caf\u00e9");
  // A declared character set is not acted on: the bytes stay UTF-8.
  auto b = ParseXmlLenient("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xc3\xa9</a>");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->text, "\xc3\xa9");
  // An element left open is closed by its parent's end tag.
  auto c = ParseXmlLenient("<r><items><item title=\"x\"><item title=\"y\"></items></r>");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->name, "r");
  ASSERT_NE(c->Child("items"), nullptr);
}

TEST(XmlTest, DecodeCharRefs) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Numeric references may lack their ";", so the final "&#XE9" still decodes, and &#150 goes
  // through the Windows-1252 table. Zero, a surrogate, and a value past 0x10FFFF each give U+FFFD.
  // Named references need their ";", so "&amp" stays, and "&#;" and "&#x;", which have no digit,
  // keep their "&".
  std::vector<Case> cases = {
      {"Fish &amp; chips", "Fish & chips"},
      {"Ex&apos;s &quot;Oh&quot; &lt;b&gt;", "Ex's \"Oh\" <b>"},
      {"caf&eacute; &#233; &#xE9; &#XE9", "caf\u00e9 \u00e9 \u00e9 \u00e9"},
      {"&hellip; &rarr; &Alpha; &euro;", "\u2026 \u2192 \u0391 \u20ac"},
      {"&#150; &#8211; &ndash;", "\u2013 \u2013 \u2013"},
      {"&#0;&#xD800;&#99999999;", "\uFFFD\uFFFD\uFFFD"},
      {"&#x1F600;", "\U0001F600"},
      // One pass only: an escaped reference comes out as a reference.
      {"&amp;lt;dc:title&amp;gt;", "&lt;dc:title&gt;"},
      // Unknown and malformed references stay as written.
      {"&bogus; &amp &#; & &#x;", "&bogus; &amp &#; & &#x;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeCharRefs(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tx
