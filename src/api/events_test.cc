// The event stream over a real socket: headers, the snapshot, bus events,
// keep-alives on a fake clock, and the end of a stream whose client left.
#include "api/events.h"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/http.h"
#include "api/test_client.h"
#include "core/events.h"
#include "testing/eventually.h"
#include "testing/fakedriver/fake_driver.h"

namespace tx::api {
namespace {

using testclient::Dial;
using testclient::SendAll;
using tx::testing::Eventually;

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetRegistryForTest();
    driver_ = std::make_shared<testing::FakeDriver>(
        testing::FakeScript{.kind = "fake",
                            .caps = Json{{"volume", {{"level", 10.0}}}},
                            .on_command = [](testing::FakeInstance& inst, const std::string& id,
                                             const core::Command& c) -> Status {
                              inst.hub().SetCap(id, "volume", Json{{"level", c.value}});
                              return {};
                            }});
    core::Register(driver_);
    dir_ = std::filesystem::temp_directory_path() /
           ("tx-events-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    store_ = std::move(core::Store::Open(dir_.string()).value());
    core::HubOptions o;
    o.clock = &clock_;
    o.watch_network = false;
    hub_ = core::Hub::New(store_.get(), o);
    server_ = std::make_unique<Server>(ServerOptions{.clock = &clock_});
    server_->hub = hub_.get();
    server_->store = store_.get();
    InstallEventStream(*server_);
    http_ = std::make_unique<HttpServer>(server_->Handler());
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)http_->Serve(); });
    ASSERT_TRUE(Eventually([&] { return http_->Running(); }));
  }
  void TearDown() override {
    http_->Stop();
    serving_.join();
    server_.reset();
    hub_.reset();
    core::ResetRegistryForTest();
    std::filesystem::remove_all(dir_);
  }

  // Opens a stream as the owner; returns the socket, whose reads give up
  // after 20 s.
  int Open() {
    int fd = Dial(http_->port());
    timeval deadline{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
    SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return fd;
  }

  // Opens a stream on a socket with a small receive buffer, whose reads
  // give up after 20 s; returns the socket, or -1.
  int OpenSmall() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval deadline{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(http_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return -1;
    }
    SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return fd;
  }

  // Opens a stream that reads nothing (OpenSmall) and one that has read its
  // snapshot, and waits until the hub counts both; returns {slow, reader}.
  std::pair<int, int> OpenSlowAndReader() {
    int slow = OpenSmall();
    int reader = Open();
    ReadUntil(reader, "event: snapshot");
    EXPECT_TRUE(Eventually([&] { return hub_->SubscriberCount() == 2; }));
    return {slow, reader};
  }

  // Reads from the stream until `needle` arrives (or the stream ends).
  std::string ReadUntil(int fd, const std::string& needle) {
    std::string& got = buffers_[fd];
    while (got.find(needle) == std::string::npos && ReadMore(fd)) {
    }
    return got;
  }
  // Reads until the whole frame holding `needle` has arrived.
  std::string ReadFrameWith(int fd, const std::string& needle) {
    std::string& got = buffers_[fd];
    auto whole = [&] {
      size_t at = got.find(needle);
      return at != std::string::npos && got.find("\n\n", at) != std::string::npos;
    };
    while (!whole() && ReadMore(fd)) {
    }
    return got;
  }
  // Adds what the socket has to the stream's buffer; false when it ended.
  bool ReadMore(int fd) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    buffers_[fd].append(buf, static_cast<size_t>(n));
    return true;
  }

  FakeClock clock_;
  std::shared_ptr<testing::FakeDriver> driver_;
  std::filesystem::path dir_;
  std::unique_ptr<core::Store> store_;
  std::unique_ptr<core::Hub> hub_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  std::jthread serving_;
  std::map<int, std::string> buffers_;
};

