// The hub's own HTTP request and response types, its router, and the
// server that serves them (Boost.Beast over Boost.Asio).
//
// Handlers see only Request and Response. The router works on the raw
// request target, so an escaped "/" (%2F) inside a path segment stays inside
// that segment; wildcard captures are handed out decoded.
//
// The server is event driven: a few I/O threads accept, read and write for
// every connection; handlers run on a bounded pool of worker threads (they
// may block, a device command for seconds), in lanes so that requests that
// wait on outside services and the network's requests never take the
// workers of the hub's own screen; a streaming answer holds no thread at
// all, its producer writes to a StreamSink from wherever its data comes
// from; an answer that must wait (Response::delay) waits on a timer.
//
// The parts: the router and the request and response types here
// (http.cc), the server (http_server.h), one connection
// (http_connection.h), the stream's sink (stream_sink.h) and the worker
// pool (worker_pool.h).
//
// Thread safety: a Router is filled before serving and only read while it
// serves, from any number of worker threads at once. Request and Response
// belong to the one worker that runs the handler. A StreamSink may be used
// from any thread. HttpServer's Stop may be called from any thread.
#ifndef TX_API_HTTP_H_
#define TX_API_HTTP_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tx::api {

// Orders header names ignoring ASCII case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

// The largest request body the hub reads.
inline constexpr size_t kBodyLimit = 65536;

struct Request {
  std::string method;     // as received: "GET", "HEAD", "POST", ...
  std::string target;     // the raw request target: path and query, escapes kept
  std::string remote_ip;  // the peer's address without port ("127.0.0.1", "::1")
  int remote_port = 0;
  Headers headers;
  std::string body;                           // at most kBodyLimit bytes
  bool body_too_large = false;                // the body went past kBodyLimit; `body` is cut
  std::string body_error;                     // a read failure of the body ("" when none)
  std::map<std::string, std::string> params;  // wildcard captures, decoded
  std::stop_token stop;  // requested when the client leaves or the server stops

  // The first value of a header, "" when absent.
  std::string Header(std::string_view name) const;
  // The raw path part of the target (before "?").
  std::string_view RawPath() const;
  // The path with its escapes decoded.
  std::string Path() const;
  // The decoded wildcard capture `name`, "" when absent.
  std::string Param(const std::string& name) const;
  // The first decoded value of the query parameter `name`, "" when absent.
  std::string Query(std::string_view name) const;
};

// Why a streaming answer ended.
enum class StreamEnd {
  kEnded,    // its producer called End or Close
  kGone,     // the peer closed the connection or it failed
  kStopped,  // the server stops
};

// The connection side of a streaming answer. Each Write is queued and goes
// out as soon as the connection takes it, never waiting for more; nothing
// blocks. Callbacks run on the server's I/O threads, one at a time per
// stream and never under the sink's own lock, so they may call the sink.
class StreamSink {
 public:
  // Bytes a stream may have waiting for its peer before Write refuses more.
  static constexpr size_t kBacklog = 64 * 1024;

  virtual ~StreamSink() = default;
  // Queues the bytes. Returns false, dropping them, once the stream ended
  // or while kBacklog bytes wait for a slow peer.
  virtual bool Write(std::string bytes) = 0;
  // Queues head, *body and tail as one piece, in that order, as Write does.
  // *body is not copied: the sink keeps a reference until it is written, so
  // one text can go to many streams. It must not change after the call.
  virtual bool Write(std::string_view head, std::shared_ptr<const std::string> body,
                     std::string_view tail) = 0;
  // Ends the answer after what is queued; the connection then serves the
  // next request.
  virtual void End() = 0;
  // Ends the answer at once, dropping what waits, and closes the connection.
  virtual void Close() = 0;
  // Runs fn on the stream's I/O turn (in order with its callbacks).
  virtual void Post(std::function<void()> fn) = 0;
  // fn runs once, when the stream ends for any reason (at once when it
  // already has). Set it before anything else can end the stream.
  virtual void OnEnd(std::function<void(StreamEnd)> fn) = 0;
  // fn runs each time everything queued has gone out after a Write had to
  // wait for the peer; a Write that the connection took at once is not
  // followed by a call.
  virtual void OnDrained(std::function<void()> fn) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the answer is streamed: headers go out first, then this runs
  // once on a worker with the stream's sink, sets the sink's callbacks and
  // returns; the producer keeps the sink and writes the body piece by piece.
  // Its content type comes from the "Content-Type" header.
  std::function<void(std::shared_ptr<StreamSink>)> stream;
  // When above zero, the answer goes out this long after the handler
  // returned, from a timer of the server: no worker waits meanwhile.
  Duration delay{};
  // When set (not null), the body instead of `body`: bytes that live as
  // long as the program (the packed web files), sent without a copy.
  std::string_view fixed_body;
  // Set by the handler to the id of the valid pairing the request
  // presented: its connection is proven and keeps its place, and its
  // address is remembered (http_server.h).
  std::string proof;
  // Set by the handler to the id of a pairing it removed: what that
  // pairing proved is forgotten, its connections and its addresses alike.
  std::string revoked;

