// The status line and headers of an HTTP answer, as the WebSocket handshake
// and SSDP answers carry them.
//
// Thread safety: plain functions and values.
#ifndef TX_NETUTIL_HTTPHEAD_H_
#define TX_NETUTIL_HTTPHEAD_H_

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::netutil {

struct HttpHead {
  int code = 0;
  std::string status;                          // code and reason, "101 Switching Protocols"
  std::map<std::string, std::string> headers;  // lower-case names, first value kept

  // The value of a header (any case), or "".
  std::string Get(std::string_view name) const;
};

// Parses "HTTP/1.1 200 OK" (line ending already removed) into head.
Status ParseStatusLine(std::string_view line, HttpHead* head);

// Adds one "Name: value" line to head.
Status ParseHeaderLine(std::string_view line, HttpHead* head);

// Removes a trailing "\n" or "\r\n".
std::string_view ChompLine(std::string_view line);

// Parses a whole answer head held in `text` (an SSDP datagram). Lines end
// with "\r\n" or "\n"; reading stops at the first empty line or the end.
Result<HttpHead> ParseHttpHead(std::string_view text);

}  // namespace tx::netutil

#endif  // TX_NETUTIL_HTTPHEAD_H_
