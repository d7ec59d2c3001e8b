// libxml2 behind the XmlNode tree. See xml.h.
#include "base/xml.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace tx {
namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Elements and attributes one document may hold. With text that is at most
// the document's own length, this bounds a tree's memory by its input.
constexpr size_t kMaxXmlNodes = 100000;

// Attributes one element may carry, and namespace declarations one
// document may make. Devices send a few of each (a screen dump's node has
// about twenty attributes). The parser checks each attribute of an element
// against the ones before it, and each prefixed name against the
// declarations in scope, so without these bounds one element of many
// attributes, or many declarations, costs time with the square of the
// document's length.
constexpr size_t kMaxXmlAttrs = 64;
constexpr size_t kMaxXmlNamespaces = 64;

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether `s` is `prefix` followed by one or more digits.
bool PrefixAndDigits(std::string_view s, std::string_view prefix) {
  if (s.size() <= prefix.size() || !StartsWith(s, prefix)) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(prefix.size()), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// An encoding whose bytes below 0x80 are ASCII, so that the markup reads
// the same in its bytes as in its characters.
bool AsciiBased(std::string_view name) {
  const std::string e = AsciiLower(name);
  return e == "utf-8" || e == "utf8" || e == "us-ascii" || e == "ascii" || e == "latin1" ||
         PrefixAndDigits(e, "iso-8859-") || PrefixAndDigits(e, "iso8859-") ||
         PrefixAndDigits(e, "windows-125") || PrefixAndDigits(e, "cp125");
}

// The encoding the parser would switch to that is not ASCII-based, or ""
// when it reads the bytes as they are: UTF-16 and UTF-32, told by a byte
// order mark or by the zero bytes around the first "<"; EBCDIC, told by
// its "<?xm"; and, when `declared` counts, an encoding named in the XML
// declaration (such as UTF-7, which can spell "<" without the byte).
std::string ForeignEncoding(std::string_view text, bool declared) {
  const std::string_view head = text.substr(0, 4);
  if (StartsWith(text, "\xFE\xFF") || StartsWith(text, "\xFF\xFE") ||
      head.find('\0') != std::string_view::npos) {
    return "UTF-16 or UTF-32";
  }
  if (head == "\x4C\x6F\xA7\x94") return "EBCDIC";
  if (!declared) return "";
  std::string_view decl = text;
  if (StartsWith(decl, "\xEF\xBB\xBF")) decl.remove_prefix(3);
  if (!StartsWith(decl, "<?xml")) return "";  // a declaration only counts at the start
  decl = decl.substr(0, decl.find("?>"));
  // Every "encoding" in it: the parser acts on at most one, and any that is
  // not ASCII-based refuses the document.
  const std::string lower = AsciiLower(decl);
  for (size_t at = lower.find("encoding"); at != std::string::npos;
       at = lower.find("encoding", at + 1)) {
    size_t i = at + 8;
    while (i < decl.size() && IsXmlBlank(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') continue;
    ++i;
    while (i < decl.size() && IsXmlBlank(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) continue;
    const size_t begin = ++i;
    while (i < decl.size() &&
           (IsAsciiAlnum(decl[i]) || decl[i] == '.' || decl[i] == '_' || decl[i] == '-')) {
      ++i;
    }
    std::string_view name = decl.substr(begin, i - begin);
    if (!name.empty() && !AsciiBased(name)) return std::string(name);
  }
  return "";
}

// The cheap look at a document before the parser sees it: refuses one
// whose encoding hides its markup from a look at the bytes, one with an
// element of more than kMaxXmlAttrs attributes, and one with more than
// kMaxXmlNamespaces namespace declarations. Each '<' starts a tag; in it
// every '=' outside a quoted value counts as an attribute, and every
// "xmlns" as a declaration. A value cannot hold a '<', so no element's
// attributes reach past the next '<'; what comments, CDATA sections and
// processing instructions hold can only count more than the parser sees,
// never less.
Status Screen(std::string_view text, bool declared_encoding) {
  if (std::string enc = ForeignEncoding(text, declared_encoding); !enc.empty()) {
    return Fail(Errorf("bad XML: the {} encoding is not read", enc));
  }
  enum class In { kText, kTag, kValue };
  In in = In::kText;
  char quote = 0;
  bool after_eq = false;  // in a tag, past an '=' and blanks only
  size_t attrs = 0;
  size_t namespaces = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      in = In::kTag;
      attrs = 0;
      after_eq = false;
      continue;
    }
    if (in == In::kValue) {
      if (c == quote) in = In::kTag;
      continue;
    }
    if (in == In::kText || IsXmlBlank(c)) continue;
    if (c == '>') {
      in = In::kText;
    } else if (c == '=') {
      if (++attrs > kMaxXmlAttrs) {
        return Fail(Errorf("bad XML: more than {} attributes on one element", kMaxXmlAttrs));
      }
      after_eq = true;
      continue;
    } else if (after_eq && (c == '"' || c == '\'')) {
      in = In::kValue;
      quote = c;
    } else if (c == 'x' && text.compare(i, 5, "xmlns") == 0 && ++namespaces > kMaxXmlNamespaces) {
      return Fail(Errorf("bad XML: more than {} namespace declarations", kMaxXmlNamespaces));
    }
    after_eq = false;
  }
  return {};
}

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// Builds the XmlNode tree from the parser's SAX events, so a document costs
// one tree: the parser keeps none of its own.
struct TreeBuilder {
  xmlParserCtxt* ctxt = nullptr;
  std::optional<XmlNode> root;
  std::vector<XmlNode*> open;  // the elements not yet ended, innermost last
  size_t nodes = 0;
  bool dtd = false;   // a document type declaration was seen
  bool full = false;  // the node cap was reached

  // Counts `n` more nodes; false (and the parser stopped) past the cap.
  bool Take(size_t n) {
    nodes += n;
    if (nodes <= kMaxXmlNodes) return true;
    full = true;
    xmlStopParser(ctxt);
    return false;
  }
};

std::string Chars(const xmlChar* s) { return s == nullptr ? "" : reinterpret_cast<const char*>(s); }

// An attribute value as the parser hands it over: every "&" of the text
// comes as the reference "&#38;", which is all that is left to decode.
std::string AttrValue(const xmlChar* begin, const xmlChar* end) {
  std::string_view raw(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw.compare(i, 5, "&#38;") == 0) {
      out += '&';
      i += 4;
    } else {
      out += raw[i];
    }
  }
  return out;
}

void OnStart(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
             const xmlChar**, int nb_attributes, int, const xmlChar** attributes) {
  auto* b = static_cast<TreeBuilder*>(user);
  if (b->open.empty() && b->root) return;  // content after the root element
  if (!b->Take(1 + static_cast<size_t>(std::max(nb_attributes, 0)))) return;
  XmlNode* node = nullptr;
  if (b->open.empty()) {
    node = &b->root.emplace();
  } else {
    node = &b->open.back()->children.emplace_back();
  }
  node->name = Chars(localname);
  node->attrs.reserve(static_cast<size_t>(std::max(nb_attributes, 0)));
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, end
    node->attrs.emplace_back(Chars(a[0]), AttrValue(a[3], a[4]));
  }
  b->open.push_back(node);
}

