// Tests of the place, network, activity, timer, settings and look-up
// handlers, through the server's router with a real hub and fake drivers.
#include "api/places.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/pairing.h"
#include "base/fs.h"
#include "base/strings.h"
#include "lookup/lookup.h"
#include "testing/apihandlers/handlers_fixture.h"
#include "testing/lookup/fake_lookup.h"

namespace tx::api {
namespace {

using ::testing::ElementsAre;
using testing::FakeScript;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::Eventually;

// The same text that Server::Route sends with status 403 when a route needs the owner and the
// caller is not the hub's own computer.
constexpr char kOwnerOnly[] = "only the hub's own screen can change this";

class HubHandlerTest : public testutil::HandlerTest {};

TEST_F(HubHandlerTest, PlacesNameAndConfirm) {
  AddDriver();
  StoreDevice(core::DeviceConfig{"fake-192-168-1-20", "fake", "192.168.1.20", 0, "", {}});
  Start();
  // The network route's answer is the hub's own view written as JSON plus a newline, so it is kept
  // here and compared whole later.
  const std::string before = Do("GET", "/api/v1/network").body;
  EXPECT_EQ(before, json::Write(core::ToJson(hub_->Network())) + "\n");
  Json view = Body(Do("GET", "/api/v1/network"));
  ASSERT_EQ(view["places"].size(), 1u);
  EXPECT_EQ(view["places"][0]["network"], "192.168.1.0/24");
  EXPECT_EQ(view["places"][0]["devices"], 1);
  EXPECT_FALSE(view["places"][0].contains("name"));

  // A network the computer is not on: the view stays as it was.
  Response r = Do("POST", "/api/v1/places/confirm", R"({"network":"192.168.1.0/24"})");
  // Confirming a place the computer is not on is no error: the answer is the unchanged view and
  // the stored device stays unattached.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, before);
  EXPECT_FALSE(hub_->Attached("fake-192-168-1-20"));

  // Names are stored under the network's canonical form.
  r = Do("PUT", "/api/v1/places", R"({"network":"192.168.1.5/24","name":"Home"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store_->Get().places, (std::map<std::string, std::string>{{"192.168.1.0/24", "Home"}}));
  EXPECT_EQ(Body(r)["places"][0]["name"], "Home");
  EXPECT_EQ(r.body, Do("GET", "/api/v1/network").body);

  // An empty name removes the place's entry instead of storing an empty one.
  r = Do("PUT", "/api/v1/places", R"({"network":"192.168.1.0/24","name":""})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(store_->Get().places.empty());

  struct Refusal {
    std::string route, body, want;
  };
  // Each refused body gives 400 with an error starting as shown. An absent network reads as empty
  // text, so its CIDR error ends right after the colon. A value of the wrong type, or JSON cut
  // short, gives the body error instead.
  for (const Refusal& c : std::vector<Refusal>{
           {"/api/v1/places", R"({"network":"home","name":"Home"})", "invalid CIDR address: home"},
           {"/api/v1/places", R"({"name":"Home"})", "invalid CIDR address: "},
           {"/api/v1/places", R"({"network":24})", "bad request body: "},
           {"/api/v1/places", R"({"network":"192.168.1.0/24","name":"Ho\u0000me"})",
            "the name can't hold control characters"},
           {"/api/v1/places/confirm", R"({"network":false})", "bad request body: "},
           {"/api/v1/places/confirm", R"({"network":)", "bad request body: "},
       }) {
    SCOPED_TRACE(c.body);
    // Only the places route is answered on PUT; the confirm route takes POST.
    r = Do(c.route == "/api/v1/places" ? "PUT" : "POST", c.route, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(ErrorText(r), StartsWith(c.want));
  }
  // None of the refusals above may leave a place behind in the store.
  EXPECT_TRUE(store_->Get().places.empty());
}

TEST_F(HubHandlerTest, ConfirmingTheCurrentPlaceAttaches) {
  auto driver = AddDriver();
  StoreDevice(core::DeviceConfig{"fake-192-168-1-20", "fake", "192.168.1.20", 0, "", {}});
  SetNets({testutil::Net24(192, 168, 1)});
  Start();
  // The stored device stays silent: the place is not confirmed.
  Json view = Body(Do("GET", "/api/v1/network"));
  EXPECT_EQ(view["networks"], Json::array({"192.168.1.0/24"}));
  // While the current place is unconfirmed, the view reports checking and the device is not
  // attached.
  EXPECT_EQ(view["checking"], true);
  EXPECT_FALSE(hub_->Attached("fake-192-168-1-20"));

  Response r = Do("POST", "/api/v1/places/confirm", R"({"network":"192.168.1.0/24"})");
  ASSERT_EQ(r.status, 200) << r.body;
  view = Body(r);
  EXPECT_EQ(view["checking"], false);
  ASSERT_FALSE(view["places"].empty());
  EXPECT_EQ(view["places"][0]["network"], "192.168.1.0/24");
  EXPECT_EQ(view["places"][0]["here"], true);
  // After confirming, the driver must be asked once to attach the stored device at its address;
  // AwaitCount waits for that because attaching happens after the answer.
  EXPECT_TRUE(driver->log().AwaitCount("attach fake-192-168-1-20 192.168.1.20", 1));
  // The device list carries the same network view as the network route.
  EXPECT_EQ(Body(Do("GET", "/api/v1/devices"))["network"], Body(Do("GET", "/api/v1/network")));
}

TEST_F(HubHandlerTest, StartSearch) {
  auto driver =
      AddDriver(FakeScript{.finds = {core::Found{"", "10.0.0.9", 8080, "", "", false, ""}}});
  Start();
  Response r = Do("POST", "/api/v1/network/search");
  EXPECT_EQ(r.status, 200);
  // The search route answers at once and lets the search run on its own task.
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(driver->log().AwaitCount("discover fake", 1));
  // The found list is read only once the hub no longer reports searching.
  ASSERT_TRUE(Eventually([&] { return !hub_->Network().searching; }));
  Json view = Body(Do("GET", "/api/v1/network"));
  ASSERT_EQ(view["found"].size(), 1u);
  EXPECT_EQ(view["found"][0]["host"], "10.0.0.9");
}

// Activities that the hub accepts, named as given, each with one step.
std::string ActivitiesBody(const std::vector<std::string>& names, const std::string& step) {
  // Builds ordered JSON so names keep their given order. The step text must be valid JSON, because
  // its parse result is dereferenced without a check.
  OrderedJson list = OrderedJson::array();
  for (const std::string& n : names) {
    auto s = json::ParseOrdered(step);
    list.push_back(OrderedJson{{"name", n}, {"steps", OrderedJson::array({*s})}});
  }
  return json::Write(OrderedJson{{"activities", list}});
}

TEST_F(HubHandlerTest, StoreActivities) {
  const std::string step = R"({"device":"fake-tv-local","cap":"volume","action":"up"})";
  std::vector<std::string> many;
  // 31 names, one more than the limit named in the "too many" case's error.
  for (int i = 0; i < 31; ++i) many.push_back(fmt::format("A{}", i));
  std::string long_steps = R"({"activities":[{"name":"Long","steps":[)";
  // 61 copies of the step, joined by commas, in one activity; the "too many steps" case expects
  // this to be refused.
  for (int i = 0; i < 61; ++i) long_steps += (i > 0 ? "," : "") + step;
  long_steps += "]}]}";
  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want;  // error prefix, or the answered body
  };
  const std::vector<Case> cases = {
      {"stored", ActivitiesBody({" Watch TV "}, step), 200,
       R"({"activities":[{"id":"watch-tv","name":"Watch TV","steps":[{"device":"fake-tv-local",)"
       R"("cap":"volume","action":"up"}]}]})"
       "\n"},
      {"empty object removes all", "{}", 200, "{\"activities\":[]}\n"},
      {"null removes all", R"({"activities":null})", 200, "{\"activities\":[]}\n"},
      {"no name", ActivitiesBody({"  "}, step), 400,
       "give each activity a name (40 letters at most)"},
      {"control character in a name", ActivitiesBody({"Watch\x1fTV"}, step), 400,
       "give each activity a name (40 letters at most)"},
      {"incomplete step", ActivitiesBody({"Watch"}, R"({"device":"fake-tv-local","cap":"volume"})"),
       400, "Watch has an incomplete step"},
      {"too many steps", long_steps, 400, "Long has too many steps"},
      {"step value nested too deeply",
       ActivitiesBody({"Watch"}, R"({"device":"fake-tv-local","cap":"volume","action":"set",)"
                                 R"("value":)" +
                                     std::string(17, '[') + std::string(17, ']') + "}"),
       400, "Watch has a step value nested too deeply"},
      {"too many", ActivitiesBody(many, step), 400, "30 activities at most"},
      {"not a list", R"({"activities":{"name":"x"}})", 400, "bad request body: "},
      {"step of the wrong type", R"({"activities":[{"name":"x","steps":[{"cap":1}]}]})", 400,
       "bad request body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh hub and store holding one activity "old". An accepted body
    // must replace it, including with an empty list for {} and null, and a refused one must leave
    // it as it was.
    Reset();
    Start();
    ASSERT_TRUE(store_->Update([](core::Config& cfg) {
      cfg.activities = {core::Activity{"old", "Old", "", "", "", {}}};
    }));
    Response r = Do("PUT", "/api/v1/activities", c.body);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 200) {
      EXPECT_EQ(r.body, c.want);
      // What a later GET lists must equal what the PUT answered.
      EXPECT_EQ(Body(Do("GET", "/api/v1/activities"))["activities"], Body(r)["activities"]);
    } else {
      EXPECT_THAT(ErrorText(r), StartsWith(c.want));
      ASSERT_EQ(store_->Get().activities.size(), 1u);
      EXPECT_EQ(store_->Get().activities[0].id, "old");
    }
  }
}

TEST_F(HubHandlerTest, RunActivity) {
  auto driver = AddDriver();
  watch_network_ = false;  // the device is attached by AddDevice alone
  Start();
  std::string id = Add("tv.local");
  Response r = Do("GET", "/api/v1/activities");
  // With nothing stored, the list is empty and "running" is the hub's activity status written as
  // JSON.
  EXPECT_EQ(r.body, R"({"activities":[],"running":)" +
                        json::Write(core::ToJson(hub_->ActivityStatus())) + "}\n");

  ASSERT_EQ(
      Do("PUT", "/api/v1/activities",
         ActivitiesBody({"Louder"}, R"({"device":")" + id + R"(","cap":"volume","action":"up"})"))
          .status,
      200);
  // The activity named "Louder" is reached by the ID "louder".
  r = Do("POST", "/api/v1/activities/louder/run");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // Running it sends its one step to the driver as the command "volume.up" for the added device.
  EXPECT_TRUE(driver->log().AwaitCount("command " + id + " volume.up", 1));
  Json running = Body(Do("GET", "/api/v1/activities"))["running"];
  EXPECT_EQ(running["id"], "louder");
  EXPECT_EQ(running["name"], "Louder");

  // An ID that no stored activity has is answered with 404, not 400.
  r = Do("POST", "/api/v1/activities/nope/run");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorText(r), "no such activity");
}

TEST_F(HubHandlerTest, SleepTimer) {
  Start();
  ASSERT_TRUE(store_->Update([](core::Config& cfg) {
    cfg.activities = {core::Activity{"night", "Night", "", "", "", {}}};
  }));
  Response r = Do("GET", "/api/v1/timer");
  EXPECT_EQ(r.status, 200);
  // With no timer set, the answer is an empty TimerState written as JSON.
  EXPECT_EQ(r.body, json::Write(core::ToJson(core::TimerState{})) + "\n");

  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want_error;  // prefix
    bool want_active;
    std::string want_activity;
  };
  // The cases share one hub and run in order, so a refused case must leave the timer as the last
  // accepted case set it: active with "night". A timer set without an activity gets "all-off". 5.0
  // counts as whole minutes, but 1.5 and 1e19 are body errors. 601 and 3000000000 are outside the
  // range. 0, or an empty body, clears the timer.
  const std::vector<Case> cases = {
      {"set", R"({"minutes":30})", 200, "", true, "all-off"},
      {"with an activity", R"({"minutes":5.0,"activity":"night"})", 200, "", true, "night"},
      {"too long", R"({"minutes":601})", 400, "between 1 minute and 10 hours", true, "night"},
      {"negative", R"({"minutes":-1})", 400, "between 1 minute and 10 hours", true, "night"},
      {"far too long", R"({"minutes":3000000000})", 400, "between 1 minute and 10 hours", true,
       "night"},
      {"beyond whole numbers", R"({"minutes":1e19})", 400, "bad request body: ", true, "night"},
      {"not whole", R"({"minutes":1.5})", 400, "bad request body: ", true, "night"},
      {"text", R"({"minutes":"5"})", 400, "bad request body: ", true, "night"},
      {"unknown activity", R"({"minutes":5,"activity":"nope"})", 400, "no such activity", true,
       "night"},
      {"cleared", R"({"minutes":0})", 200, "", false, ""},
      {"empty body clears", "", 200, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = Do("PUT", "/api/v1/timer", c.body);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    core::TimerState now = hub_->Timer();
    EXPECT_EQ(now.active, c.want_active);
    if (c.want_status == 200) {
      // An accepted change is answered with the timer state that the hub then holds, and a later
      // GET must give the same text.
      EXPECT_EQ(r.body, json::Write(core::ToJson(now)) + "\n");
      EXPECT_EQ(Do("GET", "/api/v1/timer").body, r.body);
    } else {
      EXPECT_THAT(ErrorText(r), StartsWith(c.want_error));
    }
    if (now.active) {
      EXPECT_EQ(now.activity, c.want_activity);
    }
  }
}

// Stores a paired app whose secret is "s3cret" and returns its ID.
std::string StorePairedApp(core::Store& store) {
  // A token that holds only the hash of the secret, so a request can be paired by sending "Bearer
  // s3cret".
  core::Token t{.id = "0123456789ab",
                .name = "Phone",
                .hash = HashSecret("s3cret"),
                .created = Time::FromUnixNanos(1700000000000000000),
                .last_used = Time::FromUnixNanos(1700000000000000000)};
  EXPECT_TRUE(store.Update([&](core::Config& c) { c.tokens.push_back(t); }));
  return t.id;
}

TEST_F(HubHandlerTest, SettingsAreTheOwnersOnly) {
  Start();
  StorePairedApp(*store_);
  ASSERT_TRUE(store_->Update([](core::Config& c) { c.name = "Den"; }));
  // Requests come from a remote address, so the caller is never the owner. Even a paired app gets
  // 403, not 401, because the settings routes check only for the owner.
  for (std::string method : {"GET", "PUT"}) {
    for (bool paired : {true, false}) {
      SCOPED_TRACE(method + (paired ? " paired" : " not paired"));
      std::map<std::string, std::string> headers;
      if (paired) headers["Authorization"] = "Bearer s3cret";
      Response r =
          Do(method, "/api/v1/settings", R"({"name":"Hacked"})", testutil::kRemoteIP, headers);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(ErrorText(r), kOwnerOnly);
    }
  }
  // Neither the refused GET nor the refused PUT may change the stored name.
  EXPECT_EQ(store_->Get().name, "Den");
}

TEST_F(HubHandlerTest, GetSettings) {
  struct Case {
    std::string name;
    std::vector<netutil::IPv4> ips;
    int port;  // the port the answer gives
    std::string want_addresses;
    int listen_port = 0;  // the server's listening port (0: not known, the stored one counts)
  };
  // With listen_port 0 the stored port appears in the answer and in each address; otherwise the
  // server's listening port wins over the stored 8765. An interface with only a public address
  // gives null instead of a list.
  const std::vector<Case> cases = {
      {"two addresses",
       {{192, 168, 1, 20}, {10, 0, 0, 2}},
       8765,
       R"(["http://192.168.1.20:8765","http://10.0.0.2:8765"])"},
      {"stored port", {{192, 168, 1, 20}}, 9000, R"(["http://192.168.1.20:9000"])"},
      {"no private address", {{8, 8, 8, 8}}, 8765, "null"},
      {"listening on another port",
       {{192, 168, 77, 5}},
       18911,
       R"(["http://192.168.77.5:18911"])",
       18911},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    facts_ = testutil::FakeFacts(c.ips);
    Start();
    // Set after Start, because the handlers read the server's fields as each request comes.
    server_->listen_port = c.listen_port;
    StorePairedApp(*store_);
    ASSERT_TRUE(store_->Update([&](core::Config& cfg) {
      cfg.name = "Den";
      cfg.port = c.listen_port ? 8765 : c.port;  // a -listen port is never stored
    }));
    Response r = Do("GET", "/api/v1/settings");
    ASSERT_EQ(r.status, 200) << r.body;
    core::Config cfg = store_->Get();
    // The whole body is compared, so every field, its order and its value matter. Only the stored
    // origins and the tokens' public fields appear, and the site origin comes from the server.
    EXPECT_EQ(r.body,
              R"({"addresses":)" + c.want_addresses + R"(,"allowed_origins":null,"config_path":)" +
                  json::Write(Json(store_->Path())) + R"(,"name":"Den","port":)" +
                  std::to_string(c.port) +
                  R"(,"site_origins":["https://tarnix.example"],"tokens":[{"id":"0123456789ab",)" +
                  R"("name":"Phone","created":)" +
                  json::Write(Json(FormatRFC3339(cfg.tokens[0].created))) + R"(,"lastUsed":)" +
                  json::Write(Json(FormatRFC3339(cfg.tokens[0].last_used))) + "}]}\n");
    // The token's hash must never appear in what the settings return.
    EXPECT_THAT(r.body, Not(HasSubstr(cfg.tokens[0].hash)));
  }
}

TEST_F(HubHandlerTest, PutSettings) {
  Start();
  ASSERT_TRUE(store_->Update([](core::Config& c) {
    c.name = "Den";
    c.allowed_origins = {"https://old.example"};
  }));
  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want_name;
    std::vector<std::string> want_origins;
    std::string want_error = "bad request body: ";
  };
  const std::vector<Case> cases = {
      {"blank name kept", R"({"name":"   "})", 200, "Den", {"https://old.example"}},
      {"name trimmed", R"({"name":" Living room "})", 200, "Living room", {"https://old.example"}},
      {"origins normalised",
       R"({"allowed_origins":"tv.example.com, http://192.168.1.50:3000\nHTTPS://Example.COM/Path?q=1"})",
       200,
       "Living room",
       {"https://tv.example.com", "http://192.168.1.50:3000", "https://example.com"}},
      {"wrong type changes nothing",
       R"({"name":"X","allowed_origins":5})",
       400,
       "Living room",
       {"https://tv.example.com", "http://192.168.1.50:3000", "https://example.com"}},
      {"absent origins kept",
       R"({})",
       200,
       "Living room",
       {"https://tv.example.com", "http://192.168.1.50:3000", "https://example.com"}},
      {"empty origins clear the list", R"({"allowed_origins":""})", 200, "Living room", {}},
      {"control character in the name changes nothing",
       R"({"name":"Den\u0000","allowed_origins":"x.example"})",
       400,
       "Living room",
       {},
       "the name can't hold control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Do("PUT", "/api/v1/settings", c.body);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 200) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else {
      EXPECT_THAT(ErrorText(r), StartsWith(c.want_error));
    }
    core::Config cfg = store_->Get();
    EXPECT_EQ(cfg.name, c.want_name);
    EXPECT_EQ(cfg.allowed_origins, c.want_origins);
  }
  // An empty list shows and is stored as null.
  EXPECT_TRUE(Body(Do("GET", "/api/v1/settings"))["allowed_origins"].is_null());
  Result<std::string> file = fs::ReadFile(store_->Path());
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("\"allowed_origins\": null"));
}

TEST_F(HubHandlerTest, SettingsTellAResetAndAFailedSave) {
  // A file that does not parse, set aside at this start.
  ASSERT_TRUE(fs::WriteFile(store_->Path(), "{", 0600));
  store_.reset();
  auto reopened = core::Store::Open(dir_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(*reopened);
  Start();
  StorePairedApp(*store_);
  const std::string kept = store_->Path() + ".bad";
  Json got = Body(Do("GET", "/api/v1/settings"));
  EXPECT_EQ(got["reset_kept"], kept);
  // The screens of the empty home tell it: paired apps the kept file's name,
  // the owner also its place.
  const std::map<std::string, std::string> paired = {{"Authorization", "Bearer s3cret"}};
  // The owner is told both the kept file's name and its full path, a paired app only the name, and
  // an unpaired caller gets 401 for both reading and dismissing.
  EXPECT_EQ(Do("GET", "/api/v1/settings/reset").body,
            R"({"kept":"hub.json.bad","path":)" + json::Write(Json(kept)) + "}\n");
  EXPECT_EQ(Do("GET", "/api/v1/settings/reset", "", testutil::kRemoteIP, paired).body,
            "{\"kept\":\"hub.json.bad\"}\n");
  EXPECT_EQ(Do("GET", "/api/v1/settings/reset", "", testutil::kRemoteIP).status, 401);
  EXPECT_EQ(Do("DELETE", "/api/v1/settings/reset", "", testutil::kRemoteIP).status, 401);

  // A change that cannot be saved is answered with the save's error and
  // holds in memory.
  std::filesystem::create_directory(store_->Path() + ".tmp");
  Response r = Do("PUT", "/api/v1/settings", R"({"name":"Den"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(ErrorText(r), HasSubstr(store_->Path() + ".tmp"));
  // The refused change still holds in memory.
  EXPECT_EQ(store_->Get().name, "Den");
  // Dismissing the notice needs the same save, so it fails the same way.
  r = Do("DELETE", "/api/v1/settings/reset", "", testutil::kRemoteIP, paired);
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(ErrorText(r), HasSubstr(store_->Path() + ".tmp"));
  std::filesystem::remove(store_->Path() + ".tmp");

  // Dismissed by the household, the notice is gone everywhere.
  r = Do("DELETE", "/api/v1/settings/reset", "", testutil::kRemoteIP, paired);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Do("GET", "/api/v1/settings/reset").body, "{}\n");
  EXPECT_FALSE(Body(Do("GET", "/api/v1/settings")).contains("reset_kept"));
  // Dismissing removes only the notice; the kept file stays on disk.
  EXPECT_TRUE(fs::Exists(kept));
}

TEST_F(HubHandlerTest, StoredOriginsAreAllowed) {
  Start();
  ASSERT_EQ(Do("PUT", "/api/v1/settings", R"({"allowed_origins":"tv.example.com"})").status, 200);
  StorePairedApp(*store_);
  std::map<std::string, std::string> headers = {{"Origin", "https://TV.example.com"},
                                                {"Authorization", "Bearer s3cret"}};
  // The Origin differs from the stored one only in the case of its host, and is still let through,
  // because both sides are put in the normal form of an origin before they are compared. An origin
  // that is not listed is refused with 403 before the route is reached.
  EXPECT_EQ(Do("GET", "/api/v1/timer", "", testutil::kRemoteIP, headers).status, 200);
  headers["Origin"] = "https://other.example.com";
  EXPECT_EQ(Do("GET", "/api/v1/timer", "", testutil::kRemoteIP, headers).status, 403);
}

TEST(ParseAllowedOrigins, Pieces) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" ,\n, ", {}},
      {"a.example,a.example", {"https://a.example", "https://a.example"}},
      {"http://LOCALHOST:5173/x", {"http://localhost:5173"}},
      {"https://", {}},
      {"tv.example.com:8443", {"https://tv.example.com:8443"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAllowedOrigins(c.text), c.want);
  }
}

class LookupHandlerTest : public testutil::HandlerTest {
 protected:
  // Starts fake film and series services and points a real lookup client at them. search_ wraps
  // that client, so the handler reaches the fakes over the network.
  void SetUp() override {
    HandlerTest::SetUp();
    Result<testing::FakeLookup> fake = testing::FakeLookup::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    lookup::Settings s;
    s.film_search = fake_.films->Address();
    s.series_search = fake_.series->Address();
    client_ = std::make_unique<lookup::Client>(s);
    // Captures this, so client_ must last as long as the handlers that call search_.
    search_ = [this](const Context& ctx, std::string_view q, std::string_view country) {
      return client_->Search(ctx, q, country);
    };
  }

