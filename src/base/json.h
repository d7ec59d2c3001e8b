// JSON values and the project's JSON writer.
//
// nlohmann-json holds values. `Json` objects keep their keys in ascending
// byte order (the order maps are written in); `OrderedJson` objects keep the
// order they were built in (records, written in their field order). Writing
// always goes through Write, whose rules differ from nlohmann's dump:
//   - "<", ">" and "&" in strings become \u003c, \u003e and \u0026, and
//     U+2028 and U+2029 become \u2028 and \u2029;
//   - invalid UTF-8 becomes \ufffd instead of an exception;
//   - a float is written in its shortest form that reads back the same, in
//     plain decimal for 1e-6 <= |x| < 1e21 and in exponent form outside
//     (20 not 20.0, 1e+21, 1e-7); NaN and infinities are written as null;
//   - raw JSON text (made with Raw) is written as it is, only re-indented.
// Write walks values with a stack of its own, so no nesting can exhaust the
// thread's stack. The readers refuse text nested deeper than kMaxDepth
// before any value is built, so code that recurses over values (copies,
// comparisons, NumbersToFloat) never sees more; given a value budget, they
// stop building at the value past it, so a device's answer costs a bounded
// amount however long it is.
// Thread safety: pure functions over values the caller owns.
#ifndef TX_BASE_JSON_H_
#define TX_BASE_JSON_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tx {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

enum class Layout {
  kCompact,    // API answers, events, messages to devices
  kTabs,       // hub.json: one tab per level
  kTwoSpaces,  // debug dumps: two blanks per level
};

// The deepest nesting of arrays and objects the readers accept. Far more
// than any request, settings file or device answer holds, and little enough
// that a recursive walk over a value stays within any thread's stack.
inline constexpr int kMaxDepth = 64;

// The most values a device's answer may hold (every scalar, array, object
// and object key counts one). A real answer, an app list included, holds a
// few thousand; the bound keeps what a hostile answer builds to about 2 MB
// (a value costs nlohmann 26 to 75 bytes), whatever its length.
inline constexpr size_t kMaxDeviceValues = 32 * 1024;

// A SAX reader that builds the value like nlohmann's own and stops with
// `error` set at the first parse error, at nesting deeper than the bound or
// at the value past `max_values` (0: no such bound).
template <typename J>
class BoundedReader : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit BoundedReader(J& out, int max_depth = kMaxDepth, size_t max_values = 0)
      : Base(out, false),
        max_depth_(max_depth),
        values_left_(max_values == 0 ? 0 : max_values + 1) {}

  bool null() { return Counted() && Base::null(); }
  bool boolean(bool v) { return Counted() && Base::boolean(v); }
  bool number_integer(typename J::number_integer_t v) {
    return Counted() && Base::number_integer(v);
  }
  bool number_unsigned(typename J::number_unsigned_t v) {
    return Counted() && Base::number_unsigned(v);
  }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return Counted() && Base::number_float(v, s);
  }
  bool string(typename J::string_t& v) { return Counted() && Base::string(v); }
  bool binary(typename J::binary_t& v) { return Counted() && Base::binary(v); }
  bool key(typename J::string_t& v) { return Counted() && Base::key(v); }
  bool start_object(std::size_t n) { return Counted() && Deeper() && Base::start_object(n); }
  bool start_array(std::size_t n) { return Counted() && Deeper() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error = ex.what();
    return false;
  }

  std::string error;  // "" until reading stopped on an error

 private:
  bool Deeper() {
    if (++depth_ <= max_depth_) return true;
    error = "JSON nested deeper than " + std::to_string(max_depth_) + " levels";
    return false;
  }
  bool Counted() {
    if (values_left_ == 0) return true;  // no bound
    if (--values_left_ > 0) return true;
    error = "too many values";
    return false;
  }
  int max_depth_;
  int depth_ = 0;
  size_t values_left_;  // 1 + the values still allowed; 0 when unbounded
};

// The nesting depth of the first JSON value in `text` (0 for a scalar),
// counted without building anything; brackets inside strings do not count.
int Depth(std::string_view text);

std::string Write(const OrderedJson& value, Layout layout = Layout::kCompact);
std::string Write(const Json& value, Layout layout = Layout::kCompact);

// Parses JSON text from outside. Every number becomes a 64-bit float, as the
// rest of the hub expects of outside input. Returns an error for bad text
// (a NUL byte anywhere included) and for text nested deeper than kMaxDepth.
Result<Json> Parse(std::string_view text);
// As Parse, and refuses text holding more than `max_values` values before
// building past them (kMaxDeviceValues for a device's answer; 0: no bound).
Result<Json> Parse(std::string_view text, size_t max_values);
// Parses keeping object keys in the order of the text (numbers as parsed),
// with the same depth bound.
Result<OrderedJson> ParseOrdered(std::string_view text);

// Turns every number inside `value` into a 64-bit float.
void NumbersToFloat(Json* value);
void NumbersToFloat(OrderedJson* value);

// A value that Write emits as the given JSON text (which must be valid
// JSON), so text received from a client is kept as it was sent.
Json Raw(std::string text);
// The text of a Raw value; empty for any other value.
std::string RawText(const Json& value);
bool IsRaw(const Json& value);

// The number as JSON writes it (see the file comment).
std::string FormatNumber(double x);
// The shortest plain decimal that reads back to x, never with an exponent:
// 20 gives "20", 1e21 gives a 1 and 21 zeros.
std::string FormatPlain(double x);

// Text, boolean and number readers that do not throw: they return the
// fallback when the key is absent or holds another type.
std::string GetString(const Json& obj, std::string_view key, std::string fallback = "");
bool GetBool(const Json& obj, std::string_view key, bool fallback = false);
double GetNumber(const Json& obj, std::string_view key, double fallback = 0);

}  // namespace json
}  // namespace tx

#endif  // TX_BASE_JSON_H_
