// The music client against the fake accounts service and Web API on
// 127.0.0.1: the sign-in address and token forms, refused sign-ins, token
// expiry, refresh, rotation and revocation, one refresh for parallel
// callers, the account's name, and the Web API calls with their refusals.
// Times run on a FakeClock.
#include "spotify/spotify.h"

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/store.h"
#include "testing/spotify/fake_spotify.h"

namespace tx::spotify {
namespace {

using testing::FakeSpotify;
using testing::kFakeClientID;
using testing::QueryValue;

constexpr char kRedirect[] = "http://127.0.0.1:8765/";
// The scopes as they appear in the sign-in address, with spaces encoded as '+'.
constexpr char kScopes[] =
    "user-read-email+user-read-private+user-read-playback-state+user-modify-playback-state+"
    "user-read-currently-playing+playlist-read-private+playlist-read-collaborative+"
    "user-read-recently-played+user-library-read";

// Each test gets a fresh temporary store, a fresh fake service, and a Client on clock_. Token and
// sign-in expiry therefore move only with Advance.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX and creates the directory.
    char tmpl[] = "/tmp/tx-spotify-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = core::Store::Open(dir_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto fake = FakeSpotify::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    Settings s;
    s.accounts = fake_->AccountsBase();
    s.api = fake_->APIBase();
    s.clock = &clock_;
    client_ = std::make_unique<Client>(store_.get(), s);
  }

  // The fake is reset after the client. Once fake_ is null, ExpectNoSecret falls back to the
  // issued_ snapshot that Seen took.
  void TearDown() override {
    client_.reset();
    fake_.reset();
    std::filesystem::remove_all(dir_);
    // Every error text kept by Seen must not contain any token or code the fake issued.
    for (const std::string& text : texts_) ExpectNoSecret(text);
  }

  // Fails the test when `text` holds anything the fake issued.
  void ExpectNoSecret(const std::string& text) {
    for (const std::string& secret : fake_ ? fake_->Issued() : issued_) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }

  // Keeps an error text to check for secrets at the end.
  std::string Seen(const Error& e) {
    texts_.push_back(e.message());
    // The snapshot is refreshed at each call, so TearDown still has the list after the fake is
    // gone.
    issued_ = fake_->Issued();
    return e.message();
  }

  // The browser's part of a sign-in: the accounts service's redirect.
  std::string Browse(const std::string& url) {
    // The fake answers the authorize address as a browser sign-in would; location is the redirect
    // carrying code and state.
    Result<FakeSpotify::Return> back = fake_->Visit(url);
    EXPECT_TRUE(back) << (back ? "" : back.error().message());
    // On failure it returns "", so QueryValue finds nothing and the later Finish fails.
    return back ? back->location : "";
  }

  // Links the account through the whole sign-in.
  void SignIn() {
    ASSERT_TRUE(client_->SetClientID(kFakeClientID));
    Result<std::string> url = client_->LoginURL(kRedirect);
    ASSERT_TRUE(url) << url.error().message();
    std::string back = Browse(*url);
    Status done = client_->Finish(ctx_, QueryValue(back, "code"), QueryValue(back, "state"));
    ASSERT_TRUE(done) << done.error().message();
  }

  // Counts hits on the token endpoint; a change between two points shows that a refresh happened.
  size_t TokenRequests() const { return fake_->Requests("/api/token").size(); }
  core::SpotifyConfig Stored() const { return store_->Get().spotify; }

  std::string dir_;
  FakeClock clock_;
  Context ctx_;
  std::unique_ptr<core::Store> store_;
  std::unique_ptr<FakeSpotify> fake_;
  std::unique_ptr<Client> client_;
  std::vector<std::string> texts_, issued_;
};

