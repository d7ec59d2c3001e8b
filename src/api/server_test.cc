/*
 * Exercises the Server's HTTP handler end to end. Each test opens a store in a fresh temporary
 * folder, builds a Server on a fake clock with a fixed host name, and calls the handler directly
 * through the test client with a chosen remote address, headers and body. The cases cover access
 * levels, the Host and Origin rules, pairing codes with their wrong-try limits and events, tokens
 * with their open streams, quitting, and ReadBody's body rules. Time moves only when a test
 * advances the fake clock, so delays, cool-downs and Retry-After values are checked as exact
 * numbers.
 */
#include "api/server.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "testing/eventually.h"

namespace tx::api {
namespace {

using tx::testing::Eventually;

// kRemote stands for another machine on the network. kLocal is loopback, which AccessLevels shows
// is treated as the owner unless an Origin or Host header rules that out.
constexpr char kRemote[] = "192.168.1.50";
constexpr char kLocal[] = "127.0.0.1";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the created folder's path. A failed
    // ASSERT here ends the test before it runs.
    char tmpl[] = "/tmp/tx-api-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = core::Store::Open(dir_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    // The stored name is what /info reports as "name" and what a successful pairing reports as
    // "hub".
    store_->Update([](core::Config& c) { c.name = "Den"; });
    // Builds the server with no wrong-code delay; tests that check the delay call Make(500ms)
    // again.
    Make(0ms);
  }
  void TearDown() override {
    // The Server goes first, so its destructor stops and joins its spawned tasks before the
    // store's folder is deleted.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Drops the old handler before the assignment below destroys the Server it was built from.
  void Make(Duration wrong_code_delay) {
    handler_ = nullptr;
    // "den-pc" is the owner's Host name; the "DEN-PC:8765" case in AccessLevels shows the match
    // ignores case.
    server_ = std::make_unique<Server>(ServerOptions{
        .clock = &clock_, .wrong_code_delay = wrong_code_delay, .host_name = "den-pc"});
    server_->store = store_.get();
    server_->version = "dev";
    server_->platform = "windows";
    // The one site origin that CrossOrigin expects to be allowed without a stored entry.
    server_->site_origins = {"https://tarnix.example"};
    // Packed web files make non-API paths go to the web layer: /app.js answers 404 with
    // "no-cache".
    server_->web = &PackedWebFiles();
    // Records every code notice, so tests can tell a fresh code (the list grows) from a repeat of
    // the live one (it does not).
    server_->on_pair_code = [this](const std::string& code, const std::string& name) {
      codes_.push_back({code, name});
    };
    // Handler() is taken once, after every field above is set.
    handler_ = server_->Handler();
  }

  // Without a remote, a call comes from kRemote: an unpaired non-owner unless a token is sent.
  Response Do(const std::string& method, const std::string& target,
              std::map<std::string, std::string> headers = {}, std::string body = "",
              std::string remote = kRemote) {
    return testclient::CallHandler(handler_, method, target, remote, std::move(headers), body);
  }
  // A body that does not parse yields a null Json.
  static Json Body(const Response& res) {
    auto j = json::Parse(res.body);
    return j ? *j : Json();
  }
  // Reads the "error" key that Fail writes.
  static std::string Error(const Response& res) { return json::GetString(Body(res), "error"); }

  // Pairs an app from another machine; returns its secret.
  std::string PairApp(const std::string& name = "Phone") {
    // The code is not in the start answer; it comes only through on_pair_code. The name given to
    // /pair, not the one given here, names the token.
    Do("POST", "/api/v1/pair/start", {}, R"({"name":"x"})");
    // If no notice arrived, an empty code fails the EXPECT below instead of throwing on an empty
    // vector.
    std::string code = codes_.empty() ? "" : codes_.back().first;
    Response r = Do("POST", "/api/v1/pair", {}, Json{{"code", code}, {"name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // The secret appears only in this answer; PairingRoutes shows the store keeps just its hash.
    return json::GetString(Body(r), "token");
  }

  std::string dir_;
  FakeClock clock_;
  std::unique_ptr<core::Store> store_;
  std::unique_ptr<Server> server_;
  HttpHandler handler_;
  std::vector<std::pair<std::string, std::string>> codes_;
};

TEST_F(ServerTest, JsonAnswers) {
  Response r = Do("GET", "/api/v1/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  // The keys come out in sorted order. canQuit is false because on_quit is empty, and owner and
  // paired are false for kRemote.
  EXPECT_EQ(r.body,
            R"({"app":"Tarnix","canQuit":false,"canUninstall":false,"name":"Den","owner":false,)"
            R"("paired":false,"platform":"windows","version":"dev"})"
            "\n");

  // on_quit is set after Handler() and the owner still sees canQuit true, so /info reads the field
  // on each request.
  server_->on_quit = [] {};
  Json owner = Body(Do("GET", "/api/v1/info", {}, "", kLocal));
  EXPECT_EQ(owner["owner"], true);
  // The owner also counts as paired; canUninstall stays false because on_uninstall is still empty.
  EXPECT_EQ(owner["paired"], true);
  EXPECT_EQ(owner["canQuit"], true);
  EXPECT_EQ(owner["canUninstall"], false);
}

TEST_F(ServerTest, AccessLevels) {
  std::string secret = PairApp();
  ASSERT_FALSE(secret.empty());
  struct Case {
    std::string name;
    std::string remote;
    std::map<std::string, std::string> headers;
    std::string query;
    // The fixture fills no handler slots, so a caller that passes the level check gets 404 at the
    // empty slot, while 401 or 403 means the caller was refused before reaching it.
    int info, devices, settings;  // statuses; 404 is an allowed caller at an empty slot
  };
  // An https localhost origin is refused outright, /info included. A Host other than localhost or
  // den-pc, or one carrying a user part or a path, turns loopback into an unpaired caller. The
  // Bearer value is trimmed of blanks. A lower-case "bearer" is not read, so the query token
  // counts. An empty "Bearer " gives no token and the query is not read. A paired app reaches the
  // devices slot, but settings stay owner-only.
  const std::vector<Case> cases = {
      {"remote, no token", kRemote, {}, "", 200, 401, 403},
      {"owner, no origin", kLocal, {}, "", 200, 404, 404},
      {"owner, local page", kLocal, {{"Origin", "http://localhost:8765"}}, "", 200, 404, 404},
      {"loopback, https local page",
       kLocal,
       {{"Origin", "https://localhost:8765"}},
       "",
       403,
       403,
       403},
      {"loopback, other host name", kLocal, {{"Host", "evil.example:8765"}}, "", 200, 401, 403},
      {"loopback, own host name", kLocal, {{"Host", "DEN-PC:8765"}}, "", 200, 404, 404},
      {"loopback, host with a user part",
       kLocal,
       {{"Host", "localhost:8765@evil.example"}},
       "",
       200,
       401,
       403},
      {"loopback, host with a path", kLocal, {{"Host", "localhost/x"}}, "", 200, 401, 403},
      {"bearer", kRemote, {{"Authorization", "Bearer " + secret}}, "", 200, 404, 403},
      {"bearer with blanks",
       kRemote,
       {{"Authorization", "Bearer   " + secret + "  "}},
       "",
       200,
       404,
       403},
      {"query token", kRemote, {}, "?token=" + secret, 200, 404, 403},
      {"lower-case bearer falls to the query",
       kRemote,
       {{"Authorization", "bearer " + secret}},
       "?token=" + secret,
       200,
       404,
       403},
      {"empty bearer ignores the query",
       kRemote,
       {{"Authorization", "Bearer "}},
       "?token=" + secret,
       200,
       401,
       403},
      {"wrong secret", kRemote, {{"Authorization", "Bearer x" + secret}}, "", 200, 401, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response info = Do("GET", "/api/v1/info" + c.query, c.headers, "", c.remote);
    Response devices = Do("GET", "/api/v1/devices" + c.query, c.headers, "", c.remote);
    Response settings = Do("PUT", "/api/v1/settings" + c.query, c.headers, "{}", c.remote);
    EXPECT_EQ(info.status, c.info);
    EXPECT_EQ(devices.status, c.devices);
    EXPECT_EQ(settings.status, c.settings);
    // 401 always carries the not-paired text.
    if (c.devices == 401) {
      EXPECT_EQ(Error(devices), "not paired with this hub");
    }
    // The info == 200 check skips the refused-origin case, whose 403 carries the origin refusal
    // instead of the owner text.
    if (c.settings == 403 && c.info == 200) {
      EXPECT_EQ(Error(settings), "only the hub's own screen can change this");
    }
  }
}

// A request with two "Host" headers is refused whoever sends it, whichever
// comes first.
TEST_F(ServerTest, TwoHostHeaders) {
  // Covers both orders and two identical values: the count alone is refused.
  for (const std::vector<std::string>& hosts :
       {std::vector<std::string>{"localhost:8765", "evil.example"},
        std::vector<std::string>{"evil.example", "localhost:8765"},
        std::vector<std::string>{"localhost:8765", "localhost:8765"}}) {
    SCOPED_TRACE(hosts[0] + ", " + hosts[1]);
    // The web root gets the same refusal, so the check comes before any routing to web files.
    for (const char* target : {"/api/v1/info", "/"}) {
      Request req;
      req.method = "GET";
      req.target = target;
      req.remote_ip = kLocal;
      // Builds the request by hand, because Do's std::map can hold only one Host header.
      for (const std::string& h : hosts) req.headers.emplace("Host", h);
      Response res;
      handler_(req, res);
      EXPECT_EQ(res.status, 400) << target;
      EXPECT_EQ(Error(res), "bad request: more than one Host header");
    }
  }
  // One is enough for the owner.
  Response one = Do("GET", "/api/v1/info", {{"Host", "localhost:8765"}}, "", kLocal);
  EXPECT_EQ(Body(one)["owner"], true);
}

TEST_F(ServerTest, CrossOrigin) {
  const std::string refused =
      " is not allowed to use this hub. On the hub's own screen, open Setup and add it under "
      "allowed websites.";
  // A preflight from an origin that is not allowed still gets 204 with its origin echoed; the
  // refusal comes on the real request, as the first case below shows.
  Response pre = Do("OPTIONS", "/api/v1/devices", {{"Origin", "http://192.168.1.50:3000"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "http://192.168.1.50:3000");
  EXPECT_EQ(pre.Header("Vary"), "Origin");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "600");
  // The private-network header is added only when the preflight asks for it, as the next request
  // does.
  EXPECT_EQ(pre.Header("Access-Control-Allow-Private-Network"), "");

  Response pna =
      Do("OPTIONS", "/api/v1/devices",
         {{"Origin", "http://x.example"}, {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(pna.Header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(pna.Header("Access-Control-Allow-Local-Network"), "true");

  struct Case {
    std::string origin;
    int status;
    std::string error;
  };
  store_->Update([](core::Config& c) { c.allowed_origins = {"HTTPS://Friend.example/"}; });
  // A "null" origin gets the refusal text with no origin in front. http localhost on any port is
  // allowed regardless of case; https localhost is not.
  for (const Case& c : std::vector<Case>{
           {"http://192.168.1.50:3000", 403, "http://192.168.1.50:3000" + refused},
           {"null", 403, refused},
           {"https://localhost", 403, "https://localhost" + refused},
           {"HTTP://LOCALHOST:5173", 200, ""},
           {"http://192.168.1.20:8765", 200, ""},  // the hub's own page by its address
           {"https://tarnix.example", 200, ""},
           {"https://friend.example", 200, ""},
       }) {
    SCOPED_TRACE(c.origin);
    Response r = Do("GET", "/api/v1/info", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Error(r), c.error);
    // The origin is echoed even on a refusal, so a browser lets the page read the error text.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.origin);
  }

  // Outside "/api/" and without an origin nothing is added or refused.
  Response web = Do("GET", "/app.js", {{"Origin", "http://192.168.1.50:3000"}});
  EXPECT_EQ(web.status, 404);
  EXPECT_EQ(web.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(web.Header("Access-Control-Allow-Origin"), "");
  Response plain = Do("GET", "/api/v1/info");
  EXPECT_EQ(plain.Header("Access-Control-Allow-Origin"), "");
  // An unknown API path answers 404, while a known path with the wrong method answers 405 listing
  // the methods it takes.
  EXPECT_EQ(Do("GET", "/api/v1/nothing").status, 404);
  Response del = Do("DELETE", "/api/v1/devices");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.Header("Allow"), "GET, HEAD, POST");
}

TEST_F(ServerTest, PairingRoutes) {
  // A body that is not JSON does not stop a start: the requester is named "A browser".
  Response start = Do("POST", "/api/v1/pair/start", {}, "not json");
  EXPECT_EQ(start.status, 200);
  Json sj = Body(start);
  // The answer never carries the code; only the notice and the owner's pending view do.
  EXPECT_FALSE(sj.contains("code"));
  EXPECT_EQ(sj["ok"], true);
  EXPECT_EQ(sj["where"],
            "The code is shown on the hub's screen and on devices already paired with it.");
  ASSERT_EQ(codes_.size(), 1u);
  EXPECT_EQ(codes_[0].second, "A browser");
  // A second start while the code is live gets the same answer and sends no second notice, even
  // with another name.
  EXPECT_EQ(Do("POST", "/api/v1/pair/start", {}, R"({"name":"Other"})").body, start.body);
  EXPECT_EQ(codes_.size(), 1u);  // the same code: no second notice
  std::string code = codes_[0].first;

  // The owner sees the pending code.
  Json pending = Body(Do("GET", "/api/v1/pair/pending", {}, "", kLocal));
  EXPECT_EQ(pending["code"], code);
  EXPECT_EQ(pending["name"], "A browser");
  EXPECT_EQ(pending["expires"], sj["expires"]);

  // A number where the code's text belongs is a body error, not a wrong code.
  Response bad = Do("POST", "/api/v1/pair", {}, R"({"code": 12})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Error(bad).starts_with("bad request body: ")) << bad.body;
  // Blanks alone would read as an empty body, so this 400 comes from the 70000-byte length; the
  // 60000-byte body in PairBodiesAreReadForTheirKeysOnly still passes.
  Response big = Do("POST", "/api/v1/pair", {}, std::string(70000, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(Error(big).starts_with("bad request body: ")) << big.body;
  // A body of null reads as an empty record: no code, so a wrong code.
  Response null_body = Do("POST", "/api/v1/pair", {}, "null");
  EXPECT_EQ(null_body.status, 401) << null_body.body;

  // The code is typed with a blank in the middle and still matches.
  Response ok = Do("POST", "/api/v1/pair", {},
                   Json{{"code", code.substr(0, 3) + " " + code.substr(3)}}.dump());
  ASSERT_EQ(ok.status, 200);
  Json oj = Body(ok);
  EXPECT_EQ(oj["hub"], "Den");
  core::Config cfg = store_->Get();
  ASSERT_EQ(cfg.tokens.size(), 1u);
  EXPECT_EQ(cfg.tokens[0].id, oj["id"]);
  // No name was given to /pair, so the token gets the default name.
  EXPECT_EQ(cfg.tokens[0].name, "Paired app");
  // Only the hash of the secret is stored.
  EXPECT_EQ(cfg.tokens[0].hash, HashSecret(oj["token"].get<std::string>()));

  Json after = Body(Do("GET", "/api/v1/pair/pending", {}, "", kLocal));
  EXPECT_EQ(after["code"], "");
  // A used code is cleared; the pending view then shows an empty code and the zero time.
  EXPECT_EQ(after["expires"], "0001-01-01T00:00:00Z");
  // Pending needs the paired level, so an unpaired kRemote gets 401.
  EXPECT_EQ(Do("GET", "/api/v1/pair/pending").status, 401);
}

TEST_F(ServerTest, RequesterNameIsCut) {
  Do("POST", "/api/v1/pair/start", {}, Json{{"name", "  " + std::string(100, 'a') + " "}}.dump());
  ASSERT_EQ(codes_.size(), 1u);
  // The name is trimmed of blanks, then cut from 100 to 60 characters.
  EXPECT_EQ(codes_[0].second, std::string(60, 'a'));
}

TEST_F(ServerTest, WrongCodesRefuseTheirAddressAndPauseIt) {
  Do("POST", "/api/v1/pair/start");
  std::string code = codes_.at(0).first;
  // Picks a code that differs from the live one, whatever the live one is.
  std::string wrong = code == "000000" ? "111111" : "000000";
  // Five wrong codes from one address: each answers 401 with the same text.
  for (int i = 0; i < 5; ++i) {
    Response r = Do("POST", "/api/v1/pair", {}, Json{{"code", wrong}}.dump());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Error(r), "That code didn't match. Check the code on the hub and try again.");
  }
  // After five wrong tries the address is refused even with the right code.
  EXPECT_EQ(Do("POST", "/api/v1/pair", {}, Json{{"code", code}}.dump()).status, 401);
  Response paused = Do("POST", "/api/v1/pair/start");
  EXPECT_EQ(paused.status, 429);
  EXPECT_EQ(Error(paused), "too many wrong codes; try again in a minute");

  // Another address still pairs meanwhile, with the same code.
  const std::string other = "192.168.1.60";
  // A start from another address gets 200 and the same code, so no new notice is sent.
  ASSERT_EQ(Do("POST", "/api/v1/pair/start", {}, "", other).status, 200);
  ASSERT_EQ(codes_.size(), 1u);
  Response paired = Do("POST", "/api/v1/pair", {}, Json{{"code", code}}.dump(), other);
  EXPECT_EQ(paired.status, 200) << paired.body;

  // 60s is the pair pause. The code was used at 544, so this start makes a new code and a second
  // notice.
  clock_.Advance(60s);
  EXPECT_EQ(Do("POST", "/api/v1/pair/start").status, 200);
  EXPECT_EQ(codes_.size(), 2u);
}

TEST_F(ServerTest, WrongCodeAnswerWaitsOnTheServersTimer) {
  Make(500ms);
  Do("POST", "/api/v1/pair/start");
  // The handler returns at once; the answer carries its wait for the
  // server's timer, so no worker sleeps through it.
  Response wrong = Do("POST", "/api/v1/pair", {}, R"({"code":"x"})");
  EXPECT_EQ(wrong.status, 401);
  // The delay rides on the Response for the server's timer to apply; the handler itself does not
  // sleep.
  EXPECT_EQ(wrong.delay, 500ms);
  Response right = Do("POST", "/api/v1/pair", {}, Json{{"code", codes_.at(0).first}}.dump());
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.delay, Duration::zero());
}

TEST_F(ServerTest, PausedPairingSaysWhenItOpensAndNeverRefusesOthers) {
  // Twenty wrong codes from four addresses pause them, and leave the code
  // live for everyone else.
  Do("POST", "/api/v1/pair/start", {}, "", "192.168.1.70");
  const std::string live = server_->pairing().Now().code;
  for (int i = 0; i < 20; ++i) {
    // i / 5 gives addresses .70 to .73, five wrong codes each.
    const std::string from = fmt::format("192.168.1.{}", 70 + i / 5);
    Do("POST", "/api/v1/pair", {}, Json{{"code", live == "000000" ? "111111" : "000000"}}.dump(),
       from);
  }
  // Wrong tries pause the addresses that make them; the code itself stays live.
  EXPECT_EQ(server_->pairing().Now().code, live);
  Response paused = Do("POST", "/api/v1/pair/start", {}, "", "192.168.1.73");
  EXPECT_EQ(paused.status, 429);
  EXPECT_EQ(Error(paused), "too many wrong codes; try again in a minute");
  // Retry-After starts at the 60s pause and counts down with the clock: 60 - 18 = 42 below.
  EXPECT_EQ(paused.Header("Retry-After"), "60");
  clock_.Advance(18s);
  paused = Do("POST", "/api/v1/pair/start", {}, "", "192.168.1.73");
  EXPECT_EQ(Error(paused), "too many wrong codes; try again in 42 seconds");
  EXPECT_EQ(paused.Header("Retry-After"), "42");

  // A phone that typed nothing wrong starts pairing and pairs; so does the
  // hub's own screen, for another phone.
  size_t before = codes_.size();
  // .99 made no wrong tries and the code is still live, so it gets 200 and no new notice.
  Response phone = Do("POST", "/api/v1/pair/start", {}, R"({"name":"Phone"})", "192.168.1.99");
  EXPECT_EQ(phone.status, 200) << phone.body;
  EXPECT_EQ(codes_.size(), before);
  Response paired = Do("POST", "/api/v1/pair", {}, Json{{"code", live}}.dump(), "192.168.1.99");
  EXPECT_EQ(paired.status, 200) << paired.body;
  // The live code was used at 591, so the owner's start makes a new code with its own name.
  Response own = Do("POST", "/api/v1/pair/start", {}, R"({"name":"Kitchen tablet"})", kLocal);
  EXPECT_EQ(own.status, 200) << own.body;
  ASSERT_EQ(codes_.size(), before + 1);
  EXPECT_EQ(codes_.back().second, "Kitchen tablet");
  paired =
      Do("POST", "/api/v1/pair", {}, Json{{"code", codes_.back().first}}.dump(), "192.168.1.98");
  EXPECT_EQ(paired.status, 200) << paired.body;
}

// Once other devices' wrong codes use up the minute's budget, a phone's
// code is not looked at: it is told to wait, with the seconds, not that
// its code is wrong; the answer waits as a wrong code's does.
TEST_F(ServerTest, HeldPairingSaysSoAndWhenItOpens) {
  Make(500ms);
  // The owner starts pairing here, so no address pause affects the start.
  Do("POST", "/api/v1/pair/start", {}, "", kLocal);
  const std::string code = codes_.at(0).first;
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // 24 wrong codes from .100 to .104 (the last address gets four). In the previous test twenty
  // wrong codes still let .99 pair; twenty-four here hold it.
  for (int i = 0; i < 24; ++i) {
    Response r = Do("POST", "/api/v1/pair", {}, Json{{"code", wrong}}.dump(),
                    fmt::format("192.168.1.{}", 100 + i / 5));
    EXPECT_EQ(r.status, 401) << i;
  }
  clock_.Advance(15s);
  // 15s into the minute the hold has 60 - 15 = 45 seconds left, and the answer carries the same
  // 500ms delay as a wrong code.
  Response held = Do("POST", "/api/v1/pair", {}, Json{{"code", code}}.dump(), "192.168.1.99");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(Error(held), "Other devices on the network are typing wrong codes. Try again in 45 s.");
  EXPECT_EQ(held.Header("Retry-After"), "45");
  EXPECT_EQ(held.delay, 500ms);
  // 15s + 45s makes the full minute; the hold lifts and the same code pairs.
  clock_.Advance(45s);
  Response paired = Do("POST", "/api/v1/pair", {}, Json{{"code", code}}.dump(), "192.168.1.99");
  EXPECT_EQ(paired.status, 200) << paired.body;
}

TEST_F(ServerTest, TokensAndStreams) {
  std::string secret = PairApp();
  std::string id = store_->Get().tokens.at(0).id;
  // A new token's last_used is its creation time.
  Time created = store_->Get().tokens.at(0).last_used;
  auto bearer = std::map<std::string, std::string>{{"Authorization", "Bearer " + secret}};

  // lastUsed is written at most once a minute.
  clock_.Advance(30s);
  Do("GET", "/api/v1/pair/pending", bearer);
  EXPECT_EQ(store_->Get().tokens[0].last_used, created);
  // 30s + 31s = 61s since creation: last_used is rewritten to the current time.
  clock_.Advance(31s);
  Do("GET", "/api/v1/pair/pending", bearer);
  Time touched = store_->Get().tokens[0].last_used;
  EXPECT_EQ(touched, Time::Now(clock_));
  // Only 10s since the last write, so the proof is set but last_used stays as it was.
  clock_.Advance(10s);
  // A valid token proves its connection to the server's places.
  EXPECT_EQ(Do("GET", "/api/v1/pair/pending", bearer).proof, id);
  EXPECT_EQ(store_->Get().tokens[0].last_used, touched);

  // Who also reads the token from a ?token= query, as an event stream's URL carries it.
  Caller app = server_->Who([&] {
    Request r;
    r.remote_ip = kRemote;
    r.target = "/api/v1/events?token=" + secret;
    return r;
  }());
  ASSERT_EQ(app.token_id, id);
  auto stream = server_->WatchStream(app);
  auto owner_stream = server_->WatchStream(Caller{.owner = true, .token_id = ""});
  EXPECT_FALSE(stream->stop_token().stop_requested());

  // Deleting an unknown id or the owner's "self" changes nothing.
  EXPECT_EQ(Body(Do("DELETE", "/api/v1/tokens/nope", {}, "", kLocal))["ok"], true);
  EXPECT_EQ(Body(Do("DELETE", "/api/v1/tokens/self", {}, "", kLocal))["ok"], true);
  EXPECT_EQ(store_->Get().tokens.size(), 1u);
  // Removing a token by id is owner-only, so a paired app gets 403.
  EXPECT_EQ(Do("DELETE", "/api/v1/tokens/" + id, bearer).status, 403);

  Response removed = Do("DELETE", "/api/v1/tokens/" + id, {}, "", kLocal);
  EXPECT_EQ(removed.status, 200);
  // What it proved is taken back with it.
  EXPECT_EQ(removed.revoked, id);
  EXPECT_TRUE(stream->stop_token().stop_requested());
  EXPECT_FALSE(owner_stream->stop_token().stop_requested());
  EXPECT_TRUE(server_->WatchStream(app)->stop_token().stop_requested());
  EXPECT_EQ(Do("GET", "/api/v1/pair/pending", bearer).status, 401);

  // An app forgets itself: its request showed the pairing and takes it back.
  std::string second = PairApp("Tablet");
  // The first token was removed, so the only stored token is the second.
  std::string second_id = store_->Get().tokens.at(0).id;
  Response forgot = Do("DELETE", "/api/v1/tokens/self", {{"Authorization", "Bearer " + second}});
  EXPECT_EQ(forgot.status, 200);
  EXPECT_EQ(forgot.proof, second_id);
  EXPECT_EQ(forgot.revoked, second_id);
  EXPECT_TRUE(store_->Get().tokens.empty());

  // A removal that cannot be saved is answered with the save's error; the
  // token is refused at once all the same.
  for (bool self : {false, true}) {
    SCOPED_TRACE(self ? "self" : "by the owner");
    std::string third = PairApp("Laptop");
    std::string third_id = store_->Get().tokens.at(0).id;
    std::filesystem::create_directory(store_->Path() + ".tmp");
    std::map<std::string, std::string> auth{{"Authorization", "Bearer " + third}};
    Response r = self ? Do("DELETE", "/api/v1/tokens/self", auth)
                      : Do("DELETE", "/api/v1/tokens/" + third_id, {}, "", kLocal);
    // The save's error comes back as 400, yet the token is already gone from memory and is refused
    // at 694.
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(Error(r).find(store_->Path() + ".tmp"), std::string::npos) << Error(r);
    EXPECT_EQ(r.revoked, third_id);
    EXPECT_TRUE(store_->Get().tokens.empty());
    EXPECT_EQ(Do("GET", "/api/v1/pair/pending", auth).status, 401);
    // Removing the folder lets later saves, and the next round's pairing, succeed.
    std::filesystem::remove(store_->Path() + ".tmp");
  }
}

// A pairing whose token cannot be saved leaves its code live, as every
// screen still shows it: once the folder can be written, the same code
// pairs.
TEST_F(ServerTest, PairingWhoseSaveFailsKeepsItsCode) {
  Do("POST", "/api/v1/pair/start", {}, R"({"name":"Phone"})");
  const std::string code = codes_.at(0).first;
  std::filesystem::create_directory(store_->Path() + ".tmp");
  Response failed = Do("POST", "/api/v1/pair", {}, Json{{"code", code}}.dump());
  // The failed save leaves no token and the same code pending.
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_TRUE(store_->Get().tokens.empty());
  EXPECT_EQ(Body(Do("GET", "/api/v1/pair/pending", {}, "", kLocal))["code"], code);
  std::filesystem::remove(store_->Path() + ".tmp");
  Response paired = Do("POST", "/api/v1/pair", {},
                       Json{{"code", code.substr(0, 3) + " " + code.substr(3)}}.dump());
  EXPECT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(store_->Get().tokens.size(), 1u);
  // Once used, the code no longer matches.
  EXPECT_EQ(Do("POST", "/api/v1/pair", {}, Json{{"code", code}}.dump()).status, 401);
}

TEST_F(ServerTest, QuitAndUninstall) {
  // With on_quit and on_uninstall empty, the owner gets each refusal text.
  EXPECT_EQ(Error(Do("POST", "/api/v1/hub/quit", {}, "", kLocal)),
            "this hub can't be stopped from the app");
  EXPECT_EQ(Error(Do("POST", "/api/v1/hub/uninstall", {}, "", kLocal)),
            "uninstall isn't available here");
  std::atomic<bool> quit{false};
  server_->on_quit = [&] { quit = true; };
  // The handler is taken again after on_quit is set.
  handler_ = server_->Handler();
  // Quit is owner-only.
  EXPECT_EQ(Do("POST", "/api/v1/hub/quit").status, 403);
  EXPECT_EQ(Do("POST", "/api/v1/hub/quit", {}, "", kLocal).status, 200);
  // Waits until the spawned task is blocked on the fake clock, so the Advance below reaches it.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_FALSE(quit.load());
  // 300ms is the default quit delay; nothing runs before it passes.
  clock_.Advance(300ms);
  // on_quit runs on the spawned task's thread, so the flag is polled.
  EXPECT_TRUE(Eventually([&] { return quit.load(); }));
}

TEST_F(ServerTest, PairingEvents) {
  core::HubOptions options;
  options.clock = &clock_;
  std::unique_ptr<core::Hub> hub = core::Hub::New(store_.get(), options);
  // With a hub set, pairing events reach its subscribers.
  server_->hub = hub.get();
  std::shared_ptr<core::Subscription> sub = hub->Subscribe();
  // Pops events until one of the wanted type, skipping others; returns null once the queue is
  // empty.
  auto next = [&](const std::string& type) -> OrderedJson {
    for (;;) {
      std::optional<core::Event> e = sub->queue().TryPop();
      if (!e) return nullptr;
      if (e->type == type) return *e->data;
    }
  };
  Do("POST", "/api/v1/pair/start", {}, R"({"name":"Phone"})");
  Do("POST", "/api/v1/pair/start", {}, R"({"name":"Tablet"})");
  std::string code = codes_.at(0).first;
  OrderedJson first = next("pair");
  OrderedJson second = next("pair");
  // The event's keys come in this order, with wrongTries starting at 0.
  EXPECT_EQ(
      json::Write(first),
      json::Write(OrderedJson{
          {"code", code}, {"expires", first["expires"]}, {"name", "Phone"}, {"wrongTries", 0}}));
  // Every request sends the live code again, under its own requester's name.
  EXPECT_EQ(second["code"], code);
  EXPECT_EQ(second["expires"], first["expires"]);
  EXPECT_EQ(second["name"], "Tablet");

  // A wrong try tells the screens that show the code.
  Do("POST", "/api/v1/pair", {}, Json{{"code", code == "000000" ? "111111" : "000000"}}.dump(),
     "192.168.1.77");
  // The wrong try from another address sends the live code again with its count, and the pending
  // view shows the same count.
  OrderedJson wrong = next("pair");
  EXPECT_EQ(wrong["code"], code);
  EXPECT_EQ(wrong["wrongTries"], 1);
  EXPECT_EQ(Body(Do("GET", "/api/v1/pair/pending", {}, "", kLocal))["wrongTries"], 1);

  Response r = Do("POST", "/api/v1/pair", {}, Json{{"code", code}, {"name", " Phone "}}.dump());
  ASSERT_EQ(r.status, 200);
  // The requester's name is trimmed in the paired event.
  OrderedJson paired = next("paired");
  EXPECT_EQ(json::Write(paired),
            json::Write(OrderedJson{{"id", Body(r)["id"]}, {"name", "Phone"}}));
  // Cancels the subscription and unhooks the hub before the hub goes out of scope, since the
  // Server lives on until TearDown.
  sub->Cancel();
  server_->hub = nullptr;
}

// The pairing routes read only their keys of a body, with the body errors
// that a record of those keys would give.
TEST_F(ServerTest, PairBodiesAreReadForTheirKeysOnly) {
  Do("POST", "/api/v1/pair/start");
  const std::string code = codes_.at(0).first;
  // Builds an array of empty objects just over 60000 bytes long.
  std::string objects = "[{}";
  while (objects.size() < 60000) objects += ",{}";
  objects += "]";
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" for any
  };
  // Type errors name the field. The top level must be an object. Unclosed or over-64-level JSON is
  // refused. A null body or null code means no code, so 401. A code below the top level is not
  // read. A large value under another key is read past, and the code after it pairs.
  for (const Case& c : std::vector<Case>{
           {R"({"code":5})", 400,
            R"(bad request body: cannot read number into the text field "code")"},
           {R"({"code":"1","name":{"a":1}})", 400,
            R"(bad request body: cannot read object into the text field "name")"},
           {R"([{"code":"1"}])", 400, "bad request body: cannot read array into an object"},
           {R"("text")", 400, "bad request body: cannot read string into an object"},
           {R"({"code":"1")", 400, ""},
           {R"({"x":)" + std::string(70, '[') + std::string(70, ']') + "}", 400,
            "bad request body: JSON nested deeper than 64 levels"},
           {"null", 401, ""},
           {R"({"code":null})", 401, ""},
           {R"({"x":{"code":")" + code + R"("}})", 401, ""},  // not at the top
           {R"({"x":)" + objects + R"(,"code":")" + code + R"("})", 200, ""},
       }) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // Each expected status uses its own remote string, so the three wrong codes stay under the
    // five that refuse an address, and the final address has made no wrong tries.
    Response r = Do("POST", "/api/v1/pair", {}, c.body, "192.168.1." + std::to_string(c.status));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Error(r), c.error);
    }
    if (c.status == 400) {
      EXPECT_TRUE(Error(r).starts_with("bad request body: ")) << r.body;
    }
  }
}

// n arrays inside each other around `inner`.
std::string Nested(int n, const std::string& inner = "") {
  // For example, Nested(2, "1") gives "[[1]]".
  return std::string(static_cast<size_t>(n), '[') + inner +
         std::string(static_cast<size_t>(n), ']');
}

TEST(ReadBodyTest, Table) {
  struct Case {
    std::string body;
    bool too_large;
    bool ok;
    Json want;
  };
  Json deepest = Json::array();
  // Starts from [] and wraps it kMaxDepth - 2 more times, giving kMaxDepth - 1 arrays: the depth
  // that Nested(kMaxDepth - 1) produces.
  for (int i = 1; i < json::kMaxDepth - 1; ++i) deepest = Json::array({deepest});
  for (const Case& c : std::vector<Case>{
           // Nesting: the object and 63 arrays are the most; one more, or a
           // body deep enough to exhaust a thread's stack, is refused.
           {"{\"a\":" + Nested(json::kMaxDepth - 1) + "}", false, true, Json{{"a", deepest}}},
           {"{\"a\":" + Nested(json::kMaxDepth) + "}", false, false, nullptr},
           {Nested(20000, "1"), false, false, nullptr},
           {"{\"a\":1} " + Nested(20000), false, true, Json{{"a", 1.0}}},
           {"", false, true, Json::object({{"keep", 1.0}})},
           {" \n\t", false, true, Json::object({{"keep", 1.0}})},
           {R"({"a": 5} trailing bytes)", false, true, Json::object({{"a", 5.0}})},
           {R"({"a": 5)", false, false, nullptr},
           {"nope", false, false, nullptr},
           {"{}", true, false, nullptr},
       }) {
    SCOPED_TRACE(c.body);
    Request req;
    req.body = c.body;
    req.body_too_large = c.too_large;
    Json out = Json::object({{"keep", 1.0}});
    Status st = ReadBody(req, &out);
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_TRUE(st.error().message().starts_with("bad request body: ")) << st.error().message();
    }
  }
}

TEST(ReadBodyTest, DeepBodyIsNamedAsSuch) {
  Request req;
  // Even 32700 levels gets the depth message, not a generic parse error.
  req.body = Nested(32700);
  Json out;
  Status st = ReadBody(req, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bad request body: JSON nested deeper than 64 levels");
}

}  // namespace
}  // namespace tx::api
