// The one HTTP(S) client of the process, on libcurl: every outgoing HTTP
// request (devices on the LAN, web services, the update site) goes through
// HttpClient::Do.
//
// A request is bounded three ways: by the client's whole-request time-out
// (connection, redirects, head and body), by its Context (cancelling it or
// passing its deadline stops the transfer at once), and by the body cap,
// which counts decoded bytes (gzip and deflate are the codings offered, where the library decodes them).
// Only http and https are spoken; no proxy is used unless a client asks for
// the environment's; redirects are followed only when asked; certificates
// are verified unless a client turns that off (devices with self-signed
// certificates). Trust comes from libcurl's store, or from the files named by
// "SSL_CERT_FILE" and the folders (":"-separated) named by "SSL_CERT_DIR"
// when those are set. Error texts name the address and what went wrong; they
// never carry the password, a header value or a body.
//
// Thread safety: an HttpClient is immutable after construction; Do may be
// called from any number of threads at once. SetHostResolver may be called
// at any time, normally once at start-up.
#ifndef TX_NETUTIL_HTTP_CLIENT_H_
#define TX_NETUTIL_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netutil/httphead.h"

namespace tx::netutil {

// What happens to an answer body longer than the cap.
enum class OverCap {
  kCut,   // the first max_body bytes are kept and the request succeeds
  kFail,  // the request fails with an error that Is(ErrHttpBody())
};

// How one client behaves; fixed for the client's life.
struct HttpOptions {
  Duration timeout = std::chrono::seconds(10);  // whole request, redirects included
  size_t max_body = 4 << 20;                    // bytes of an answer body kept in memory
  OverCap over_cap = OverCap::kCut;
  bool follow_redirects = false;  // at most 10 hops
  bool https_only = false;        // for the request and every redirect
  bool verify_tls = true;         // certificate chain and host name
  bool proxy_from_env = false;    // use the "http_proxy"-style variables
  std::string user_agent{};       // sent when not empty
};

// One request.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};  // may not carry a user name or password
  // Extra headers in order, {"Content-Type", "application/json"}. No
  // Content-Type is sent unless given here.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sent for every method but GET and HEAD (an empty body as
  // "Content-Length: 0").
  std::string body{};
  // HTTP basic authentication when `user` is not empty.
  std::string user{};
  std::string password{};
  // When not empty, the body of a 2xx answer is written to this file
  // (created or emptied, mode 0644) instead of HttpResponse::body, and may
  // hold at most `file_limit` bytes. The file is removed when the request
  // fails in any way, a body over the limit included. Other answers' bodies
  // are read into HttpResponse::body as usual.
  std::string to_file{};
  size_t file_limit = 0;
  // When not 0, the cap of this answer's body in place of the client's
  // max_body; a longer body fails the request (as OverCap::kFail).
  size_t max_body = 0;
  // When not empty, the IP address the URL's host name is reached at (it is
  // then not looked up): where a check found the device. Ignored for a URL
  // whose host is an IP address.
  std::string address{};
};

// The answer to one request (the last one, after redirects).
struct HttpResponse {
  HttpHead head;         // code, status line ("404 Not Found") and headers
  std::string body;      // empty when the body went to the file
  bool cut = false;      // the body reached max_body and the rest was not read
  size_t file_size = 0;  // bytes written to `to_file`
  // The IP address the answer came from (a name's, as it was reached).
  std::string peer;
};

// "http://host:port", the base of the URLs of a device's HTTP service:
// a host with a ':' (an IPv6 address) goes in brackets; neither part is
// checked or escaped.
std::string BaseURL(std::string_view host, int port);

// Wrapped by the errors of requests whose answer head arrived but whose body
// could not be read whole: the connection broke or timed out, the context
// ended, the body passed the cap (OverCap::kFail or a file), or the file
// could not be written.
const Error& ErrHttpBody();

// Wrapped by the error of a request whose body went past its `file_limit`
// on the way to `to_file`; it wraps ErrHttpBody in turn.
const Error& ErrHttpFileLimit();

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  // Sends `request` and reads its answer, whatever its status. Fails with
  // "<url>: <why>" when the address is unusable, the request cannot be made
  // or the answer is not read whole (see ErrHttpBody), or with the
  // context's error (wrapped the same way) when `ctx` ends first.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

  // Do of a plain GET of `url`.
  Result<HttpResponse> Get(const Context& ctx, std::string url) const;

  const HttpOptions& options() const { return options_; }

 private:
  HttpOptions options_;
};

// Resolves a host name to IP address texts, for systems where the
// platform's resolver cannot (no resolver configuration). An error fails
// the request that asked.
using HostResolver =
    std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)>;

// Makes every later request ask `resolver` for the address of its host
// name (IP addresses and "localhost" are not asked about); an empty one
// hands resolution back to the platform. A redirect to another host is
// resolved by the platform.
void SetHostResolver(HostResolver resolver);

// The IP addresses a request to `host` (a name, or an IP address, IPv6 in
// brackets or not) is sent to: the installed resolver's answer for a name
// when one is installed, else LookupHost's (conn.h); within `ctx`.
Result<std::vector<std::string>> LookupRequestHost(const Context& ctx, std::string_view host);

}  // namespace tx::netutil

#endif  // TX_NETUTIL_HTTP_CLIENT_H_
