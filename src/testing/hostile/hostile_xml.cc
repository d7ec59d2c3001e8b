// Hostile XML answers. See hostile_xml.h.
#include "testing/hostile/hostile_xml.h"

#include <fmt/format.h>

namespace tx::testing {

std::string AttributeList(int n, std::string_view value) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string name;
    // Builds each name in base 36, most significant digit first; the loop runs at least once, so 0
    // gives "0". For example, 37 gives 37 % 36 = 1, then 1 % 36 = 1, so the name is "11" and the
    // attribute is k11.
    for (int k = i; k > 0 || name.empty(); k /= 36) {
      name.insert(name.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[k % 36]);
    }
    out += fmt::format(" k{}=\"{}\"", name, value);
  }
  return out;
}

std::string ManyAttributes(std::string_view tag, int n, std::string_view inner) {
  return fmt::format("<{}{}>{}</{}>", tag, AttributeList(n), inner, tag);
}

std::string WithManyAttributes(std::string doc, std::string_view tag, int n) {
  const size_t at = doc.find(fmt::format("<{}", tag));
  if (at == std::string::npos) return doc;
  // Inserts right after the `<` and tag name. Since find matches only a prefix, a longer tag such
  // as "<rootx" would take the attributes too.
  doc.insert(at + 1 + tag.size(), AttributeList(n));
  return doc;
}

}  // namespace tx::testing
