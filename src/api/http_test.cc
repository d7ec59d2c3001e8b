/*
 * Checks the router's matching and the request helpers. Literal and wildcard patterns share one
 * table. A GET route also serves HEAD. A path that matches but has no handler for the method gets
 * 405 with an Allow list built from every pattern that matches. Escapes are decoded only inside a
 * capture. A router without a rest-of-path fallback answers 404 for unknown paths. Separate tests
 * cover query and header lookup, path unescaping and host:port splitting.
 */
#include "api/http.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tx::api {
namespace {

// A router with the shapes of the hub's table: literals beside wildcards, a
// GET/POST path, a rest-of-path fallback.
Router TableRouter() {
  Router r;
  // Each handler writes its own name plus one " key=value" per capture, so the body shows which
  // route won and what it captured.
  auto named = [](std::string name) {
    return [name](Request& req, Response& res) {
      res.body = name;
      for (const auto& [k, v] : req.params) res.body += " " + k + "=" + v;
    };
  };
  r.Handle("GET", "/api/v1/devices", named("devices"));
  r.Handle("POST", "/api/v1/devices", named("addDevice"));
  r.Handle("PATCH", "/api/v1/devices/{id}", named("patchDevice"));
  r.Handle("GET", "/api/v1/devices/{id}/presets", named("getPresets"));
  r.Handle("PUT", "/api/v1/devices/{id}/presets", named("putPresets"));
  r.Handle("POST", "/api/v1/devices/{id}/{cap}", named("command"));
  r.Handle("DELETE", "/api/v1/tokens/self", named("forgetSelf"));
  r.Handle("DELETE", "/api/v1/tokens/{id}", named("deleteToken"));
  // The fallback captures everything after the leading "/", so "/" captures an empty path and
  // "/js/app.js" captures "js/app.js".
  r.Handle("GET", "/{path...}", named("web"));
  return r;
}

// Runs one request through the router with only a method and target set, and returns whatever the
// router left in the response.
Response Serve(const Router& r, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  req.target = target;
  Response res;
  r.Serve(req, res);
  return res;
}

TEST(RouterTest, Table) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;   // for 200
    std::string allow;  // for 405
  };
  // In the expected bodies the captures appear alphabetically by name ("cap" before "id"). A POST
  // to ".../presets" falls through to the "{id}/{cap}" route because the presets route has no
  // POST. The 405 Allow lists are sorted and add HEAD wherever GET is present.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/devices", 200, "devices", ""},
      {"HEAD", "/api/v1/devices", 200, "devices", ""},
      {"POST", "/api/v1/devices", 200, "addDevice", ""},
      {"DELETE", "/api/v1/devices", 405, "", "GET, HEAD, POST"},
      {"DELETE", "/api/v1/tokens/self", 200, "forgetSelf", ""},
      {"DELETE", "/api/v1/tokens/abc123", 200, "deleteToken id=abc123", ""},
      {"POST", "/api/v1/devices/tv-1/presets", 200, "command cap=presets id=tv-1", ""},
      {"PUT", "/api/v1/devices/tv-1/presets", 200, "putPresets id=tv-1", ""},
      {"GET", "/api/v1/devices/tv-1/presets?x=1", 200, "getPresets id=tv-1", ""},
      {"DELETE", "/api/v1/devices/tv-1/presets", 405, "", "GET, HEAD, POST, PUT"},
      // An escaped "/" stays inside its segment and is decoded in the capture.
      {"PATCH", "/api/v1/devices/a%2Fb", 200, "patchDevice id=a/b", ""},
      {"POST", "/api/v1/devices/a%2Fb/volume", 200, "command cap=volume id=a/b", ""},
      {"POST", "/api/v1/devices/a%20b/power", 200, "command cap=power id=a b", ""},
      // An empty segment is no capture.
      {"PATCH", "/api/v1/devices/", 405, "", "GET, HEAD"},
      {"GET", "/", 200, "web path=", ""},
      {"GET", "/js/app.js", 200, "web path=js/app.js", ""},
      {"GET", "/api/v1/nothing", 200, "web path=api/v1/nothing", ""},
      {"POST", "/api/v1/nothing", 405, "", "GET, HEAD"},
      {"OPTIONS", "/api/v1/devices", 405, "", "GET, HEAD, POST"},
  };
  Router r = TableRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = Serve(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    // The body is only defined for a handled request, and Allow only for a 405, so each is checked
    // just for its status.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(res.Header("Allow"), c.allow);
    }
  }
}

TEST(RouterTest, NoFallbackGives404) {
  Router r;
  r.Handle("GET", "/api/v1/info", [](Request&, Response& res) { res.body = "info"; });
  struct Case {
    std::string method, target;
    int status;
  };
  // Without a fallback, an unmatched path is 404 whatever the method, while a known path with a
  // wrong method stays 405. A trailing slash or a doubled slash is not matched loosely to
  // "/api/v1/info".
  for (const Case& c : std::vector<Case>{{"GET", "/api/v1/nothing", 404},
                                         {"DELETE", "/api/v1/nothing", 404},
                                         {"POST", "/api/v1/info", 405},
                                         {"GET", "/api/v1/info/", 404},
                                         {"GET", "/api/v1//info", 404}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = Serve(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
  }
}

TEST(RequestTest, QueryAndHeaders) {
  Request req;
  // The query value uses both "%2B" (a literal plus) and "+" (a space), and "token" appears twice.
  req.target = "/api/v1/events?x=1&token=a%2Bb+c&token=second";
  req.headers.emplace("authorization", "Bearer x");
  // Only the first of the repeated "token" values is returned.
  EXPECT_EQ(req.Query("token"), "a+b c");
  EXPECT_EQ(req.Query("x"), "1");
  EXPECT_EQ(req.Query("missing"), "");
  // The header was stored in lower case and is found under different capitalisation.
  EXPECT_EQ(req.Header("Authorization"), "Bearer x");
  EXPECT_EQ(req.RawPath(), "/api/v1/events");
  // A lowercase hex escape is decoded, while the invalid "%zz" and the truncated "%4" are kept as
  // written.
  EXPECT_EQ(PathUnescape("a%2fb%zz%4"), "a/b%zz%4");
}

TEST(SplitHostPortTest, Forms) {
  std::string h, p;
  // An empty host before the colon is accepted. A bracketed IPv6 host comes back without its
  // brackets. A host with no port is refused.
  ASSERT_TRUE(SplitHostPort(":8765", &h, &p));
  EXPECT_EQ(h, "");
  EXPECT_EQ(p, "8765");
  ASSERT_TRUE(SplitHostPort("[::1]:80", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  EXPECT_FALSE(SplitHostPort("localhost", &h, &p));
}

}  // namespace
}  // namespace tx::api