  testing::FakeLookup fake_;
  std::unique_ptr<lookup::Client> client_;
};

TEST_F(LookupHandlerTest, Titles) {
  Start();
  Response r = Do("GET", "/api/v1/lookup?q=Dune&country=GB");
  ASSERT_EQ(r.status, 200) << r.body;
  // The expected titles come from the same client with the same text and country, so the test does
  // not depend on what the fakes return.
  std::vector<lookup::Title> want = client_->Search(Context(), "Dune", "GB");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(r.body, "{\"titles\":" + json::Write(lookup::ToJson(want)) + "}\n");
  // The fake film service records each request; the handler must pass the text as "term" and the
  // country unchanged.
  std::vector<testing::FakeTitleService::Request> seen = fake_.films->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].params["term"], "Dune");
  EXPECT_EQ(seen[0].params["country"], "GB");

  // Without a text there is nothing to look up.
  size_t asked = fake_.films->Requests().size() + fake_.series->Requests().size();
  r = Do("GET", "/api/v1/lookup");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"titles\":[]}\n");
  EXPECT_EQ(fake_.films->Requests().size() + fake_.series->Requests().size(), asked);

  // A paired app is needed.
  EXPECT_EQ(Do("GET", "/api/v1/lookup?q=Dune", "", testutil::kRemoteIP).status, 401);
}

}  // namespace
}  // namespace tx::api