TEST_F(ClientTest, SignInAddressAndTokenForms) {
  // Surrounding spaces and the newline are trimmed before validation.
  ASSERT_TRUE(client_->SetClientID(std::string("  ") + kFakeClientID + "\n"));
  Result<std::string> url = client_->LoginURL(kRedirect);
  ASSERT_TRUE(url) << url.error().message();
  const std::string challenge = QueryValue(*url, "code_challenge");
  const std::string state = QueryValue(*url, "state");
  // An S256 challenge is an unpadded base64url SHA-256 digest: 43 characters.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.size(), 22u);
  // Every parameter in alphabetical order, and the redirect fully percent-encoded.
  EXPECT_EQ(*url, fake_->AccountsBase() + "/authorize?client_id=" + kFakeClientID +
                      "&code_challenge=" + challenge +
                      "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2F"
                      "&response_type=code&scope=" +
                      kScopes + "&show_dialog=true&state=" + state);

  std::string back = Browse(*url);
  ASSERT_TRUE(StartsWith(back, std::string(kRedirect) + "?code=")) << back;
  EXPECT_EQ(QueryValue(back, "state"), state);
  const std::string code = QueryValue(back, "code");
  ASSERT_TRUE(client_->Finish(ctx_, code, state));

  // The code, its verifier (which the fake checked against the challenge)
  // and the same redirect address, keys in sorted order.
  std::vector<testing::HttpSeen> forms = fake_->Requests("/api/token");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string& body = forms[0].body;
  // The body is prefixed with "?" so QueryValue can read it like a query string.
  const std::string verifier = QueryValue("?" + body, "code_verifier");
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(body,
            std::string("client_id=") + kFakeClientID + "&code=" + code +
                "&code_verifier=" + verifier +
                "&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2F");

  // Linked, with the account's name learned at once.
  core::SpotifyConfig sp = Stored();
  // The fake has exactly one live refresh token, and it is the stored one.
  EXPECT_EQ(fake_->LiveRefreshTokens(), std::set<std::string>{sp.refresh_token});
  EXPECT_EQ(sp.user, "Ada Listener");
  EXPECT_EQ(sp.email, "ada@example.com");
  AccountStatus st = client_->Status(ctx_);
  // No device is set, so the JSON has no "device" key, and no user_error appears either.
  EXPECT_EQ(json::Write(st.ToJson()), std::string(R"({"clientId":")") + kFakeClientID +
                                          R"(","connected":true,"user":"Ada Listener",)"
                                          R"("email":"ada@example.com"})");

  // The refresh form, once the access token has run out.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(client_->Now(ctx_));
  forms = fake_->Requests("/api/token");
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[1].body, std::string("client_id=") + kFakeClientID +
                               "&grant_type=refresh_token&refresh_token=" + sp.refresh_token);
}

TEST_F(ClientTest, SignInRefusals) {
  const std::string refused =
      "Spotify sign-in needs the app opened from the website, or on the hub's own computer at "
      "http://127.0.0.1";
  // Before any Client ID, LoginURL refuses whatever the redirect.
  Result<std::string> url = client_->LoginURL(kRedirect);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "paste your Spotify Client ID first");

  ASSERT_TRUE(client_->SetClientID(kFakeClientID));
  struct Case {
    std::string redirect;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8765/", false},
      {"http://[::1]:8765/", false},
      {"http://127.0.0.1.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://192.168.1.20:8765/", false},
      {"not an address", false},
      {"", false},
      {"http://127.0.0.1:8765/", true},
      {"https://tarnix.example/app/", true},
  };
  for (const Case& c : cases) {
    Result<std::string> got = client_->LoginURL(c.redirect);
    EXPECT_EQ(got.has_value(), c.ok) << c.redirect;
    if (!got) {
      EXPECT_EQ(got.error().message(), refused) << c.redirect;
    }
  }
  const std::string bad_id = "that doesn't look like a Spotify Client ID (32 letters and numbers)";
  // Sixteen characters fail the 32-character check, and the stored ID stays as it was.
  Status set = client_->SetClientID("0123456789abcdef");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), bad_id);
  EXPECT_EQ(Stored().client_id, kFakeClientID);
}

TEST_F(ClientTest, ASignInEndsOnce) {
  const std::string expired = "that sign-in has expired; try Connect Spotify again";
  ASSERT_TRUE(client_->SetClientID(kFakeClientID));

  // A state used twice: the second time it is gone.
  Result<std::string> url = client_->LoginURL(kRedirect);
  ASSERT_TRUE(url);
  std::string back = Browse(*url);
  std::string code = QueryValue(back, "code"), state = QueryValue(back, "state");
  ASSERT_TRUE(client_->Finish(ctx_, code, state));
  // The first Finish erased the state, so the same state again is refused.
  Status again = client_->Finish(ctx_, code, state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), expired);

  // A state never issued, and one whose 15 minutes are over.
  Status never = client_->Finish(ctx_, code, "no-such-state");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), expired);
  url = client_->LoginURL(kRedirect);
  ASSERT_TRUE(url);
  back = Browse(*url);
  // Exactly 15 minutes: the expiry comparison is strict, so this state has just run out.
  clock_.Advance(std::chrono::minutes(15));
  Status late = client_->Finish(ctx_, QueryValue(back, "code"), QueryValue(back, "state"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), expired);
  // Only the first Finish reached the token endpoint; every refusal happened locally.
  EXPECT_EQ(TokenRequests(), 1u);
}

