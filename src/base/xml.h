// The project's small XML reader: libxml2 behind a plain node tree.
//
// Documents are parsed into a tree of XmlNode values that own their text, so
// nothing of libxml2 outlives a call. Two modes:
//   - ParseXml: well-formed XML only.
//   - ParseXmlLenient: for devices that send HTML-flavoured XML. HTML named
//     entities (&nbsp;, &eacute;, ...) are understood, elements left open are
//     closed where the parser can recover, and a declared character set is
//     not acted on (the bytes are read as UTF-8).
// The tree is built as the document is read (the parser keeps none of its
// own), and a document may hold at most 100,000 elements and attributes
// together, so a tree costs at most its text plus a fixed amount per node.
// Before the parser runs, a linear look at the bytes refuses an element
// with more than 64 attributes, a document with more than 64 namespace
// declarations, and one whose encoding is not ASCII-based (UTF-16, UTF-32,
// EBCDIC, or, in strict mode, a declared one such as UTF-7): parsing then
// costs time in proportion to the document's length.
// Neither mode loads a DTD, expands entities declared in a document, or
// touches the network; a document that carries a document type declaration
// is refused.
//
// Thread safety: the functions may be called from any thread at once; an
// XmlNode is a plain value.
#ifndef TX_BASE_XML_H_
#define TX_BASE_XML_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tx {

struct XmlNode {
  std::string name;  // the element's local name (any namespace prefix dropped)
  std::vector<std::pair<std::string, std::string>> attrs;  // in document order
  std::string text;               // the element's own text and CDATA, concatenated
  std::vector<XmlNode> children;  // child elements in document order

  // The value of attribute `name`, or "" when absent.
  std::string Attr(std::string_view name) const;
  bool HasAttr(std::string_view name) const;
  // The first child element named `name`, or null.
  const XmlNode* Child(std::string_view name) const;
  // Every child element named `name`, in document order.
  std::vector<const XmlNode*> Children(std::string_view name) const;
  // The text of the first child named `name`, or "" when there is none.
  std::string ChildText(std::string_view name) const;
};

// Parses a well-formed document and returns its root element. Fails with
// "bad XML: ..." (the parser's first complaint, or one of the bounds above)
// for anything else.
Result<XmlNode> ParseXml(std::string_view text);

// Parses leniently (see the file comment) and returns the root element.
// Fails when no element can be recovered at all.
Result<XmlNode> ParseXmlLenient(std::string_view text);

// Decodes the character references in `s`, as HTML does: decimal and
// hexadecimal ones ("&#38;", "&#x26;", which may lack their ";") and the
// named ones of HTML 4 ("&amp;", "&apos;", "&eacute;", "&hellip;", ...).
// Numeric values that are not characters become U+FFFD; 128 to 159 are read
// as Windows-1252, as browsers do. Unknown or malformed references are kept
// as written.
std::string DecodeCharRefs(std::string_view s);

}  // namespace tx

#endif  // TX_BASE_XML_H_