// The chunks of a chunked body, in order, up to the first that is not whole
// (a stream that was cut off); *cut tells whether the body ended in one.
std::vector<std::string> Chunks(std::string_view body, bool* cut) {
  std::vector<std::string> out;
  *cut = false;
  while (!body.empty()) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t size = 0;
    std::from_chars_result hex = std::from_chars(body.data(), body.data() + eol, size, 16);
    if (hex.ptr != body.data() + eol || hex.ec != std::errc() || size == 0) break;
    if (body.size() < eol + 2 + size + 2 || body.substr(eol + 2 + size, 2) != "\r\n") break;
    out.emplace_back(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
  *cut = !body.empty();
  return out;
}

TEST_F(EventStreamTest, SnapshotThenEventsThenKeepAlive) {
  ASSERT_TRUE(hub_->AddDevice({"", "fake", "10.0.0.5", 0, "Amp", {}}));
  int fd = Open();
  std::string got = ReadUntil(fd, "\n\n");
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(got.find("X-Accel-Buffering: no"), std::string::npos);
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The first frame is the snapshot, its keys in order.
  size_t first = got.find("event: ", body);
  ASSERT_NE(first, std::string::npos);
  EXPECT_TRUE(got.substr(first).starts_with("event: snapshot\ndata: {\"activity\":"));
  size_t data = got.find("data: ", first) + 6;
  auto snap = json::ParseOrdered(got.substr(data, got.find('\n', data) - data));
  ASSERT_TRUE(snap);
  std::vector<std::string> keys;
  for (auto it = snap->begin(); it != snap->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"activity", "devices", "network", "remote", "timer"}));
  EXPECT_EQ((*snap)["devices"][0]["name"], "Amp");

  ASSERT_TRUE(Eventually([&] { return hub_->SubscriberCount() == 1; }));
  ASSERT_TRUE(hub_->Command("fake-10-0-0-5", {"volume", "set", Json(40.0)}));
  got = ReadUntil(fd, "\"level\":40");
  EXPECT_NE(got.find("event: device\ndata: {\"id\":\"fake-10-0-0-5\""), std::string::npos);

  clock_.Advance(20s);
  got = ReadUntil(fd, ": keep-alive\n\n");
  EXPECT_NE(got.find(": keep-alive\n\n"), std::string::npos);
  close(fd);
}

TEST_F(EventStreamTest, ClosedClientDropsItsSubscription) {
  int fd = Open();
  ReadUntil(fd, "event: snapshot");
  ASSERT_TRUE(Eventually([&] { return hub_->SubscriberCount() == 1; }));
  close(fd);
  // Noticed without any write to the stream (no event, no keep-alive).
  EXPECT_TRUE(Eventually([&] { return hub_->SubscriberCount() == 0; }));
}

TEST_F(EventStreamTest, PairingCodeFollowsSnapshot) {
  int fd = Dial(http_->port());
  SendAll(
      fd,
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: 192.168.1.9\r\nContent-Type: "
      "application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n{\"name\":\"Phone\"}");
  ReadUntil(fd, "}");
  close(fd);
  int stream = Open();
  std::string got = ReadUntil(stream, "event: pair\ndata: ");
  size_t snap = got.find("event: snapshot");
  size_t pair = got.find("event: pair");
  ASSERT_NE(pair, std::string::npos);
  EXPECT_LT(snap, pair);
  got = ReadUntil(stream, "\"name\":\"Phone\",\"wrongTries\":0}");
  EXPECT_NE(got.find("\"name\":\"Phone\",\"wrongTries\":0}"), std::string::npos);
  close(stream);
}

// How often `needle` occurs in `text`.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The head of a "device" event frame of `id`.
std::string DeviceFrame(const std::string& id) {
  return "event: device\ndata: {\"id\":\"" + id + "\"";
}