TEST_F(ClientTest, RefusedTokenExchanges) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no refresh token", [&] { fake_->SetOmitRefreshToken(true); },
       "Spotify sign-in failed: no refresh token"},
      {"refused with a description",
       [&] { fake_->RefuseTokens("invalid_grant", "Invalid authorization code"); },
       "Spotify sign-in failed: Invalid authorization code"},
      {"refused without one", [&] { fake_->RefuseTokens("invalid_client"); },
       "Spotify sign-in failed: invalid_client"},
      {"refused bare", [&] { fake_->RefuseTokens("", "", 503); },
       "Spotify sign-in failed: 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same ID each time keeps whatever state is stored, and nothing is linked here anyway.
    ASSERT_TRUE(client_->SetClientID(kFakeClientID));
    Result<std::string> url = client_->LoginURL(kRedirect);
    ASSERT_TRUE(url);
    std::string back = Browse(*url);
    // The script runs after Browse, so the fake still issues the code and refuses only the
    // exchange.
    c.script();
    Status done = client_->Finish(ctx_, QueryValue(back, "code"), QueryValue(back, "state"));
    ASSERT_FALSE(done);
    // Seen keeps the message for TearDown's secret scan.
    EXPECT_EQ(Seen(done.error()), c.want);
    // Nothing changed: still not linked, and no call has a token.
    EXPECT_EQ(Stored().refresh_token, "");
    EXPECT_FALSE(client_->Status(ctx_).connected);
    Result<NowPlaying> now = client_->Now(ctx_);
    ASSERT_FALSE(now);
    EXPECT_TRUE(now.error().Is(ErrNotConnected()));
    // Puts the fake back to its normal answers for the next case.
    fake_->SetOmitRefreshToken(false);
    fake_->AcceptTokens();
  }
}

TEST_F(ClientTest, UnreachableAccountsService) {
  Settings s;
  s.accounts = "http://127.0.0.1:1";
  s.api = "http://127.0.0.1:1/v1";
  s.clock = &clock_;
  Client client(store_.get(), s);
  ASSERT_TRUE(client.SetClientID(kFakeClientID));
  // The refresh token goes straight into the store, skipping sign-in.
  ASSERT_TRUE(store_->Update([](core::Config& c) { c.spotify.refresh_token = "stored-secret"; }));
  Result<NowPlaying> now = client.Now(ctx_);
  ASSERT_FALSE(now);
  EXPECT_TRUE(StartsWith(now.error().message(), "can't reach Spotify: ")) << now.error().message();
  // The wrapped connection error must not quote the form that carries the refresh token.
  EXPECT_EQ(now.error().message().find("stored-secret"), std::string::npos);
  // A failure to connect is not invalid_grant, so the link stays.
  EXPECT_EQ(Stored().refresh_token, "stored-secret");
}

TEST_F(ClientTest, RefreshAtExpiry) {
  // With 3600 s, the token serves until 3540 s, as CacheLocked's one-minute margin works out.
  fake_->SetExpiresIn(3600);
  SignIn();
  const size_t after_sign_in = TokenRequests();
  ASSERT_TRUE(client_->Now(ctx_));
  EXPECT_EQ(TokenRequests(), after_sign_in);
  // Used until a minute before the service's expiry.
  clock_.Advance(std::chrono::seconds(3539));
  ASSERT_TRUE(client_->Now(ctx_));
  EXPECT_EQ(TokenRequests(), after_sign_in);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(client_->Now(ctx_));
  EXPECT_EQ(TokenRequests(), after_sign_in + 1);
  // Devices reuses the token that the last Now fetched.
  ASSERT_TRUE(client_->Devices(ctx_));
  EXPECT_EQ(TokenRequests(), after_sign_in + 1);
}

TEST_F(ClientTest, WithoutExpiresInEveryCallRefreshes) {
  fake_->SetExpiresIn(std::nullopt);
  SignIn();
  const size_t after_sign_in = TokenRequests();
  ASSERT_TRUE(client_->Now(ctx_));
  ASSERT_TRUE(client_->Devices(ctx_));
  // Without expires_in each token expires at once, so two calls make two token requests.
  EXPECT_EQ(TokenRequests(), after_sign_in + 2);
}

TEST_F(ClientTest, A401DropsTheToken) {
  SignIn();
  ASSERT_TRUE(client_->Now(ctx_));
  const size_t before = TokenRequests();
  // The fake now refuses the current access token with 401.
  fake_->ExpireAccessTokens();
  Result<NowPlaying> now = client_->Now(ctx_);
  ASSERT_FALSE(now);
  EXPECT_EQ(Seen(now.error()), "Spotify: The access token expired");
  // The refused call itself makes no token request; only the next call refreshes.
  EXPECT_EQ(TokenRequests(), before);
  ASSERT_TRUE(client_->Now(ctx_));
  EXPECT_EQ(TokenRequests(), before + 1);
}

