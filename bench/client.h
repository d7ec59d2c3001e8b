// The benchmark's own network clients: a blocking HTTP/1.1 client that
// keeps its connection alive, a reader of server-sent event streams that
// stamps each event as it arrives, and a raw TCP connection for the eISCP
// floor measurement. Requests come from 127.0.0.1 with "Host: localhost"
// and no Origin, so the hub takes them as the owner's.
//
// Thread safety: an HttpConn or a RawConn is used by one thread at a time.
// An EventStreams set runs one reader thread of its own; its methods may be
// called from any thread.
#ifndef TX_BENCH_CLIENT_H_
#define TX_BENCH_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tx::bench {

using Mono = std::chrono::steady_clock;

// A TCP connection to addr:port with Nagle's delay off; the socket is
// blocking. `timeout` bounds each later send and receive.
Result<int> Dial(const std::string& addr, int port, std::chrono::milliseconds timeout);

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

class HttpConn {
 public:
  HttpConn(std::string addr, int port) : addr_(std::move(addr)), port_(port) {}
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Sends one request (connecting first when needed) and reads its whole
  // answer. A connection the server closed is opened again once.
  Result<HttpAnswer> Do(const std::string& method, const std::string& path,
                        const std::string& body = "");

  // The two halves of Do, for callers that stamp the moment of sending.
  Status Send(const std::string& method, const std::string& path, const std::string& body = "");
  Result<HttpAnswer> Read();

  void Close();

 private:
  Status Connect();
  Status Fill();  // reads more bytes into buf_

  std::string addr_;
  int port_;
  int fd_ = -1;
  bool close_after_ = false;
  std::string buf_;
};

// The request bytes the clients send.
std::string RequestText(const std::string& method, const std::string& path,
                        const std::string& body);

// One connection to a receiver (or any TCP peer) that writes bytes and
// throws away whatever comes back.
class RawConn {
 public:
  ~RawConn();
  Status Open(const std::string& addr, int port);
  Status Write(const std::string& bytes);
  void Drain();  // reads what has arrived without waiting

 private:
  int fd_ = -1;
};

struct StreamEvent {
  Mono::time_point at;       // when its last byte was read
  Mono::time_point arrived;  // when the kernel took its last byte in (its receive time stamp)
  std::string type;
  // Shared, so that handing events out under the reader's lock copies no
  // text: the reader's time stamps must not wait for the measuring thread.
  std::shared_ptr<const std::string> data;
};

// K open event streams, all read by one thread through epoll.
class EventStreams {
 public:
  EventStreams() = default;
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Opens k streams on `path` and waits (up to `limit`) until each has
  // answered 200 with its first event. Fails with the first refusal, such
  // as "404 {...}".
  Status Open(const std::string& addr, int port, const std::string& path, int k,
              std::chrono::milliseconds limit);
  void Close();

  int size() const { return static_cast<int>(streams_.size()); }
  // A copy of stream i's events from index `from` on.
  std::vector<StreamEvent> Events(int i, size_t from = 0) const;
  size_t Count(int i) const;
  // A count that grows with every event read on any stream.
  uint64_t Generation() const;
  // Waits until the count passes `seen` or `until` passes; returns it.
  uint64_t WaitNew(uint64_t seen, Mono::time_point until) const;
  // Streams that the server ended or broke.
  int Ended() const;

 private:
  struct Stream {
    int fd = -1;
    bool headers_done = false;
    bool chunked = false;
    bool ended = false;
    int status = 0;
    std::string raw;      // bytes not yet taken apart
    std::string body;     // de-chunked body not yet split into events
    std::string refusal;  // the answer of a stream that was not opened
    std::vector<StreamEvent> events;
  };
  void ReadLoop(std::stop_token stop);
  void Take(Stream& s, Mono::time_point at, Mono::time_point arrived);  // under mu_

  int epoll_fd_ = -1;
  // The kernel stamps received data on the real-time clock: this much ahead
  // of the monotonic one.
  std::chrono::nanoseconds real_ahead_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<Stream>> streams_;
  uint64_t generation_ = 0;
  std::jthread reader_;
};

}  // namespace tx::bench

#endif  // TX_BENCH_CLIENT_H_
