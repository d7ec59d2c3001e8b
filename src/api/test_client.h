// Test helpers for the hub's server: a tiny HTTP/1.1 client over raw
// sockets (full control of every header, one request per connection), and
// a direct call of a handler with a request made by hand.
//
// Thread safety: functions use only their own sockets.
#ifndef TX_API_TEST_CLIENT_H_
#define TX_API_TEST_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "api/http.h"
#include "base/json.h"
#include "base/strings.h"

namespace tx::api::testclient {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Json json() const {
    auto j = json::Parse(body);
    return j ? *j : Json();
  }
};

// A connected socket to 127.0.0.1:port, or -1.
inline int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until `needle` has arrived or the peer closes; returns what came.
inline std::string ReadUntil(int fd, const std::string& needle) {
  std::string got;
  char buf[4096];
  while (needle.empty() || got.find(needle) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Splits a whole answer (as read to the end) into its parts.
inline Answer ParseAnswer(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  std::vector<std::string> lines = Split(raw.substr(0, end), "\r\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    a.headers[AsciiLower(lines[i].substr(0, colon))] =
        std::string(TrimSpace(lines[i].substr(colon + 1)));
  }
  a.body = raw.substr(end + 4);
  return a;
}

// One request with "Connection: close"; "Host" defaults to 127.0.0.1:port
// and a body (or any POST) gets its Content-Length.
inline Answer Call(int port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers = {}, const std::string& body = "") {
  int fd = Dial(port);
  if (fd < 0) return {};
  if (!headers.count("Host")) headers["Host"] = "127.0.0.1:" + std::to_string(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  SendAll(fd, req);
  std::string raw = ReadUntil(fd, "");
  close(fd);
  return ParseAnswer(raw);
}

// Runs a handler on a request made by hand, without sockets: `remote` is
// the peer's address, "Host" defaults to the hub's address as that peer
// would reach it (127.0.0.1:8765 from loopback, 192.168.1.20:8765 else),
// and a body past kBodyLimit is cut and marked as the adapter does.
inline Response CallHandler(const HttpHandler& handler, const std::string& method,
                            const std::string& target, const std::string& remote,
                            std::map<std::string, std::string> headers = {},
                            const std::string& body = "") {
  Request req;
  req.method = method;
  req.target = target;
  req.remote_ip = remote;
  if (!headers.count("Host")) {
    headers["Host"] = remote == "127.0.0.1" ? "127.0.0.1:8765" : "192.168.1.20:8765";
  }
  for (auto& [k, v] : headers) req.headers.emplace(k, v);
  req.body = body.substr(0, kBodyLimit);
  req.body_too_large = body.size() > kBodyLimit;
  Response res;
  handler(req, res);
  return res;
}

}  // namespace tx::api::testclient

#endif  // TX_API_TEST_CLIENT_H_
