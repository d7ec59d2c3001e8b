#include "api/events.h"

#include <memory>
#include <stop_token>
#include <thread>

#include "core/activities.h"
#include "core/netwatch.h"

namespace tx::api {

std::string EventFrame(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(type.size() + data.size() + 16);
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

OrderedJson Snapshot(Server& server) {
  core::Hub& hub = *server.hub;
  OrderedJson devices = OrderedJson::array();
  for (const core::Device& d : hub.Devices()) devices.push_back(core::ToJson(d));
  OrderedJson snap;
  snap["activity"] = core::ToJson(hub.ActivityStatus());
  snap["devices"] = std::move(devices);
  snap["network"] = core::ToJson(hub.Network());
  snap["remote"] = core::ToJson(server.store->Get().remote);
  snap["timer"] = core::ToJson(hub.Timer());
  return snap;
}

namespace {

void Stream(Server& server, const EventStreamOptions& options, std::stop_token request_stop,
            std::shared_ptr<StreamGuard> guard, StreamWriter& w) {
  core::Hub& hub = *server.hub;
  Clock& clock = server.clock();
  // Subscribed before the snapshot is read, so nothing that happens while
  // it is built is lost (it may come again after it).
  std::shared_ptr<core::Subscription> sub = hub.Subscribe();

  std::stop_source end;
  std::stop_callback on_shutdown(request_stop, [&end] { end.request_stop(); });
  std::stop_callback on_unpaired(guard->stop_token(), [&end] { end.request_stop(); });
  // Notices a client that went away while the stream is quiet.
  std::jthread watcher([&w, &end](std::stop_token stop) {
    if (w.WaitGone(stop)) end.request_stop();
  });

  bool ok = w.Write(EventFrame("snapshot", json::Write(Snapshot(server))));
  Pairing::Current pair = server.pairing().Now();
  if (ok && !pair.code.empty()) {
    OrderedJson data{
        {"code", pair.code}, {"expires", FormatRFC3339(pair.expires)}, {"name", pair.name}};
    ok = w.Write(EventFrame("pair", json::Write(data)));
  }
  hub.PollNow();

  SteadyTime tick = clock.Now() + options.keep_alive;
  while (ok && !end.stop_requested()) {
    std::optional<core::Event> e = sub->queue().PopUntil(tick, end.get_token());
    if (e) {
      ok = w.Write(EventFrame(e->type, *e->text));
      continue;
    }
    if (end.stop_requested()) break;
    if (clock.Now() >= tick) {
      ok = w.Write(": keep-alive\n\n");
      hub.Watching();
      tick += options.keep_alive;
    }
  }
  watcher.request_stop();
  watcher.join();
  sub->Cancel();
}

}  // namespace

void InstallEventStream(Server& server, EventStreamOptions options) {
  server.handlers.events = [&server, options](Request& req, Response& res, const Caller& caller) {
    res.status = 200;
    res.SetHeader("Content-Type", "text/event-stream");
    res.SetHeader("Cache-Control", "no-store");
    res.SetHeader("X-Accel-Buffering", "no");
    std::shared_ptr<StreamGuard> guard = server.WatchStream(caller);
    std::stop_token stop = req.stop;
    res.stream = [&server, options, stop, guard](StreamWriter& w) {
      Stream(server, options, stop, guard, w);
    };
  };
}

}  // namespace tx::api
