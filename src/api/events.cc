#include "api/events.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/activities.h"
#include "core/netwatch.h"

namespace tx::api {

namespace {

// A frame is its head, the data, and kFrameTail.
constexpr std::string_view kFrameTail = "\n\n";

// Sets *out to the head of a frame of `type`: "event: TYPE\ndata: ".
void FrameHead(std::string_view type, std::string* out) {
  out->assign("event: ").append(type).append("\ndata: ");
}

}  // namespace

std::string EventFrame(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(type.size() + data.size() + 16);
  FrameHead(type, &out);
  out += data;
  out += kFrameTail;
  return out;
}

std::string Snapshot(Server& server) {
  core::Hub& hub = *server.hub;
  std::string out = "{\"activity\":" + json::Write(core::ToJson(hub.ActivityStatus()));
  out += ",\"devices\":" + hub.DevicesJSON();
  out += ",\"network\":" + json::Write(core::ToJson(hub.Network()));
  out += ",\"remote\":" + json::Write(core::ToJson(server.store->Get().remote));
  out += ",\"timer\":" + json::Write(core::ToJson(hub.Timer()));
  out += '}';
  return out;
}

namespace {

// One open stream. Its frames are written on its connection's I/O turn (the
// sink's callbacks and posts), so nothing here needs a lock of its own.
struct OpenStream {
  Server* server;
  std::shared_ptr<StreamSink> sink;
  std::shared_ptr<core::Subscription> sub;
  std::shared_ptr<StreamGuard> guard;
  std::optional<std::stop_callback<std::function<void()>>> on_unpaired;
  std::atomic<bool> drain_posted{false};
  std::optional<std::string> held;  // a frame the sink had no room for yet
  int stalled = 0;                  // keep-alive ticks in a row without room

  // Writes a frame, or holds it until the connection has room. A frame that
  // comes while one is held is dropped, as the bus drops events for a full
  // queue.
  void Send(std::string frame) {
    if (held || !sink->Write(std::move(frame))) {
      if (!held) held = std::move(frame);
    }
  }
  // Writes the held frame and then queued events while there is room.
  void Drain() {
    drain_posted = false;
    if (held) {
      if (!sink->Write(*held)) return;
      held.reset();
    }
    // The event's text is shared by every stream's frame, not copied.
    std::string head;
    while (std::optional<core::Event> e = sub->queue().TryPop()) {
      FrameHead(e->type, &head);
      if (!sink->Write(head, e->text, kFrameTail)) {
        held = EventFrame(e->type, *e->text);
        return;
      }
    }
  }
};

// Sends every stream its keep-alive comment, each on its own period from
// the stream's start, from one thread for all streams.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period)
      : clock_(clock), period_(period), thread_([this](std::stop_token stop) { Loop(stop); }) {}

  void Add(const std::shared_ptr<OpenStream>& s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      due_.emplace(s.get(), Entry{s, clock_.Now() + period_});
    }
    kick_.Notify();
  }
  void Remove(OpenStream* s) {
    std::lock_guard<std::mutex> lock(mu_);
    due_.erase(s);
  }

 private:
  struct Entry {
    std::weak_ptr<OpenStream> stream;
    SteadyTime next;
  };

  void Loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      SteadyTime wake = clock_.Now() + period_;  // a new stream kicks earlier
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [_, e] : due_) wake = std::min(wake, e.next);
      }
      if (clock_.WaitUntil(wake, stop, &kick_) == Wake::kStop) return;
      SteadyTime now = clock_.Now();
      std::vector<std::shared_ptr<OpenStream>> ticks;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [_, e] : due_) {
          if (e.next > now) continue;
          e.next += period_;
          if (auto s = e.stream.lock()) ticks.push_back(std::move(s));
        }
      }
      for (auto& s : ticks) {
        s->sink->Post([s] {
          if (s->sink->Write(": keep-alive\n\n")) {
            s->stalled = 0;
          } else if (++s->stalled >= kStalledTicks) {
            s->sink->Close();  // its peer has read nothing for that long
            return;
          }
          s->server->hub->Watching();
        });
      }
    }
  }

  Clock& clock_;
  const Duration period_;
  Kick kick_;
  std::mutex mu_;
  std::map<OpenStream*, Entry> due_;  // guarded by mu_
  std::jthread thread_;               // last: stopped and joined first
};

void Stream(Server& server, Ticker& ticker, std::shared_ptr<StreamGuard> guard,
            std::shared_ptr<StreamSink> sink) {
  core::Hub& hub = *server.hub;
  auto s = std::make_shared<OpenStream>();
  s->server = &server;
  s->sink = sink;
  s->guard = std::move(guard);
  // Subscribed before the snapshot is read, so nothing that happens while
  // it is built is lost (it may come again after it).
  s->sub = hub.Subscribe();
  ticker.Add(s);
  // A removed token ends the stream after what is already queued.
  s->on_unpaired.emplace(s->guard->stop_token(), [sink] { sink->End(); });
  sink->OnEnd([s, &ticker](StreamEnd) {
    ticker.Remove(s.get());
    s->sub->queue().SetListener(nullptr);
    s->sub->Cancel();
    s->on_unpaired.reset();
    s->guard.reset();
  });

  // The snapshot goes first, then the bus's events, all on the stream's
  // I/O turn. The snapshot only reads the hub's state, so it is built there
  // too, by the threads that build every frame of the stream, not by a
  // handler worker.
  sink->Post([s] {
    std::string first = EventFrame("snapshot", Snapshot(*s->server));
    Pairing::Current pair = s->server->pairing().Now();
    if (!pair.code.empty()) {
      first += EventFrame("pair", json::Write(PairEventData(pair.code, FormatRFC3339(pair.expires),
                                                            pair.name, pair.wrong)));
    }
    s->Send(std::move(first));
    s->sink->OnDrained([s] { s->Drain(); });
    std::weak_ptr<OpenStream> weak = s;
    s->sub->queue().SetListener([weak] {
      std::shared_ptr<OpenStream> o = weak.lock();
      if (o && !o->drain_posted.exchange(true)) o->sink->Post([o] { o->Drain(); });
    });
    s->Drain();
  });
  hub.PollNow();
}

}  // namespace

void InstallEventStream(Server& server, EventStreamOptions options) {
  auto ticker = std::make_shared<Ticker>(server.clock(), options.keep_alive);
  server.handlers.events = [&server, ticker](Request&, Response& res, const Caller& caller) {
    res.status = 200;
    res.SetHeader("Content-Type", "text/event-stream");
    res.SetHeader("Cache-Control", "no-store");
    res.SetHeader("X-Accel-Buffering", "no");
    std::shared_ptr<StreamGuard> guard = server.WatchStream(caller);
    res.stream = [&server, ticker, guard](std::shared_ptr<StreamSink> sink) {
      Stream(server, *ticker, guard, std::move(sink));
    };
  };
}

}  // namespace tx::api