// Past its pace within a second, a device's changes wait; the latest of
// them goes out once the second allows. Other devices and other events go
// on meanwhile.
TEST_F(EventStreamTest, FloodingDeviceIsCoalescedToItsLatestState) {
  ASSERT_TRUE(hub_->AddDevice({"", "fake", "10.0.0.5", 0, "Flood", {}}));
  ASSERT_TRUE(hub_->AddDevice({"", "fake", "10.0.0.6", 0, "Quiet", {}}));
  int fd = Open();
  ReadUntil(fd, "event: snapshot");
  clock_.Advance(1s);  // the records' first publication is a second old
  // 200 changes of one device and 10 of another, all within one second of
  // the fake clock; a marker after every 20 keeps the bus's queue from
  // filling.
  int quiet = 0;
  for (int i = 0; i < 200; ++i) {
    hub_->SetCap("fake-10-0-0-5", "volume", Json{{"level", i}});
    if (i % 20 == 19) {
      hub_->SetCap("fake-10-0-0-6", "volume", Json{{"level", quiet++}});
      hub_->Emit("marker", OrderedJson{{"at", i}});
      ReadUntil(fd, fmt::format("{{\"at\":{}}}", i));
    }
  }
  std::string got = ReadUntil(fd, "{\"at\":199}");
  EXPECT_EQ(Count(got, DeviceFrame("fake-10-0-0-5")), core::kDeviceEventsPerSecond);
  EXPECT_EQ(Count(got, DeviceFrame("fake-10-0-0-6")), 10u);
  EXPECT_EQ(got.find("\"level\":199"), std::string::npos);
  // The second passes: the latest state comes, and only it.
  clock_.Advance(1s);
  got = ReadUntil(fd, "\"level\":199");
  EXPECT_NE(got.find("\"level\":199"), std::string::npos);
  EXPECT_EQ(Count(got, DeviceFrame("fake-10-0-0-5")), core::kDeviceEventsPerSecond + 1);
  close(fd);
}

// Two devices flood; one is then removed, the other drops its connection.
// On every stream nothing of the removed device follows its "removed", and
// the other's last state (offline) arrives once the second is over.
TEST_F(EventStreamTest, FloodsEndWithTheirLastStateOnEveryStream) {
  // The removed device's ID sorts last, so a change of it held past its
  // removal would come after the other's last state.
  const std::string removed = "fake-10-0-0-6", dropped = "fake-10-0-0-5";
  ASSERT_TRUE(hub_->AddDevice({"", "fake", "10.0.0.6", 0, "Removed", {}}));
  ASSERT_TRUE(hub_->AddDevice({"", "fake", "10.0.0.5", 0, "Dropped", {}}));
  std::vector<int> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(Open());
    ReadUntil(streams.back(), "event: snapshot");
  }
  // Past the pace within one second of the fake clock; a marker after
  // every 10 keeps the bus's queues from filling.
  constexpr int kChanges = 60;
  for (int i = 1; i <= kChanges; ++i) {
    hub_->SetCap(removed, "volume", Json{{"level", i}});
    hub_->SetCap(dropped, "volume", Json{{"level", i}});
    if (i % 10 == 0) {
      hub_->Emit("marker", OrderedJson{{"at", i}});
      for (int fd : streams) ReadUntil(fd, fmt::format("{{\"at\":{}}}", i));
    }
  }
  ASSERT_TRUE(hub_->RemoveDevice(removed));
  hub_->SetOnline(dropped, false, "Not answering. Is it powered, and on this Wi-Fi?");
  clock_.Advance(1s);
  const std::string last = DeviceFrame(dropped);
  for (int fd : streams) ReadFrameWith(fd, "\"online\":false");
  // Whatever the hub still held is out by now: a marker goes after it.
  hub_->Emit("marker", OrderedJson{{"at", "end"}});
  for (int fd : streams) {
    std::string got = ReadUntil(fd, "{\"at\":\"end\"}");
    ASSERT_NE(got.find("{\"at\":\"end\"}"), std::string::npos) << got;
    size_t gone = got.find("event: removed\ndata: {\"id\":\"" + removed + "\"}");
    ASSERT_NE(gone, std::string::npos) << got;
    EXPECT_EQ(got.find(DeviceFrame(removed), gone), std::string::npos) << got.substr(gone);
    size_t at = got.rfind(last);
    ASSERT_NE(at, std::string::npos);
    std::string frame = got.substr(at, got.find("\n\n", at) - at);
    EXPECT_NE(frame.find("\"online\":false"), std::string::npos) << frame;
    EXPECT_NE(frame.find(fmt::format("\"level\":{}", kChanges)), std::string::npos) << frame;
    close(fd);
  }
}

TEST_F(EventStreamTest, ManyStreamsDoNotHoldUpRequests) {
  std::vector<int> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(Open());
    ReadUntil(streams.back(), "event: snapshot");
  }
  EXPECT_TRUE(Eventually([&] { return hub_->SubscriberCount() == 20; }));
  testclient::Answer a = testclient::Call(http_->port(), "GET", "/api/v1/info");
  EXPECT_EQ(a.status, 200);
  for (int fd : streams) close(fd);
  EXPECT_TRUE(Eventually([&] { return hub_->SubscriberCount() == 0; }));
}

