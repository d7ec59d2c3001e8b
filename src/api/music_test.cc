// The music routes through the server's router, with the music client
// talking to the fake music service on 127.0.0.1: the failure statuses,
// the not-linked answers, the settings route, and a sign-in with the calls
// after it.
#include "api/music.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "api/server.h"
#include "base/strings.h"
#include "core/store.h"
#include "testing/spotify/fake_spotify.h"

namespace tx::api {
namespace {

using testing::FakeSpotify;
using testing::kFakeClientID;

// The not-linked error text, compared verbatim in the 409 answers and inside the check report.
constexpr char kNotLinked[] = "Spotify isn't connected. Set it up under Setup > Spotify";
constexpr char kSong[] = "spotify:track:Track01xxxxxxxxxxxxxxxx";

class MusicRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable.
    char tmpl[] = "/tmp/tx-music-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = core::Store::Open(dir_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto fake = FakeSpotify::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    // Points the client at the fake's accounts and API bases and at the test clock.
    spotify::Settings s;
    s.accounts = fake_->AccountsBase();
    s.api = fake_->APIBase();
    s.clock = &clock_;
    client_ = std::make_unique<spotify::Client>(store_.get(), s);
    server_ = std::make_unique<Server>(ServerOptions{.clock = &clock_, .host_name = "den-pc"});
    server_->store = store_.get();
    server_->version = "dev";
    // The handler is taken only after the music slots are filled.
    InstallMusicHandlers(*server_, *client_);
    handler_ = server_->Handler();
  }

  void TearDown() override {
    // Released in reverse order of dependence: the handler, then the server that calls the client,
    // then the client that uses the store, then the fake, and finally the directory.
    handler_ = nullptr;
    server_.reset();
    client_.reset();
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One request as the owner (or from `remote`).
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& remote = "127.0.0.1") {
    // Every request carries a Host header and a remote address. The default loopback address is
    // the one the tests treat as the owner.
    Request req;
    req.method = method;
    req.target = target;
    req.remote_ip = remote;
    req.headers.emplace("Host", "127.0.0.1:8765");
    req.body = body;
    Response res;
    handler_(req, res);
    return res;
  }

  static Json Body(const Response& res) {
    // An unparsable body gives a null Json, so comparisons against it fail instead of throwing.
    auto j = json::Parse(res.body);
    return j ? *j : Json();
  }
  static std::string ErrorText(const Response& res) { return json::GetString(Body(res), "error"); }

