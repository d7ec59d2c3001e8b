// Fuzz target: the XML reader behind every device description, SOAP answer
// and receiver menu, in both modes, and the character-reference decoder.
#include <cstddef>
#include <cstdint>

#include "base/xml.h"
#include "fuzz/common/fuzz.h"

namespace {

// Walks the tree the way the drivers do.
size_t VisitXml(const tx::XmlNode& n) {
  size_t count = 1 + n.Attr("id").size() + n.ChildText("name").size();
  for (const tx::XmlNode& c : n.children) count += VisitXml(c);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tx::fuzz::Text(data, size);
  if (tx::Result<tx::XmlNode> root = tx::ParseXml(text)) (void)VisitXml(*root);
  if (tx::Result<tx::XmlNode> root = tx::ParseXmlLenient(text)) (void)VisitXml(*root);
  (void)tx::DecodeCharRefs(text.substr(0, 4096));
  return 0;
}