TEST_F(EventStreamTest, StreamThatReadsNothingIsBoundedThenEnded) {
  // The idle client reads nothing and has a small receive buffer.
  auto [idle, reader] = OpenSlowAndReader();
  ASSERT_GE(idle, 0);
  ASSERT_EQ(hub_->SubscriberCount(), 2u);

  // Far more than the idle client's socket and its stream's backlog hold;
  // the reading stream gets every event, in order.
  const std::string pad(8000, 'p');
  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) {
    hub_->Emit("remote", OrderedJson{{"n", i}, {"pad", pad}});
    std::string want = "{\"n\":" + std::to_string(i) + ",";
    ASSERT_NE(ReadUntil(reader, want).find(want), std::string::npos) << i;
    buffers_[reader].clear();
  }
  // Full, but within its bound: dropping events, not yet ended.
  EXPECT_EQ(hub_->SubscriberCount(), 2u);
  for (int tick = 0; tick < kStalledTicks; ++tick) clock_.Advance(20s);
  EXPECT_TRUE(Eventually([&] { return hub_->SubscriberCount() == 1; }));
  // The idle client finds its stream ended once it reads.
  char buf[65536];
  ssize_t n;
  while ((n = recv(idle, buf, sizeof(buf), 0)) > 0) {
  }
  EXPECT_LE(n, 0);
  close(idle);
  // The reading stream goes on, with its keep-alives.
  EXPECT_NE(ReadUntil(reader, ": keep-alive").find(": keep-alive"), std::string::npos);
  close(reader);
}

TEST_F(EventStreamTest, EveryStreamGetsWholeFramesWhileAnotherLags) {
  // One stream reads along; the other reads nothing until every event is
  // out, so its socket and backlog fill part-way through frames.
  auto [lagging, reader] = OpenSlowAndReader();
  ASSERT_GE(lagging, 0);
  ASSERT_EQ(hub_->SubscriberCount(), 2u);

  // The last bytes of a frame's chunk: enough to find it after the frame
  // before it (the checks below compare whole frames).
  auto FrameEnd = [](const std::string& frame) {
    return fmt::format("{}\r\n", std::string_view(frame).substr(frame.size() - 16));
  };
  // Reads from fd into *got until `needle` arrives after *from.
  auto read_until = [](int fd, std::string* got, size_t* from, const std::string& needle) {
    size_t at;
    char buf[65536];
    while ((at = got->find(needle, *from)) == std::string::npos) {
      *from = got->size() > needle.size() ? got->size() - needle.size() : 0;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      got->append(buf, static_cast<size_t>(n));
    }
    *from = at + needle.size();
    return true;
  };

  // Far more bytes than the lagging stream's socket and backlog hold, in
  // sizes that do not line up with its buffers; fewer events than its
  // queue holds, so it loses none.
  constexpr int kEvents = 60;
  static_assert(kEvents < core::EventQueue::kCapacity);
  std::vector<std::string> frames;
  std::string got = buffers_[reader];
  size_t from = 0;
  for (int i = 0; i < kEvents; ++i) {
    OrderedJson data{{"n", i}, {"pad", std::string(60000 + 2053 * i, 'a' + i % 26)}};
    frames.push_back(EventFrame("remote", json::Write(data)));
    hub_->Emit("remote", std::move(data));
    ASSERT_TRUE(read_until(reader, &got, &from, FrameEnd(frames.back()))) << i;
  }
  std::string lag;
  size_t lag_from = 0;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(read_until(lagging, &lag, &lag_from, FrameEnd(frames[i]))) << i;
  }

  // Both got every frame, each whole in one chunk, in order.
  for (const std::string* stream : {&got, &lag}) {
    size_t body = stream->find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    bool cut = false;
    std::vector<std::string> chunks = Chunks(std::string_view(*stream).substr(body + 4), &cut);
    EXPECT_FALSE(cut);
    ASSERT_EQ(chunks.size(), 1u + kEvents);
    EXPECT_TRUE(chunks[0].starts_with("event: snapshot\n"));
    for (int i = 0; i < kEvents; ++i) EXPECT_TRUE(chunks[1 + i] == frames[i]) << i;
  }
  close(lagging);
  close(reader);
}

}  // namespace
}  // namespace tx::api
