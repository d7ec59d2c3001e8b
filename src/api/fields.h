// Readers for the fields of a JSON request body, for the route handlers.
//
// A body is decoded by ReadBody; these helpers then take typed fields out of
// it. An absent key and a key given as null both count as not given. A key
// of the wrong type is a body error with the text "bad request body: ...",
// which handlers answer with 400.
//
// Thread safety: pure functions.
#ifndef TX_API_FIELDS_H_
#define TX_API_FIELDS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "base/json.h"

namespace tx::api {

// Decodes the request body as a JSON object. Returns the object, an empty
// object for an absent, blank or null body, or the body error (also for a
// body that is not an object).
Result<Json> ReadObject(const Request& req);

// The error `e` as a body error: "bad request body: " + its text.
Error BodyError(const Error& e);

// The value of `key`, or null when it is absent or null.
const Json* FieldValue(const Json& body, const char* key);

// Reads an optional field of each type. `out` is left empty when the key is
// absent or null; a value of another type is a body error.
Status TextField(const Json& body, const char* key, std::optional<std::string>* out);
Status BoolField(const Json& body, const char* key, std::optional<bool>* out);
Status TextListField(const Json& body, const char* key,
                     std::optional<std::vector<std::string>>* out);
// A whole number within the range of int: 3 and 3.0 are read, 1.5 is not.
Status IntField(const Json& body, const char* key, std::optional<int>* out);

// Whether the text holds a control character (U+0000..U+001F or U+007F).
bool HasControlChar(std::string_view text);

// Refuses a name the user gives (a device's name or room, the hub's or a
// place's name) that holds a control character once its surrounding white
// space is removed: "the <what> can't hold control characters". An absent
// text passes.
Status PlainName(const std::optional<std::string>& text, std::string_view what);

}  // namespace tx::api

#endif  // TX_API_FIELDS_H_
