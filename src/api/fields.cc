/*
 * Pulls typed, optional fields out of a decoded JSON request body. ReadObject first turns the
 * request into an object. Each field reader then goes through FieldValue, so an absent key, a null
 * value or a body that is not an object all leave the output untouched and succeed. A value of the
 * wrong type fails with a message built by WrongType. PlainName checks a text already read for
 * control characters.
 */
#include "api/fields.h"

#include <algorithm>

#include <cmath>

#include "api/server.h"
#include "base/strings.h"

namespace tx::api {

namespace {

// The message names the type actually found, the type wanted and the key, so the client learns
// which field was wrong and why.
Error WrongType(const Json& value, const char* key, std::string_view want) {
  return Errorf("bad request body: cannot read {} into the {} field \"{}\"", value.type_name(),
                want, key);
}

}  // namespace

Result<Json> ReadObject(const Request& req) {
  Json body = Json::object();
  // A failure of ReadBody is passed on unchanged. A null result is then turned into an empty
  // object, so every success is an object.
  if (Status st = ReadBody(req, &body); !st) return Fail(st.error());
  if (body.is_null()) return Json::object();
  if (!body.is_object()) {
    return Fail(Errorf("bad request body: cannot read {} into an object", body.type_name()));
  }
  return body;
}

Error BodyError(const Error& e) { return Error::Wrap("bad request body: " + e.message(), e); }

const Json* FieldValue(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  // A key given as null is treated exactly like an absent one.
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

Status TextField(const Json& body, const char* key, std::optional<std::string>* out) {
  const Json* v = FieldValue(body, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(WrongType(*v, key, "text"));
  *out = v->get<std::string>();
  return {};
}

Status BoolField(const Json& body, const char* key, std::optional<bool>* out) {
  const Json* v = FieldValue(body, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(WrongType(*v, key, "true-or-false"));
  *out = v->get<bool>();
  return {};
}

Status TextListField(const Json& body, const char* key,
                     std::optional<std::vector<std::string>>* out) {
  const Json* v = FieldValue(body, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(WrongType(*v, key, "list"));
  // The list is built aside and moved into *out only when every item passed, so one non-text item
  // fails the whole field and leaves *out as it was.
  std::vector<std::string> list;
  for (const Json& item : *v) {
    if (!item.is_string()) return Fail(WrongType(item, key, "list-of-text"));
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

Status IntField(const Json& body, const char* key, std::optional<int>* out) {
  const Json* v = FieldValue(body, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return Fail(WrongType(*v, key, "whole-number"));
  // Reading as double lets both 3 and 3.0 pass, and 1.5 fails the floor test. For example, 5e9
  // passes the range test and is clamped below to 2147483647, while 1e19 is refused.
  double x = v->get<double>();
  // A whole number reads as a 64-bit integer does; beyond int's range it is
  // held at the nearest end, so the caller's own range check answers it.
  if (!std::isfinite(x) || x != std::floor(x) || x < -9223372036854775808.0 ||
      x >= 9223372036854775808.0) {
    return Fail(
        Errorf("bad request body: cannot read the number {} into the whole-number field "
               "\"{}\"",
               json::FormatNumber(x), key));
  }
  *out = static_cast<int>(std::clamp(x, -2147483648.0, 2147483647.0));
  return {};
}

bool HasControlChar(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes are read unsigned so that UTF-8 bytes of 0x80 and above never count. Tab and newline,
    // being below 0x20, do count.
    return b < 0x20 || b == 0x7f;
  });
}

Status PlainName(const std::optional<std::string>& text, std::string_view what) {
  // Only the trimmed text is checked, so white space that TrimSpace removes around the name
  // passes, while the same character inside the name is refused.
  if (text && HasControlChar(TrimSpace(*text))) {
    return Fail(Errorf("the {} can't hold control characters", what));
  }
  return {};
}

}  // namespace tx::api
