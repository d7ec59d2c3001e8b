/*
 * Forwards each call of a stream's sink to its connection, tagged with the stream's generation so
 * the connection can tell which answer it belongs to. Every call first locks the weak pointer, and
 * does nothing when the connection is gone.
 */
#include "api/stream_sink.h"

#include "api/http_connection.h"

namespace tx::api {

bool ConnectionSink::Write(std::string bytes) {
  std::shared_ptr<Connection> c = conn_.lock();
  // The string is moved into the piece, so no copy of the bytes is made here.
  return c && c->SinkWrite(gen_, {}, Piece::Own(std::move(bytes)), {});
}

bool ConnectionSink::Write(std::string_view head, std::shared_ptr<const std::string> body,
                           std::string_view tail) {
  std::shared_ptr<Connection> c = conn_.lock();
  return c && c->SinkWrite(gen_, head, Piece{{}, std::move(body), {}}, tail);
}

void ConnectionSink::End() {
  if (std::shared_ptr<Connection> c = conn_.lock()) c->SinkEnd(gen_, false);
}

void ConnectionSink::Close() {
  if (std::shared_ptr<Connection> c = conn_.lock()) c->SinkEnd(gen_, true);
}

void ConnectionSink::Post(std::function<void()> fn) {
  if (std::shared_ptr<Connection> c = conn_.lock()) c->SinkPost(gen_, std::move(fn));
}

void ConnectionSink::OnEnd(std::function<void(StreamEnd)> fn) {
  if (std::shared_ptr<Connection> c = conn_.lock()) {
    c->SinkOnEnd(gen_, std::move(fn));
  } else {
    // With no connection left, the function still runs once, so its cleanup is not lost.
    fn(StreamEnd::kGone);
  }
}

void ConnectionSink::OnDrained(std::function<void()> fn) {
  if (std::shared_ptr<Connection> c = conn_.lock()) c->SinkOnDrained(gen_, std::move(fn));
}

}  // namespace tx::api