void OnEnd(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* b = static_cast<TreeBuilder*>(user);
  if (!b->open.empty()) b->open.pop_back();
}

void OnText(void* user, const xmlChar* text, int len) {
  auto* b = static_cast<TreeBuilder*>(user);
  if (b->open.empty() || len <= 0) return;
  b->open.back()->text.append(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
}

void OnDoctype(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* b = static_cast<TreeBuilder*>(user);
  b->dtd = true;
  xmlStopParser(b->ctxt);  // before any declaration of the subset is read
}

void OnError(void*, xmlError*) {}  // kept in the context; never printed

std::string LastError(xmlParserCtxt* ctxt) {
  const xmlError* e = xmlCtxtGetLastError(ctxt);
  if (e == nullptr || e->message == nullptr) return "no element found";
  return std::string(TrimSpace(e->message));
}

Result<XmlNode> Parse(std::string_view text, bool lenient) {
  InitOnce();
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail(Error("bad XML: document too large"));
  }
  // In lenient mode the parser ignores a declared encoding.
  if (Status st = Screen(text, /*declared_encoding=*/!lenient); !st) return Fail(st.error());
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
      xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())));
  if (!ctxt)
    return Fail(Error(text.empty() ? "bad XML: no element found" : "bad XML: out of memory"));
  // The context frees its handler: ours is allocated as libxml2 would.
  auto* sax = static_cast<xmlSAXHandler*>(xmlMalloc(sizeof(xmlSAXHandler)));
  if (sax == nullptr) return Fail(Error("bad XML: out of memory"));
  std::memset(sax, 0, sizeof(xmlSAXHandler));
  sax->initialized = XML_SAX2_MAGIC;
  sax->startElementNs = OnStart;
  sax->endElementNs = OnEnd;
  sax->characters = OnText;
  sax->ignorableWhitespace = OnText;
  sax->cdataBlock = OnText;
  sax->internalSubset = OnDoctype;
  sax->serror = OnError;
  if (ctxt->sax != nullptr) xmlFree(ctxt->sax);
  ctxt->sax = sax;
  TreeBuilder builder;
  builder.ctxt = ctxt.get();
  ctxt->userData = &builder;
  // Never XML_PARSE_NOENT or XML_PARSE_DTDLOAD: no entity expansion, no
  // external subsets, no network.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  if (lenient) options |= XML_PARSE_RECOVER | XML_PARSE_IGNORE_ENC;
  xmlCtxtUseOptions(ctxt.get(), options);
  if (lenient) {
    if (xmlCharEncodingHandler* utf8 = xmlFindCharEncodingHandler("UTF-8")) {
      xmlSwitchToEncoding(ctxt.get(), utf8);
    }
  }
  xmlParseDocument(ctxt.get());
  if (builder.dtd) return Fail(Error("bad XML: document type declarations are not accepted"));
  if (builder.full) {
    return Fail(Errorf("bad XML: more than {} elements and attributes", kMaxXmlNodes));
  }
  if (!lenient && !ctxt->wellFormed) return Fail(Error("bad XML: " + LastError(ctxt.get())));
  if (!builder.root) return Fail(Error("bad XML: no element found"));
  return std::move(*builder.root);
}

