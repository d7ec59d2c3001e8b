// One connection of the HTTP server: reads requests one after another
// (pipelined ones are answered in order), hands each to a worker, writes
// the answers, and carries a streaming answer.
//
// Bounds: a request, head and body together, must arrive whole within
// HttpOptions::header_timeout of its first byte; an idle keep-alive
// connection is closed after idle_timeout; an answer must go out within
// kAnswerDeadline. A delayed answer (Response::delay) waits on a timer of
// the connection, not on a worker. While a handler runs and while an
// answer streams, one read watches the peer: when it leaves, the request's
// stop token fires (the handler's context ends) and the connection closes.
//
// Thread safety: I/O runs on the connection's strand; the write queue and
// the stream's state are shared with sinks and workers under mu_. The
// Sink* functions and Shutdown may be called from any thread.
#ifndef TX_API_HTTP_CONNECTION_H_
#define TX_API_HTTP_CONNECTION_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "api/http.h"
#include "api/http_server.h"

namespace tx::api {

class RequestParser;

// Bytes waiting to be written: the connection's own, a text shared with
// other streams (never changed while it is shared), or bytes that live as
// long as the program (the packed web files).
struct Piece {
  std::string own;
  std::shared_ptr<const std::string> shared;
  std::string_view fixed;

  static Piece Own(std::string bytes) { return Piece{std::move(bytes), nullptr, {}}; }
  static Piece Fixed(std::string_view bytes) { return Piece{{}, nullptr, bytes}; }
  std::string_view view() const {
    if (shared) return *shared;
    if (fixed.data() != nullptr) return fixed;
    return own;
  }
  size_t size() const { return view().size(); }
  // The bytes this piece holds of its own (copied for this connection).
  size_t owned() const { return shared || fixed.data() != nullptr ? 0 : own.size(); }
  // Drops the first n bytes.
  void Skip(size_t n);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl* server, boost::asio::ip::tcp::socket socket, std::string ip,
             int port, bool loopback);
  ~Connection();

  boost::asio::any_io_executor executor() const { return executor_; }
  // Starts reading requests; once, on the strand.
  void Start() { ReadRequest(); }
  // Ends the connection from any thread (the server stops, or the
  // connection's place went to another address).
  void Shutdown();
  // For a connection that never got a place: it gives nothing back.
  void Forget();

  // ---- The sink's side; `gen` names the stream the sink was made for.
  // Queues head, body and tail as one chunk (or writes them at once).
  bool SinkWrite(uint64_t gen, std::string_view head, Piece body, std::string_view tail);
  void SinkEnd(uint64_t gen, bool close);
  void SinkPost(uint64_t gen, std::function<void()> fn);
  void SinkOnEnd(uint64_t gen, std::function<void(StreamEnd)> fn);
  void SinkOnDrained(uint64_t gen, std::function<void()> fn);

 private:
  enum class Phase { kReading, kHandling, kAnswering, kStreaming, kLingering, kClosed };
  // What the watching read does once it is cancelled.
  enum class AfterWatch { kNothing, kResume, kLinger, kAnswer };

  void ReadRequest();
  // The first byte of a request is here.
  void BeginRequest();
  void OnHead(boost::system::error_code ec);
  void ReadBody();
  void OnBody(boost::system::error_code ec);
  void Dispatch(bool close_after);
  // On the strand: a request that waited too long for its lane's worker.
  void OnWaitedTooLong(uint64_t ticket, std::shared_ptr<Response> busy, bool close_after);
  // On a worker: runs the handler and hands the answer back to the strand.
  void Handle(Request req, bool close_after, bool http10);
  // Writes what the socket takes of the answer at once and queues the
  // rest. False when the connection failed, or when the rest would hold
  // more than its bounds allow (kMaxUnsent unless `trusted`, and
  // kMaxUnsentTotal for all connections together).
  bool SendAnswer(std::string head, Piece body, bool trusted);
  // On the strand: the handler's answer is sent or queued.
  void Answered(bool failed);
  // A loopback connection, or one that proved a pairing.
  bool Trusted();
  // True on this connection's strand.
  bool OnStrand() const;
  void StartStream(Response& res, bool head_only);
  // The one read while a handler runs or an answer streams; see the top.
  void Watch();
  void OnWatch(boost::system::error_code ec, size_t n);
  // Ends the watching read (when one is pending) and then does `next`.
  void StopWatch(AfterWatch next);
  void Continue(AfterWatch next);
  // Queues bytes under mu_ and makes sure a write runs.
  void Queue(std::string bytes);
  void Flush();
  // On the strand, with nothing queued or being written: sends the parts
  // straight to the socket as far as it takes them without waiting and
  // queues the rest. Returns false when the socket failed.
  // `parts` are the chunk's size line, head, body, tail and end, the body
  // viewing `body`, which is moved into the queue (not copied) when its
  // part has to wait whole.
  static constexpr size_t kBodyPart = 2;
  bool WriteNow(std::span<const std::string_view, 5> parts, Piece& body);
  void AllWritten();
  void FinishStream(StreamEnd why);
  // After the last answer: ends the sending side, then reads and drops
  // what the peer still sends until it closes too (or kLinger), so unread
  // bytes do not make the kernel reset the connection under the answer.
  void Linger();
  void DropInput();
  void Refuse(int status);
  void Close(StreamEnd why);
  void Deregister();

  HttpServer::Impl* server_;
  boost::beast::tcp_stream stream_;
  const boost::asio::any_io_executor executor_;  // the connection's strand
  const std::string ip_;
  const int port_;
  const bool loopback_;

  // Touched on the strand only.
  boost::beast::flat_buffer buffer_;
  Request req_;
  std::unique_ptr<RequestParser> parser_;
  Phase phase_ = Phase::kReading;
  std::vector<Piece> inflight_;  // being written
  bool watching_ = false;        // the watching read is pending
  bool peer_closed_ = false;     // the peer closed its side before its body came
  AfterWatch after_watch_ = AfterWatch::kNothing;
  boost::asio::steady_timer timer_;             // a lane's wait, or an answer's delay
  std::shared_ptr<std::stop_source> req_stop_;  // the running request's
  std::shared_ptr<Response> delayed_;           // an answer waiting for its delay

  std::mutex mu_;
  std::deque<Piece> queue_;                   // guarded by mu_: waiting to be written
  size_t queued_ = 0;                         // guarded by mu_: bytes in queue_ and inflight_
  bool writing_ = false;                      // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  bool close_after_ = false;                  // guarded by mu_: close once the answer is out
  uint64_t gen_ = 0;                          // guarded by mu_: the current (or last) stream
  bool stream_open_ = false;                  // guarded by mu_
  bool stream_ending_ = false;                // guarded by mu_: End came; its last chunk is queued
  bool chunked_ = true;                       // guarded by mu_
  StreamEnd end_reason_ = StreamEnd::kEnded;  // guarded by mu_
  std::function<void(StreamEnd)> on_end_;     // guarded by mu_
  std::shared_ptr<const std::function<void()>> on_drained_;  // guarded by mu_
  bool registered_ = true;                                   // guarded by mu_
  size_t held_ = 0;  // guarded by mu_: the answer's own bytes counted in the server's unsent
};

}  // namespace tx::api

#endif  // TX_API_HTTP_CONNECTION_H_