TEST_F(ClientTest, RefreshRefusals) {
  // "invalid_grant": the link is revoked.
  fake_->SetExpiresIn(std::nullopt);
  SignIn();
  // Without expiry, the Now below must refresh and so meets this refusal.
  fake_->RefuseTokens("invalid_grant", "Refresh token revoked");
  Result<NowPlaying> now = client_->Now(ctx_);
  ASSERT_FALSE(now);
  // invalid_grant unlinks: the error is the sentinel, and the stored link, name and e-mail are
  // cleared.
  EXPECT_TRUE(now.error().Is(ErrNotConnected()));
  EXPECT_EQ(Seen(now.error()), "Spotify isn't connected. Set it up under Setup > Spotify");
  core::SpotifyConfig sp = Stored();
  EXPECT_EQ(sp.client_id, kFakeClientID);
  EXPECT_EQ(sp.refresh_token, "");
  EXPECT_EQ(sp.user, "");
  EXPECT_EQ(sp.email, "");
  EXPECT_FALSE(client_->Status(ctx_).connected);

  // Any other refusal keeps the link.
  fake_->AcceptTokens();
  SignIn();
  const std::string linked = Stored().refresh_token;
  fake_->RefuseTokens("invalid_client", "Invalid client");
  now = client_->Now(ctx_);
  ASSERT_FALSE(now);
  // Other refusals come back as sign-in failures and keep the link.
  EXPECT_FALSE(now.error().Is(ErrNotConnected()));
  EXPECT_EQ(Seen(now.error()), "Spotify sign-in failed: Invalid client");
  EXPECT_EQ(Stored().refresh_token, linked);
  EXPECT_TRUE(client_->Status(ctx_).connected);
}

TEST_F(ClientTest, RotatedRefreshTokensAreStored) {
  fake_->SetExpiresIn(std::nullopt);
  fake_->SetRotate(true);
  SignIn();
  const std::string first = Stored().refresh_token;
  ASSERT_TRUE(client_->Now(ctx_));
  const std::string second = Stored().refresh_token;
  // With rotation, each refresh stores the new token, and the fake keeps only the latest one live.
  EXPECT_NE(second, first);
  EXPECT_EQ(fake_->LiveRefreshTokens(), std::set<std::string>{second});
  ASSERT_TRUE(client_->Now(ctx_));
  EXPECT_NE(Stored().refresh_token, second);
}

TEST_F(ClientTest, ARefreshDoesNotUndoADisconnect) {
  fake_->SetExpiresIn(std::nullopt);
  fake_->SetRotate(true);
  SignIn();
  // SetSlow holds the fake's answers until it is turned off.
  fake_->http().SetSlow(true);
  const size_t before = fake_->http().Requests().size();
  std::jthread call([&] { (void)client_->Now(ctx_); });
  // The refresh request has reached the fake and is held there.
  ASSERT_TRUE(fake_->http().AwaitRequests(before + 1));  // the refresh is held
  ASSERT_TRUE(client_->Disconnect());
  fake_->http().SetSlow(false);
  call.join();
  // The rotated token from the held refresh must not bring back the link that Disconnect cleared.
  EXPECT_EQ(Stored().refresh_token, "");
  EXPECT_FALSE(client_->Status(ctx_).connected);
}

TEST_F(ClientTest, ParallelCallsShareOneRefresh) {
  fake_->SetExpiresIn(std::nullopt);  // every call needs a refresh
  SignIn();
  const size_t before = TokenRequests();
  fake_->http().SetSlow(true);
  Result<NowPlaying> first = Fail(Error("not run")), second = Fail(Error("not run"));
  std::jthread a([&] { first = client_->Now(ctx_); });
  // a's refresh is held at the fake, so a is inside Refresh with refreshing_ set.
  ASSERT_TRUE(fake_->http().AwaitHeld(1));  // a's refresh is in flight
  std::jthread b([&] { second = client_->Now(ctx_); });
  // b is waiting on clock_ for a's result, not making a request of its own.
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // b waits for it
  fake_->http().SetSlow(false);
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // Both calls succeed on one token request.
  EXPECT_EQ(TokenRequests(), before + 1);
}

