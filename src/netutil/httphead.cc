// Parsing an HTTP answer's status line and headers.
#include "netutil/httphead.h"

#include "base/strings.h"

namespace tx::netutil {

std::string HttpHead::Get(std::string_view name) const {
  // Names are stored lower-cased, so lowering the query makes lookup case-insensitive, e.g.
  // Get("Content-Type") finds "content-type".
  auto it = headers.find(AsciiLower(name));
  return it == headers.end() ? "" : it->second;
}

Status ParseStatusLine(std::string_view line, HttpHead* head) {
  size_t sp = line.find(' ');
  if (!StartsWith(line, "HTTP/") || sp == std::string_view::npos) {
    return Fail(Error("malformed HTTP response"));
  }
  std::string status(TrimSpace(line.substr(sp + 1)));
  // Exactly three characters, or three then a space: "200" and "200 OK" pass, "20" and "2000" do
  // not.
  if (status.size() < 3 || (status.size() > 3 && status[3] != ' ')) {
    return Fail(Error("malformed HTTP status code"));
  }
  int code = 0;
  // The code comes from the three digits, e.g. "404 Not Found" gives 404, while status keeps the
  // reason.
  for (int i = 0; i < 3; i++) {
    if (status[i] < '0' || status[i] > '9') return Fail(Error("malformed HTTP status code"));
    code = code * 10 + (status[i] - '0');
  }
  head->code = code;
  head->status = std::move(status);
  return {};
}

Status ParseHeaderLine(std::string_view line, HttpHead* head) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Fail(Error("malformed HTTP header"));
  std::string_view name = TrimSpace(line.substr(0, colon));
  // A length differing from the colon's position means space before the colon, e.g. "Host : x",
  // which is refused.
  if (name.empty() || name.size() != colon) return Fail(Error("malformed HTTP header"));
  // emplace keeps the first value when a name repeats.
  head->headers.emplace(AsciiLower(name), std::string(TrimSpace(line.substr(colon + 1))));
  return {};
}

std::string_view ChompLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Result<HttpHead> ParseHttpHead(std::string_view text) {
  HttpHead head;
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The line is cut with its "\n" so ChompLine strips both "\r\n" and "\n" endings.
    std::string_view line = ChompLine(text.substr(0, nl == std::string_view::npos ? nl : nl + 1));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (first) {
      if (Status s = ParseStatusLine(line, &head); !s) return Fail(s.error());
      first = false;
      continue;
    }
    if (line.empty()) break;
    if (Status s = ParseHeaderLine(line, &head); !s) return Fail(s.error());
  }
  // Empty input never reads a status line, so it is an error rather than an empty head.
  if (first) return Fail(Error("malformed HTTP response"));
  return head;
}

}  // namespace tx::netutil