  // Replaces every value of the header with one value.
  void SetHeader(const std::string& name, std::string value);
  // The first value of a header, "" when absent.
  std::string Header(std::string_view name) const;
};

// The plain-text "404 page not found" answer.
void WriteNotFound(Response& res);

using HttpHandler = std::function<void(Request&, Response&)>;

// Decodes %XX escapes (and nothing else: "+" stays "+"). Bad escapes are
// kept as they are.
std::string PathUnescape(std::string_view s);
// Decodes a query component: %XX escapes and "+" as a space.
std::string QueryUnescape(std::string_view s);

// Picks a handler by method and path. Patterns are paths whose segments are
// literals, "{name}" (one whole segment) or, as the last segment only,
// "{name...}" (the rest of the path, possibly empty). At the first segment
// where two matching patterns differ, a literal beats "{name}", which beats
// "{name...}". A GET route also answers HEAD.
class Router {
 public:
  void Handle(std::string method, std::string pattern, HttpHandler handler);

  // Runs the chosen route's handler, or answers the router's plain-text
  // 404, or 405 with "Allow" listing the methods known for that path.
  void Serve(Request& req, Response& res) const;

  // What Serve would do, without running anything: the index of the chosen
  // route (in Handle order) or -1, the captures, and for -1 the "Allow"
  // value ("" means 404).
  struct Match {
    int route = -1;
    std::map<std::string, std::string> params;
    std::string allow;
  };
  Match Find(std::string_view method, std::string_view raw_path) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kOne, kRest } kind;
    std::string text;  // the literal, or the capture's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    HttpHandler handler;
  };
  // Matches the decoded path segments; fills captures on success.
  static bool Matches(const Route& r, const std::vector<std::string>& path,
                      std::map<std::string, std::string>* params);
  // True when a is more specific than b.
  static bool MoreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// Timings of the HTTP server, and the requests it keeps apart.
struct HttpOptions {
  // A request, head and body together, must arrive whole this long after
  // its first byte.
  Duration header_timeout = 10s;
  Duration idle_timeout = 10s;  // an idle keep-alive connection is closed then
  // Picks out the requests that wait on services outside the home: for
  // those it returns the answer to give when none of their own few workers
  // frees within `outside_wait`; nothing for every other request. Unset:
  // no request is kept apart.
  std::function<std::optional<Response>(const Request&)> outside = nullptr;
  Duration outside_wait = 2s;
};

// Serves one Handler on one listening socket.
//
// Limits, each against a host on the network that sends too much or too
// slowly: a request head of at most 64 KiB and 100 header lines (else 431
// and close); bodies past kBodyLimit are cut and marked; one deadline for
// a whole request; at most 512 open connections, the last 32 kept for
// loopback; per IPv4 address, IPv6 /64 or link, 64 connections that proved
// no pairing, 8 of them in the middle of a request; a share kept for
// connections that proved one (Response::proof), which are never
// displaced; a newcomer displacing the newest unproven connection of the
// holder of the most, or else the oldest one still waiting for its request
// once it has settled, of a group holding more than the newcomer's; an
// answer's unsent bytes bounded per connection and in all (http_server.h).
class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port"; an empty host (":8765") means every
  // interface. Port 0 picks a free port. Returns an error when the address
  // is bad or cannot be bound (a busy port).
  Status Listen(const std::string& address);
  // The bound port, after Listen succeeded.
  int port() const { return port_; }

  // Serves until Stop, running I/O on this thread and one more; returns an
  // error when the listener failed.
  Status Serve();
  // True once Serve accepts connections.
  bool Running() const;

  // Stops accepting, closes every connection, ends open streams and asks
  // running handlers to end (Request::stop), then waits for the handlers and
  // the server's threads. Serve returns.
  void Stop();

  // The server's state, shared with its connections (http.cc).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Splits "host:port" ("[::1]:80", ":80"). Returns false when there is no
// port part.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

}  // namespace tx::api

#endif  // TX_API_HTTP_H_