TEST_F(ClientTest, ANewLinkForgetsTheLastNameFailure) {
  struct Case {
    const char* name;
    std::function<void()> relink;
  };
  const Case cases[] = {
      {"disconnect and sign in again",
       [&] {
         ASSERT_TRUE(client_->Disconnect());
         SignIn();
       }},
      {"sign in again", [&] { SignIn(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->Disconnect());
    fake_->SetAnswer("GET", "/me", 500, "upstream broke");
    SignIn();
    // Sixty seconds closes the look-up window, so Status asks again and keeps that failure.
    clock_.Advance(std::chrono::seconds(60));
    EXPECT_EQ(client_->Status(ctx_).user_error, "Spotify: upstream broke");
    // The new link's account has no e-mail: its own advice shows at once,
    // not the old failure for the rest of the minute.
    fake_->SetAnswer("GET", "/me", 200, R"({"id":"grace","display_name":"Grace"})");
    // A new link clears the look-up time, so the Status below asks again at once, well within the
    // minute.
    c.relink();
    AccountStatus st = client_->Status(ctx_);
    EXPECT_EQ(st.user, "Grace");
    EXPECT_EQ(st.user_error, "disconnect and connect again to show the account's email address");
  }
}

TEST_F(ClientTest, TheNameIsAskedOnceAMinute) {
  fake_->SetAnswer("GET", "/me", 500, "upstream broke");
  // Finish does not report the failed look-up.
  SignIn();  // the name could not be learned: not reported
  EXPECT_EQ(Stored().user, "");
  auto asked = [&] { return fake_->Requests("/v1/me").size(); };
  const size_t at_start = asked();

  AccountStatus st = client_->Status(ctx_);
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.user_error, "Spotify: upstream broke");
  EXPECT_EQ(asked(), at_start + 1);
  // Within the minute the stored error is reported and nothing is asked.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(client_->Status(ctx_).user_error, "Spotify: upstream broke");
  EXPECT_EQ(asked(), at_start + 1);

  // A minute later it asks again: an account without an e-mail.
  fake_->SetAnswer("GET", "/me", 200, R"({"id":"ada123","display_name":""})");
  // At exactly 60 s the gap is no longer below kUserEvery, so Status asks again.
  clock_.Advance(std::chrono::seconds(1));
  st = client_->Status(ctx_);
  EXPECT_EQ(asked(), at_start + 2);
  // An empty display_name falls back to the id.
  EXPECT_EQ(st.user, "ada123");
  EXPECT_EQ(st.email, "");
  EXPECT_EQ(st.user_error, "disconnect and connect again to show the account's email address");

  // The service names nobody.
  fake_->SetAnswer("GET", "/me", 200, "{}");
  clock_.Advance(std::chrono::seconds(60));
  // Neither a name nor an e-mail: FetchUser fails with this text.
  EXPECT_EQ(client_->Status(ctx_).user_error, "Spotify didn't say which account this is");

  // Name and e-mail known: nothing more is asked.
  fake_->ClearAnswers();
  clock_.Advance(std::chrono::seconds(60));
  st = client_->Status(ctx_);
  EXPECT_EQ(st.email, "ada@example.com");
  EXPECT_EQ(st.user_error, "");
  const size_t known = asked();
  // Once both are stored Status no longer calls LearnUser, however much time passes.
  clock_.Advance(std::chrono::seconds(600));
  EXPECT_EQ(client_->Status(ctx_).user, "Ada Listener");
  EXPECT_EQ(asked(), known);
}

TEST_F(ClientTest, AccountSettings) {
  SignIn();
  ASSERT_TRUE(client_->SetDevice("  Living Room "));
  EXPECT_EQ(Stored().device, "Living Room");
  // The same Client ID keeps the link; another one clears it all.
  ASSERT_TRUE(client_->SetClientID(kFakeClientID));
  EXPECT_TRUE(client_->Status(ctx_).connected);
  EXPECT_EQ(Stored().device, "Living Room");
  // A different ID wipes the whole section, device included.
  ASSERT_TRUE(client_->SetClientID("ffffffffffffffffffffffffffffffff"));
  core::SpotifyConfig sp = Stored();
  EXPECT_EQ(sp.client_id, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(sp.refresh_token + sp.user + sp.email + sp.device, "");
  // Disconnect keeps the Client ID and the speaker.
  ASSERT_TRUE(client_->SetClientID(kFakeClientID));
  SignIn();
  ASSERT_TRUE(client_->SetDevice("Kitchen"));
  ASSERT_TRUE(client_->Disconnect());
  sp = Stored();
  EXPECT_EQ(sp.client_id, kFakeClientID);
  EXPECT_EQ(sp.device, "Kitchen");
  EXPECT_EQ(sp.refresh_token + sp.user + sp.email, "");
  // After Disconnect there is no refresh token, so a call fails as not connected.
  Result<std::vector<Device>> devices = client_->Devices(ctx_);
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error().Is(ErrNotConnected()));
  // Unlinking with an empty ID.
  SignIn();
  // An empty ID is accepted and unlinks.
  ASSERT_TRUE(client_->SetClientID(""));
  EXPECT_EQ(Stored().client_id, "");
  EXPECT_FALSE(client_->Status(ctx_).connected);
}

TEST_F(ClientTest, ReadingCalls) {
  SignIn();
  Result<NowPlaying> now = client_->Now(ctx_);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(
      json::Write(now->ToJson()),
      R"({"playing":true,"track":{"uri":"spotify:track:Track01xxxxxxxxxxxxxxxx",)"
      R"("name":"Night Drive","sub":"Nova Lane","image":"https://i.scdn.example/album1/300",)"
      R"("kind":"track","playable":true,"browse":false},"device":"Living Room",)"
      R"("progress":61000,"duration":200001,"context":"spotify:album:Album01xxxxxxxxxxxxxxxx"})");
  // 204 from the player means nothing is playing, reported as an empty state and not as an error.
  fake_->SetAnswer("GET", "/me/player", 204, "");
  now = client_->Now(ctx_);
  ASSERT_TRUE(now);
  EXPECT_EQ(json::Write(now->ToJson()), R"({"playing":false,"progress":0,"duration":0})");

  Result<std::vector<Device>> devices = client_->Devices(ctx_);
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, (std::vector<Device>{{"dev-living-room", "Living Room", "AVR", true},
                                           {"dev-kitchen", "Kitchen", "Speaker", false}}));

  const size_t before = fake_->Requests("/v1/search").size();
  // A blank query returns no items without asking the service.
  Result<std::vector<Item>> found = client_->Search(ctx_, "   ");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(fake_->Requests("/v1/search").size(), before);
  found = client_->Search(ctx_, " blue rooms ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 13u);
  std::vector<testing::HttpSeen> searches = fake_->Requests("/v1/search");
  ASSERT_EQ(searches.size(), before + 1);
  EXPECT_EQ(searches.back().target,
            "/v1/search?limit=8&q=blue+rooms&type=track%2Cartist%2Calbum%2Cplaylist");
  EXPECT_EQ(searches.back().Header("Authorization").substr(0, 7), "Bearer ");

  struct Case {
    std::string name;
    std::function<Result<std::vector<Item>>()> call;
    std::string target;  // the request, "" for none
    size_t items;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"playlists", [&] { return client_->Playlists(ctx_); }, "/v1/me/playlists?limit=50", 2, ""},
      {"recent", [&] { return client_->Recent(ctx_); }, "/v1/me/player/recently-played?limit=30", 3,
       ""},
      {"album", [&] { return client_->Tracks(ctx_, "spotify:album:Album07xxxxxxxxxxxxxxxx"); },
       "/v1/albums/Album07xxxxxxxxxxxxxxxx", 2, ""},
      {"playlist",
       [&] { return client_->Tracks(ctx_, "spotify:playlist:List01xxxxxxxxxxxxxxxxx"); },
       "/v1/playlists/List01xxxxxxxxxxxxxxxxx/items?additional_types=track&limit=100", 3, ""},
      {"artist", [&] { return client_->Tracks(ctx_, "spotify:artist:Artist01xxxxxxxxxxxxxxx"); },
       "", 0, "this can't be opened"},
      {"bad uri", [&] { return client_->Tracks(ctx_, "spotify:album:../../me"); }, "", 0,
       "unknown Spotify item"},
      {"no uri", [&] { return client_->Tracks(ctx_, ""); }, "", 0, "unknown Spotify item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t count = fake_->http().Requests().size();
    Result<std::vector<Item>> got = c.call();
    std::vector<testing::HttpSeen> seen = fake_->http().Requests();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), c.items);
      ASSERT_EQ(seen.size(), count + 1);
      EXPECT_EQ(seen.back().target, c.target);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(seen.size(), count);
    }
  }

  // Someone else's playlist.
  fake_->SetAnswer("GET", "/playlists/List02xxxxxxxxxxxxxxxxx/items", 403,
                   R"({"error":{"status":403,"message":"Forbidden"}})");
  Result<std::vector<Item>> other =
      client_->Tracks(ctx_, "spotify:playlist:List02xxxxxxxxxxxxxxxxx");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "Spotify only lists the songs of your own playlists. Tap Play to play this one");
}

