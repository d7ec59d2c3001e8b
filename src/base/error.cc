/*
 * Errors share immutable nodes linked through their causes. Identity is node identity, so Is walks
 * the chain comparing pointers rather than text.
 */
#include "base/error.h"

namespace tx {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace tx
