// The live event stream, GET /api/v1/events: a snapshot of everything the
// app shows, then each event of the hub's bus as it happens, with a
// keep-alive comment between them, as server-sent events.
//
// A stream holds no thread: the bus tells it of each event, and it writes
// the frames on its connection's I/O turn. One ticker thread for all streams
// sends the keep-alives.
//
// Thread safety: each stream's frames are written on its connection's I/O
// turn only, so it is the only reader of its queue; the hub only adds to the
// queue and never waits for it.
#ifndef TX_API_EVENTS_H_
#define TX_API_EVENTS_H_

#include "api/server.h"
#include "base/clock.h"

namespace tx::api {

struct EventStreamOptions {
  Duration keep_alive = 20s;  // between keep-alive comments
};

// Keep-alive ticks in a row that a stream's connection had no room even
// for the comment (its peer reads nothing) before the stream is ended.
inline constexpr int kStalledTicks = 3;

// Fills the server's `events` slot. `server` must outlive every stream.
void InstallEventStream(Server& server, EventStreamOptions options = {});

// One server-sent event frame: "event: TYPE\ndata: DATA\n\n".
std::string EventFrame(std::string_view type, std::string_view data);

// The snapshot every stream starts with, as compact JSON text.
std::string Snapshot(Server& server);

}  // namespace tx::api

#endif  // TX_API_EVENTS_H_