TEST_F(ClientTest, RefusalsBecomeSentences) {
  SignIn();
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Any 429 is "busy" whatever its body. A short plain body is quoted, and a 300-character one
  // gives only the status. A non-object error is quoted verbatim, the NO_ACTIVE_DEVICE reason and
  // the registration 403 get advice, and an empty message gives the status.
  const std::vector<Case> cases = {
      {429, R"({"error":{"status":429,"message":"API rate limit exceeded"}})",
       "Spotify is busy; wait a few seconds and try again"},
      {429, "", "Spotify is busy; wait a few seconds and try again"},
      {500, "upstream broke\n", "Spotify: upstream broke"},
      {500, std::string(300, 'x'), "Spotify answered 500"},
      {502, R"({"error":"bad gateway"})", R"(Spotify: {"error":"bad gateway"})"},
      {404,
       R"({"error":{"status":404,"message":"Player command failed","reason":"NO_ACTIVE_DEVICE"}})",
       "Spotify isn't playing on anything right now. Start a song in the Spotify app (or on the "
       "receiver), then you can change it from here"},
      {403,
       R"({"error":{"status":403,"message":"User not registered in the Developer Dashboard"}})",
       "Spotify refused this account. In the Spotify developer dashboard, open your app > "
       "Settings > User Management and add the email of the Spotify account you signed in with "
       "(it needs Spotify Premium), then disconnect and connect again here"},
      {400, R"({"error":{"status":400,"message":""}})", "Spotify answered 400"},
  };
  for (const Case& c : cases) {
    fake_->SetAnswer("GET", "/me/player/devices", c.status, c.body);
    Result<std::vector<Device>> got = client_->Devices(ctx_);
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(Seen(got.error()), c.want) << c.body;
  }
  // A 200 whose body isn't JSON gets the generic form error.
  fake_->SetAnswer("GET", "/me/player/devices", 200, "{not json");
  Result<std::vector<Device>> got = client_->Devices(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Spotify's answer had an unexpected form");
}

TEST_F(ClientTest, PlayFindsTheSpeaker) {
  SignIn();
  const std::string song = "spotify:track:Track01xxxxxxxxxxxxxxxx";
  const std::string kitchen_only =
      R"({"devices":[{"id":"dev-kitchen","name":"Kitchen","type":"Speaker","is_active":false}]})";
  const std::string restricted =
      R"({"device":{"id":"dev-tv","name":"Den TV","type":"TV","is_restricted":true}})";
  struct Case {
    std::string name;
    std::string device;
    std::string player;   // the /me/player answer, "" for the fixture, "-" for 204
    std::string devices;  // the speaker list, "" for the fixture
    std::string target;   // the play request, "" for none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"by name, any case", "living room", "", "", "/v1/me/player/play?device_id=dev-living-room",
       ""},
      {"by id", "dev-kitchen", "", "", "/v1/me/player/play?device_id=dev-kitchen", ""},
      {"unknown name", "Garage", "", "", "",
       "Garage isn't available to Spotify right now. Turn it on and try again"},
      {"where it plays", "", "", "", "/v1/me/player/play?device_id=dev-living-room", ""},
      {"restricted", "", restricted, "", "",
       "Spotify doesn't let other apps change what plays on Den TV. Use the Spotify app for that "
       "one"},
      {"the one speaker", "", "-", kitchen_only, "/v1/me/player/play?device_id=dev-kitchen", ""},
      {"no speaker", "", "-", R"({"devices":[]})", "/v1/me/player/play", ""},
      {"several speakers", "", "-", "", "/v1/me/player/play", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearAnswers();
    // "-" makes the player answer 204, so the speaker must be picked from the device list.
    if (c.player == "-") fake_->SetAnswer("GET", "/me/player", 204, "");
    if (!c.player.empty() && c.player != "-") fake_->SetAnswer("GET", "/me/player", 200, c.player);
    if (!c.devices.empty()) fake_->SetAnswer("GET", "/me/player/devices", 200, c.devices);
    size_t before = fake_->Requests("/v1/me/player/play").size();
    Status played = client_->Play(ctx_, song, "", c.device);
    std::vector<testing::HttpSeen> plays = fake_->Requests("/v1/me/player/play");
    if (c.error.empty()) {
      ASSERT_TRUE(played) << played.error().message();
      ASSERT_EQ(plays.size(), before + 1);
      EXPECT_EQ(plays.back().method, "PUT");
      EXPECT_EQ(plays.back().target, c.target);
      // The body names only the one song.
      EXPECT_EQ(plays.back().body, R"({"uris":[")" + song + R"("]})");
      EXPECT_EQ(plays.back().Header("Content-Type"), "application/json");
    } else {
      ASSERT_FALSE(played);
      EXPECT_EQ(played.error().message(), c.error);
      EXPECT_EQ(plays.size(), before);
    }
  }
  // A malformed track URI is refused before any request.
  Status bad = client_->Play(ctx_, "spotify:track:nope", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown Spotify item");
}

TEST_F(ClientTest, TheIdleText) {
  SignIn();
  const std::string devices2 =
      R"({"devices":[{"id":"a","name":"Kitchen","type":"Speaker"},{"id":"b","name":"Den","type":"TV"}]})";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  const std::string named =
      "Spotify says nothing is playing on the Spotify account ada@example.com right now. If the "
      "receiver is playing Spotify, it's probably on a different Spotify account: in the Spotify "
      "app, signed in as ada@example.com, tap the speaker icon and choose the receiver, then try "
      "again.";
  const std::string unnamed =
      "Spotify says nothing is playing on the connected Spotify account right now. If the "
      "receiver is playing Spotify, it's probably on a different Spotify account: in the Spotify "
      "app, signed in as that account, tap the speaker icon and choose the receiver, then try "
      "again.";
  // The play refusal with nothing playing becomes this advice. The device list adds "no speakers"
  // or the names Spotify sees, and an unreadable list adds nothing.
  const std::vector<Case> cases = {
      {"no speakers",
       [&] { fake_->SetAnswer("GET", "/me/player/devices", 200, R"({"devices":[]})"); },
       named + " Spotify sees no speakers on this account."},
      {"several speakers", [&] { fake_->SetAnswer("GET", "/me/player/devices", 200, devices2); },
       named + " Speakers Spotify sees on this account: Kitchen, Den."},
      {"speakers unknown", [&] { fake_->SetAnswer("GET", "/me/player/devices", 500, ""); }, named},
      {"nobody known",
       [&] {
         // With no stored name or e-mail and the account look-up failing, the advice cannot name
         // the account.
         ASSERT_TRUE(
             store_->Update([](core::Config& c) { c.spotify.user = c.spotify.email = ""; }));
         fake_->SetAnswer("GET", "/me", 500, "");
         fake_->SetAnswer("GET", "/me/player/devices", 200, R"({"devices":[]})");
       },
       unnamed + " Spotify sees no speakers on this account."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearAnswers();
    fake_->SetAnswer("GET", "/me/player", 204, "");
    fake_->SetAnswer("PUT", "/me/player/play", 404,
                     R"({"error":{"status":404,"message":"Not found"}})");
    c.setup();
    Status played = client_->Play(ctx_, "", "", "");
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().message(), c.want);
  }
}

TEST_F(ClientTest, ControlAndQueue) {
  SignIn();
  struct Case {
    std::string action;
    std::string request;  // "METHOD target", "" for none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"next", "POST /v1/me/player/next", ""},
      {"prev", "POST /v1/me/player/previous", ""},
      {"pause", "PUT /v1/me/player/pause", ""},
      {"play", "PUT /v1/me/player/play?device_id=dev-living-room", ""},
      {"seek:0", "PUT /v1/me/player/seek?position_ms=0", ""},
      {"seek:61000", "PUT /v1/me/player/seek?position_ms=61000", ""},
      {"seek:-5", "", "unknown action"},
      {"seek:abc", "", "unknown action"},
      {"stop", "", "unknown action"},
  };
  // The method and target of the most recent request the fake received.
  auto last = [&] {
    std::vector<testing::HttpSeen> all = fake_->http().Requests();
    return all.back().method + " " + all.back().target;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    size_t before = fake_->http().Requests().size();
    Status done = client_->Control(ctx_, c.action);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(last(), c.request);
      // Control requests carry no body.
      EXPECT_EQ(fake_->http().Requests().back().body, "");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
      EXPECT_EQ(fake_->http().Requests().size(), before);
    }
  }
  ASSERT_TRUE(client_->Queue(ctx_, "spotify:track:Track01xxxxxxxxxxxxxxxx"));
  // The URI's colons are percent-encoded in the queue request.
  EXPECT_EQ(last(), "POST /v1/me/player/queue?uri=spotify%3Atrack%3ATrack01xxxxxxxxxxxxxxxx");
  // Only well-formed song URIs can be queued; albums, malformed ids and "" are refused.
  for (const char* not_song : {"spotify:album:Album01xxxxxxxxxxxxxxxx", "spotify:track:x", ""}) {
    Status q = client_->Queue(ctx_, not_song);
    ASSERT_FALSE(q) << not_song;
    EXPECT_EQ(q.error().message(), "only songs can be added to the queue");
  }
}

TEST_F(ClientTest, Check) {
  auto report = client_->Check(ctx_);
  // Before sign-in all three parts report the same not-connected error.
  const std::string not_linked = "error: Spotify isn't connected. Set it up under Setup > Spotify";
  EXPECT_EQ(report,
            (std::map<std::string, std::string>{
                {"account", not_linked}, {"player", not_linked}, {"speakers", not_linked}}));
  SignIn();
  report = client_->Check(ctx_);
  EXPECT_EQ(
      report["account"],
      R"(id ada123, name "Ada Listener", email "ada@example.com", plan "premium", country "GB")");
  EXPECT_EQ(report["player"],
            R"(playing true, song "Night Drive", on "Living Room" (AVR, id "dev-living-room", )"
            R"(active true, restricted false, private session false))");
  EXPECT_EQ(report["speakers"], "Living Room (AVR, active); Kitchen (Speaker)");
  fake_->SetAnswer("GET", "/me/player", 204, "");
  fake_->SetAnswer("GET", "/me/player/devices", 200, R"({"devices":[]})");
  report = client_->Check(ctx_);
  EXPECT_EQ(report["player"], "(nothing: Spotify answered \"no content\")");
  EXPECT_EQ(report["speakers"], "(none)");
  fake_->SetAnswer("GET", "/me/player", 200, R"({"is_playing":false})");
  EXPECT_EQ(client_->Check(ctx_)["player"], "playing false, no device");
  fake_->SetAnswer("GET", "/me/player", 200, "[1]");
  // A player answer of an unexpected shape is shown as its raw body.
  EXPECT_EQ(client_->Check(ctx_)["player"], "[1]");
}

}  // namespace
}  // namespace tx::spotify
