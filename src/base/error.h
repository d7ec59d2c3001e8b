// Errors as values.
//
// An Error carries a message meant for people and, optionally, the error it
// wraps. Callers test identity only for a few shared error values (made with
// Error::Sentinel); every other error travels as text. Errors are immutable
// and cheap to copy; they are safe to share between threads.
#ifndef TX_BASE_ERROR_H_
#define TX_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tx {

class Error {
 public:
  // An error with the given message and no cause.
  explicit Error(std::string message);

  // A distinct error value that others can wrap and test for with Is().
  static Error Sentinel(std::string message);

  // An error whose message is `message` (usually "context: " + cause text)
  // and which keeps `cause`, so Is() still finds what the cause wraps.
  static Error Wrap(std::string message, const Error& cause);

  const std::string& message() const { return node_->message; }

  // True when this error is `target` or wraps it, at any depth.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The result of an operation that yields a T or fails.
template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing or fails.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Formats an error message with fmt syntax: Errorf("bad port {}", p).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Returns an error "prefix: cause" that wraps cause.
inline Error Wrapf(const Error& cause, std::string_view prefix) {
  return Error::Wrap(fmt::format("{}: {}", prefix, cause.message()), cause);
}

}  // namespace tx

#endif  // TX_BASE_ERROR_H_