  // The sign-in through the routes, as the web app does it.
  void SignIn() {
    // Stores the fake's accepted Client ID, asks for the sign-in URL, lets the fake visit it to
    // get a code and state, then posts them to the callback, which must report the account
    // connected.
    ASSERT_EQ(Do("PUT", "/api/v1/spotify", std::string(R"({"clientId":")") + kFakeClientID + "\"}")
                  .status,
              200);
    Response login =
        Do("POST", "/api/v1/spotify/login", R"({"redirect":"http://127.0.0.1:8765/"})");
    ASSERT_EQ(login.status, 200) << login.body;
    Result<FakeSpotify::Return> back = fake_->Visit(json::GetString(Body(login), "url"));
    ASSERT_TRUE(back) << back.error().message();
    Json form = {{"code", back->code}, {"state", back->state}};
    Response done = Do("POST", "/api/v1/spotify/callback", json::Write(form));
    ASSERT_EQ(done.status, 200) << done.body;
    ASSERT_TRUE(json::GetBool(Body(done), "connected")) << done.body;
  }

  // Makes every later save of the settings fail.
  void BreakSaves() { ASSERT_EQ(mkdir((store_->Path() + ".tmp").c_str(), 0700), 0); }

  std::string dir_;
  FakeClock clock_;
  std::unique_ptr<core::Store> store_;
  std::unique_ptr<FakeSpotify> fake_;
  std::unique_ptr<spotify::Client> client_;
  std::unique_ptr<Server> server_;
  // Taken from the server in SetUp and cleared first in TearDown.
  HttpHandler handler_;
};

TEST_F(MusicRoutesTest, FailureStatuses) {
  const std::string expired = "that sign-in has expired; try Connect Spotify again";
  struct Case {
    std::string name, method, target, body;
    int status;
    // Compared as a prefix, so the "bad request body: " cases match whatever parse detail follows.
    std::string error;  // the start of the error text, "" for none
  };
  // These run before any Client ID is saved. The callback with an unreadable body still answers
  // "sign-in code missing", because the callback folds a read error into that text. The client's
  // input refusals count as music failures and give 502.
  const std::vector<Case> before_linking = {
      {"login without a Client ID", "POST", "/api/v1/spotify/login",
       R"({"redirect":"http://127.0.0.1:8765/"})", 400, "paste your Spotify Client ID first"},
      {"malformed Client ID", "PUT", "/api/v1/spotify", R"({"clientId":"12345"})", 400,
       "that doesn't look like a Spotify Client ID (32 letters and numbers)"},
      {"settings body not JSON", "PUT", "/api/v1/spotify", "{", 400, "bad request body: "},
      {"settings member not a text", "PUT", "/api/v1/spotify", R"({"device":5})", 400,
       "bad request body: "},
      {"login body not JSON", "POST", "/api/v1/spotify/login", "[", 400, "bad request body: "},
      {"callback body not JSON", "POST", "/api/v1/spotify/callback", "{", 400,
       "sign-in code missing"},
      {"callback without a code", "POST", "/api/v1/spotify/callback", R"({"state":"abc"})", 400,
       "sign-in code missing"},
      {"callback of an unknown sign-in", "POST", "/api/v1/spotify/callback",
       R"({"code":"c","state":"abc"})", 400, expired},
      {"play body not JSON", "POST", "/api/v1/spotify/play", "{", 400, "bad request body: "},
      {"queue body not JSON", "POST", "/api/v1/spotify/queue", "nope", 400, "bad request body: "},
      {"control body not JSON", "POST", "/api/v1/spotify/control", "{", 400, "bad request body: "},
      {"not linked", "GET", "/api/v1/spotify/now", "", 409, kNotLinked},
      {"input refusal: no uri", "GET", "/api/v1/spotify/tracks", "", 502, "unknown Spotify item"},
      {"input refusal: action", "POST", "/api/v1/spotify/control", R"({"action":"stop"})", 502,
       "unknown action"},
      {"input refusal: queue", "POST", "/api/v1/spotify/queue",
       R"({"uri":"spotify:album:Album01xxxxxxxxxxxxxxxx"})", 502,
       "only songs can be added to the queue"},
  };
  for (const Case& c : before_linking) {
    SCOPED_TRACE(c.name);
    Response res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_TRUE(StartsWith(ErrorText(res), c.error)) << res.body;
    // Every failure answer, whatever its status, is JSON.
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
  }

  // Not paired: the frame refuses before the handler runs.
  Response stranger = Do("GET", "/api/v1/spotify", "", "192.168.1.50");
  EXPECT_EQ(stranger.status, 401) << stranger.body;

  // A refused redirect, and a refused token exchange.
  ASSERT_EQ(
      Do("PUT", "/api/v1/spotify", std::string(R"({"clientId":")") + kFakeClientID + "\"}").status,
      200);
  // A redirect naming "localhost" instead of the loopback address is refused with 400.
  Response refused =
      Do("POST", "/api/v1/spotify/login", R"({"redirect":"http://localhost:8765/"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(StartsWith(ErrorText(refused), "Spotify sign-in needs the app opened"))
      << refused.body;
  Response login = Do("POST", "/api/v1/spotify/login", R"({"redirect":"http://127.0.0.1:8765/"})");
  ASSERT_EQ(login.status, 200);
  Result<FakeSpotify::Return> back = fake_->Visit(json::GetString(Body(login), "url"));
  ASSERT_TRUE(back);
  // The fake refuses the next token exchange. Its error description comes back behind the "Spotify
  // sign-in failed: " prefix with status 400.
  fake_->RefuseTokens("invalid_grant", "Invalid authorization code");
  Response exchange = Do("POST", "/api/v1/spotify/callback",
                         json::Write(Json{{"code", back->code}, {"state", back->state}}));
  EXPECT_EQ(exchange.status, 400);
  EXPECT_EQ(ErrorText(exchange), "Spotify sign-in failed: Invalid authorization code");
  // Restores normal token exchange so the sign-in below can succeed.
  fake_->AcceptTokens();

  // Another error of a music call, once linked.
  SignIn();
  // A 500 from the player endpoint becomes a 502 whose text is the upstream message behind
  // "Spotify: ".
  fake_->SetAnswer("GET", "/me/player", 500, "upstream broke");
  Response now = Do("GET", "/api/v1/spotify/now");
  EXPECT_EQ(now.status, 502);
  EXPECT_EQ(ErrorText(now), "Spotify: upstream broke");

  // A preferred speaker that cannot be saved.
  BreakSaves();
  // With saves broken, storing a speaker gives 500 with some error text.
  Response speaker = Do("PUT", "/api/v1/spotify", R"({"device":"Kitchen"})");
  EXPECT_EQ(speaker.status, 500);
  EXPECT_FALSE(ErrorText(speaker).empty());
}

TEST_F(MusicRoutesTest, WhileNothingIsLinked) {
  struct Case {
    std::string method, target, body;
    int status;
  };
  // The settings routes answer 200 with the unlinked status, and every music call answers 409 with
  // exactly the not-linked error.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/spotify", "", 200},
      {"PUT", "/api/v1/spotify", "{}", 200},
      {"DELETE", "/api/v1/spotify", "", 200},
      {"GET", "/api/v1/spotify/now", "", 409},
      {"GET", "/api/v1/spotify/devices", "", 409},
      {"GET", "/api/v1/spotify/search?q=blue", "", 409},
      {"GET", "/api/v1/spotify/playlists", "", 409},
      {"GET", "/api/v1/spotify/recent", "", 409},
      {"GET", "/api/v1/spotify/tracks?uri=spotify%3Aalbum%3AAlbum07xxxxxxxxxxxxxxxx", "", 409},
      {"POST", "/api/v1/spotify/play", std::string(R"({"uri":")") + kSong + "\"}", 409},
      {"POST", "/api/v1/spotify/queue", std::string(R"({"uri":")") + kSong + "\"}", 409},
      {"POST", "/api/v1/spotify/control", R"({"action":"next"})", 409},
  };
  for (const Case& c : cases) {
    Response res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << ": " << res.body;
    if (c.status == 409) {
      EXPECT_EQ(Body(res), (Json{{"error", kNotLinked}}));
    } else {
      // The whole unlinked status body, including member order and the trailing newline.
      EXPECT_EQ(res.body, "{\"clientId\":\"\",\"connected\":false}\n");
    }
  }
  Response check = Do("GET", "/api/v1/spotify/check");
  EXPECT_EQ(check.status, 200);
  const std::string text = std::string("error: ") + kNotLinked;
  // The check report still answers 200, with the not-linked error under each of its three keys.
  EXPECT_EQ(Body(check), (Json{{"account", text}, {"player", text}, {"speakers", text}}));
  // Nothing reached the fake while unlinked, the check included.
  EXPECT_TRUE(fake_->http().Requests().empty());
}

TEST_F(MusicRoutesTest, SettingsRoute) {
  // A bad Client ID with a speaker saves neither.
  Response bad = Do("PUT", "/api/v1/spotify", R"({"clientId":"xyz","device":"Kitchen"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(store_->Get().spotify.client_id, "");
  EXPECT_EQ(store_->Get().spotify.device, "");

  Response set = Do("PUT", "/api/v1/spotify",
                    std::string(R"({"clientId":")") + kFakeClientID + R"(","device":" Kitchen "})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, std::string(R"({"clientId":")") + kFakeClientID +
                          R"(","connected":false,"device":"Kitchen"})" + "\n");
  // {} and null members change nothing; an empty speaker clears it.
  EXPECT_EQ(Do("PUT", "/api/v1/spotify", "{}").body, set.body);
  EXPECT_EQ(Do("PUT", "/api/v1/spotify", R"({"clientId":null,"device":null})").body, set.body);
  // An empty speaker clears the stored one and leaves the Client ID in place.
  Response cleared = Do("PUT", "/api/v1/spotify", R"({"device":""})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(json::GetString(Body(cleared), "device"), "");
  EXPECT_EQ(store_->Get().spotify.device, "");
  EXPECT_EQ(store_->Get().spotify.client_id, kFakeClientID);
}

TEST_F(MusicRoutesTest, SearchWithoutAQueryAsksNothing) {
  SignIn();
  // Counted after the sign-in, so only a request from the search itself would change the count.
  size_t before = fake_->http().Requests().size();
  Response res = Do("GET", "/api/v1/spotify/search");
  EXPECT_EQ(res.status, 200);
  // An empty query answers an empty item list without asking the fake.
  EXPECT_EQ(res.body, "{\"items\":[]}\n");
  EXPECT_EQ(fake_->http().Requests().size(), before);
}

TEST_F(MusicRoutesTest, LinkedCalls) {
  SignIn();
  Response devices = Do("PUT", "/api/v1/spotify", R"({"device":"Kitchen"})");
  ASSERT_EQ(devices.status, 200);
  devices = Do("GET", "/api/v1/spotify/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  // The devices answer reports the speaker saved just before as the chosen one.
  EXPECT_EQ(Body(devices)["chosen"], "Kitchen");
  EXPECT_EQ(Body(devices)["devices"].size(), 2u);
  EXPECT_EQ(
      Body(devices)["devices"][0],
      (Json{
          {"id", "dev-living-room"}, {"name", "Living Room"}, {"type", "AVR"}, {"active", true}}));

  Response found = Do("GET", "/api/v1/spotify/search?q=blue+rooms");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Body(found)["items"].size(), 13u);
  Response tracks = Do("GET", "/api/v1/spotify/tracks?uri=spotify:album:Album07xxxxxxxxxxxxxxxx");
  ASSERT_EQ(tracks.status, 200) << tracks.body;
  EXPECT_EQ(Body(tracks)["items"].size(), 2u);

  // The speaker is named "kitchen" in lower case, and the fake's request shows it was sent as the
  // id "dev-kitchen".
  Response play = Do("POST", "/api/v1/spotify/play",
                     std::string(R"({"uri":")") + kSong + R"(","device":"kitchen"})");
  EXPECT_EQ(play.status, 200) << play.body;
  EXPECT_EQ(play.body, "{\"ok\":true}\n");
  EXPECT_EQ(fake_->Requests("/v1/me/player/play").back().target,
            "/v1/me/player/play?device_id=dev-kitchen");
  // "seek:0" is accepted as a control action once linked, as is queueing a song.
  EXPECT_EQ(Do("POST", "/api/v1/spotify/control", R"({"action":"seek:0"})").status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/spotify/queue", std::string(R"({"uri":")") + kSong + "\"}").status,
            200);
}

TEST_F(MusicRoutesTest, DisconnectAnswersEvenWhenTheSaveFails) {
  SignIn();
  BreakSaves();
  Response res = Do("DELETE", "/api/v1/spotify");
  // Unlinking still answers 200 with "connected" false. GetBool defaults to true here, so a
  // missing member would fail the check.
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(json::GetBool(Body(res), "connected", true));
  // The account stays unlinked in memory although the save failed, so music calls give 409.
  EXPECT_EQ(Do("GET", "/api/v1/spotify/now").status, 409);
}

}  // namespace
}  // namespace tx::api
