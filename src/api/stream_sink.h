// The StreamSink that a streaming handler keeps: a handle on the
// connection that carries the answer, for the one stream it was made for.
// Once the connection has gone, or has moved on to another answer, the
// handle's calls do nothing (Write returns false; OnEnd's function runs at
// once).
//
// Thread safety: as StreamSink (any thread).
#ifndef TX_API_STREAM_SINK_H_
#define TX_API_STREAM_SINK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"

namespace tx::api {

class Connection;

class ConnectionSink : public StreamSink {
 public:
  // The sink of stream `gen` of `conn`.
  ConnectionSink(std::weak_ptr<Connection> conn, uint64_t gen)
      : conn_(std::move(conn)), gen_(gen) {}

  bool Write(std::string bytes) override;
  bool Write(std::string_view head, std::shared_ptr<const std::string> body,
             std::string_view tail) override;
  void End() override;
  void Close() override;
  void Post(std::function<void()> fn) override;
  void OnEnd(std::function<void(StreamEnd)> fn) override;
  void OnDrained(std::function<void()> fn) override;

 private:
  std::weak_ptr<Connection> conn_;
  uint64_t gen_;
};

}  // namespace tx::api

#endif  // TX_API_STREAM_SINK_H_