// The code point of an HTML 4 named entity ("eacute"), from libxml2's table.
std::optional<uint32_t> HtmlEntity(std::string_view name) {
  std::string key(name);
  const htmlEntityDesc* ent = htmlEntityLookup(reinterpret_cast<const xmlChar*>(key.c_str()));
  if (ent == nullptr) return std::nullopt;
  return ent->value;
}

// What browsers make of the references &#128; to &#159;.
constexpr std::array<uint16_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes the reference that starts with the "&" at s[pos]. On success
// appends the character to *out and returns the reference's length; returns
// 0 when there is no reference there.
size_t DecodeOne(std::string_view s, size_t pos, std::string* out) {
  size_t i = pos + 1;
  if (i < s.size() && s[i] == '#') {
    i++;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) i++;
    size_t start = i;
    uint64_t value = 0;
    while (i < s.size() && (hex ? IsHexDigit(s[i]) : IsDigit(s[i]))) {
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + HexValue(s[i]);
      i++;
    }
    if (i == start) return 0;
    if (i < s.size() && s[i] == ';') i++;
    uint32_t cp = static_cast<uint32_t>(value);
    if (value >= 0x80 && value <= 0x9F) {
      cp = kWindows1252[value - 0x80];
    } else if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      cp = 0xFFFD;
    }
    AppendUtf8(cp, out);
    return i - pos;
  }
  size_t start = i;
  while (i < s.size() && IsAsciiAlnum(s[i])) i++;
  if (i == start || i >= s.size() || s[i] != ';') return 0;
  std::optional<uint32_t> cp = HtmlEntity(s.substr(start, i - start));
  if (!cp) return 0;
  AppendUtf8(*cp, out);
  return i + 1 - pos;
}

// Rewrites HTML named entities as UTF-8 and a stray "&" as "&amp;", so the
// XML parser sees only what XML knows.
std::string ResolveHtmlEntities(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out += in[i];
      continue;
    }
    size_t semi = in.find(';', i + 1);
    std::string_view name;
    if (semi != std::string_view::npos && semi - i - 1 <= 32) name = in.substr(i + 1, semi - i - 1);
    bool word = !name.empty();
    for (size_t k = 0; k < name.size(); ++k) {
      char c = name[k];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c == '#' && k == 0);
      if (!ok) word = false;
    }
    if (!word) {
      out += "&amp;";
      continue;
    }
    if (name[0] == '#' || name == "amp" || name == "lt" || name == "gt" || name == "quot" ||
        name == "apos") {
      out += '&';
      continue;
    }
    std::optional<uint32_t> cp = HtmlEntity(name);
    if (!cp) {
      out += "&amp;";
      continue;
    }
    AppendUtf8(*cp, &out);
    i = semi;
  }
  return out;
}

}  // namespace

std::string XmlNode::Attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return "";
}

bool XmlNode::HasAttr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return true;
  }
  return false;
}

const XmlNode* XmlNode::Child(std::string_view key) const {
  for (const XmlNode& c : children) {
    if (c.name == key) return &c;
  }
  return nullptr;
}

std::vector<const XmlNode*> XmlNode::Children(std::string_view key) const {
  std::vector<const XmlNode*> out;
  for (const XmlNode& c : children) {
    if (c.name == key) out.push_back(&c);
  }
  return out;
}

std::string XmlNode::ChildText(std::string_view key) const {
  const XmlNode* c = Child(key);
  return c == nullptr ? "" : c->text;
}

Result<XmlNode> ParseXml(std::string_view text) { return Parse(text, false); }

Result<XmlNode> ParseXmlLenient(std::string_view text) {
  return Parse(ResolveHtmlEntities(text), true);
}

std::string DecodeCharRefs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, amp - pos));
    size_t n = DecodeOne(s, amp, &out);
    if (n == 0) {
      out.push_back('&');
      n = 1;
    }
    pos = amp + n;
  }
  return out;
}

}  // namespace tx
