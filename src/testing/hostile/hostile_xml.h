// XML answers a hostile device may send: one element with thousands of
// distinct attributes, the shape that costs an XML parser time with the
// square of their number.
//
// Thread safety: pure functions.
#ifndef TX_TESTING_HOSTILE_HOSTILE_XML_H_
#define TX_TESTING_HOSTILE_HOSTILE_XML_H_

#include <string>
#include <string_view>

namespace tx::testing {

// ` k0="value" k1="value" ...`: n attributes with distinct short names
// (27,000 empty ones take about 210 KiB).
std::string AttributeList(int n, std::string_view value = "");

// `<tag` + AttributeList(n) + `>` + inner + `</tag>`.
std::string ManyAttributes(std::string_view tag, int n, std::string_view inner = "");

// `doc` with AttributeList(n) added to its first element whose start tag
// begins with `<` + tag (such as a device description's "<root"); `doc`
// unchanged when it has none.
std::string WithManyAttributes(std::string doc, std::string_view tag, int n);

}  // namespace tx::testing

#endif  // TX_TESTING_HOSTILE_HOSTILE_XML_H_
