// The running program with the fake music service on 127.0.0.2: a Client
// ID, the browser sign-in followed by hand, what plays, a search and a play
// request; then a revoked link answers 409. Neither "hub.json" nor the log
// nor the program's output ever holds a token or a code in the clear. Runs
// inside an isolated network namespace (the test runner's).
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "testing/program/hub_program.h"
#include "testing/spotify/fake_spotify.h"

namespace tx::spotify {
namespace {

using api::testclient::Answer;
using testing::kFakeClientID;

TEST(MusicEndToEndTest, SignInPlayAndRevocation) {
  testing::FakeSpotifyOptions options;
  options.addr = "127.0.0.2";
  auto fake = testing::FakeSpotify::Start(options);
  ASSERT_TRUE(fake) << fake.error().message();
  testing::FakeSpotify& service = **fake;
  service.SetExpiresIn(std::nullopt);  // every call refreshes
  service.SetRotate(true);
  service.ExportEnv();
  testing::HubProgram hub(TARNIXHUB);  // takes the two addresses with the environment
  unsetenv("TX_SPOTIFY_ACCOUNTS");
  unsetenv("TX_SPOTIFY_API");
  ASSERT_TRUE(hub.Up()) << hub.Output();

  Answer set =
      hub.Call("PUT", "/api/v1/spotify", std::string(R"({"clientId":")") + kFakeClientID + "\"}");
  ASSERT_EQ(set.status, 200) << set.body;
  const std::string redirect = "http://127.0.0.1:" + std::to_string(hub.port()) + "/";
  Answer login =
      hub.Call("POST", "/api/v1/spotify/login", json::Write(Json{{"redirect", redirect}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string url = login.json().value("url", "");
  ASSERT_TRUE(StartsWith(url, service.AccountsBase() + "/authorize?")) << url;

  // The browser's visit to the sign-in page.
  Result<testing::FakeSpotify::Return> back = service.Visit(url);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(StartsWith(back->location, redirect + "?code=")) << back->location;

  Answer linked = hub.Call("POST", "/api/v1/spotify/callback",
                           json::Write(Json{{"code", back->code}, {"state", back->state}}));
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_TRUE(linked.json().value("connected", false)) << linked.body;
  EXPECT_EQ(linked.json().value("user", ""), "Ada Listener");

  Answer now = hub.Call("GET", "/api/v1/spotify/now");
  ASSERT_EQ(now.status, 200) << now.body;
  EXPECT_TRUE(now.json().value("playing", false));
  EXPECT_EQ(now.json().value("device", ""), "Living Room");
  Answer found = hub.Call("GET", "/api/v1/spotify/search?q=blue");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json()["items"].size(), 13u);
  Answer play = hub.Call("POST", "/api/v1/spotify/play",
                         R"({"uri":"spotify:track:Track01xxxxxxxxxxxxxxxx"})");
  ASSERT_EQ(play.status, 200) << play.body;
  ASSERT_FALSE(service.Requests("/v1/me/player/play").empty());
  EXPECT_EQ(service.Requests("/v1/me/player/play").back().body,
            R"({"uris":["spotify:track:Track01xxxxxxxxxxxxxxxx"]})");

  // The service revokes the link.
  service.RefuseTokens("invalid_grant", "Refresh token revoked");
  Answer revoked = hub.Call("GET", "/api/v1/spotify/now");
  EXPECT_EQ(revoked.status, 409) << revoked.body;
  EXPECT_EQ(revoked.json().value("error", ""),
            "Spotify isn't connected. Set it up under Setup > Spotify");
  Answer status = hub.Call("GET", "/api/v1/spotify");
  EXPECT_EQ(status.status, 200);
  EXPECT_FALSE(status.json().value("connected", true)) << status.body;

  // Nothing the service issued is kept or shown in the clear.
  Result<std::string> file = fs::ReadFile(hub.dir() + "/hub.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find(kFakeClientID), std::string::npos);
  Result<std::string> log = fs::ReadFile(hub.dir() + "/hub.log");
  const std::string output = hub.Output();
  std::vector<std::string> issued = service.Issued();
  EXPECT_GT(issued.size(), 4u);
  for (const std::string& secret : issued) {
    EXPECT_EQ(file->find(secret), std::string::npos) << secret;
    if (log) {
      EXPECT_EQ(log->find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }
}

TEST(MusicEndToEndTest, TheStoredLinkIsSealed) {
  testing::FakeSpotifyOptions options;
  options.addr = "127.0.0.2";
  auto fake = testing::FakeSpotify::Start(options);
  ASSERT_TRUE(fake) << fake.error().message();
  testing::FakeSpotify& service = **fake;
  service.ExportEnv();
  testing::HubProgram hub(TARNIXHUB);
  unsetenv("TX_SPOTIFY_ACCOUNTS");
  unsetenv("TX_SPOTIFY_API");
  ASSERT_TRUE(hub.Up()) << hub.Output();
  ASSERT_EQ(
      hub.Call("PUT", "/api/v1/spotify", std::string(R"({"clientId":")") + kFakeClientID + "\"}")
          .status,
      200);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(hub.port()) + "/";
  Answer login =
      hub.Call("POST", "/api/v1/spotify/login", json::Write(Json{{"redirect", redirect}}));
  Result<testing::FakeSpotify::Return> back = service.Visit(login.json().value("url", ""));
  ASSERT_TRUE(back);
  ASSERT_EQ(hub.Call("POST", "/api/v1/spotify/callback",
                     json::Write(Json{{"code", back->code}, {"state", back->state}}))
                .status,
            200);

  // After a restart the link still works from the sealed file.
  service.ExportEnv();
  hub.Restart();
  unsetenv("TX_SPOTIFY_ACCOUNTS");
  unsetenv("TX_SPOTIFY_API");
  ASSERT_TRUE(hub.Up()) << hub.Output();
  service.ExpireAccessTokens();  // the new process must refresh with the stored token
  Answer now = hub.Call("GET", "/api/v1/spotify/now");
  EXPECT_EQ(now.status, 200) << now.body;
  Result<std::string> file = fs::ReadFile(hub.dir() + "/hub.json");
  ASSERT_TRUE(file);
  for (const std::string& secret : service.LiveRefreshTokens()) {
    EXPECT_EQ(file->find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tx::spotify
