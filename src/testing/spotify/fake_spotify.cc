// The fake music service. See fake_spotify.h.
#include "testing/spotify/fake_spotify.h"

#include <openssl/sha.h>
#include <stdlib.h>

#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

#ifndef TX_SPOTIFY_TESTDATA
#error "TX_SPOTIFY_TESTDATA must name the fixture folder"
#endif

namespace tx::testing {
namespace {

// Every JSON answer of this fake, whether a token answer, an error or a Web API body, carries this
// content type.
constexpr char kJsonType[] = "application/json; charset=utf-8";

// The fixture file of each Web API path that reads something.
std::string FixtureOf(std::string_view method, std::string_view path) {
  // Only GETs read a fixture. Exact paths are looked up first, then two patterns: "/albums/x"
  // gives album.json and "/playlists/p/items" gives playlist-items.json. The path comes without
  // its query, so "/search?q=a" still maps to search.json.
  if (method != "GET") return "";
  static const std::map<std::string, std::string, std::less<>> kFiles = {
      {"/me", "me.json"},
      {"/me/player", "player.json"},
      {"/me/player/devices", "devices.json"},
      {"/search", "search.json"},
      {"/me/playlists", "playlists.json"},
      {"/me/player/recently-played", "recent.json"},
  };
  if (auto it = kFiles.find(path); it != kFiles.end()) return it->second;
  if (StartsWith(path, "/albums/")) return "album.json";
  if (StartsWith(path, "/playlists/") && EndsWith(path, "/items")) return "playlist-items.json";
  return "";
}

// The player's commands, answered with no content.
bool Command(std::string_view method, std::string_view path) {
  // The key is "METHOD PATH", so only the listed method counts: "POST /me/player/next" is a
  // command, but "GET /me/player/next" is not.
  static const std::set<std::string, std::less<>> kCommands = {
      "PUT /me/player/play",  "PUT /me/player/pause",     "PUT /me/player/seek",
      "POST /me/player/next", "POST /me/player/previous", "POST /me/player/queue"};
  return kCommands.count(fmt::format("{} {}", method, path)) > 0;
}

// The accounts service's error shape, {"error": ..., "error_description": ...}, which differs from
// the Web API's nested shape in APIError below.
void Refuse(httplib::Response& res, int status, std::string_view error,
            std::string_view description) {
  res.status = status;
  res.set_content(json::Write(OrderedJson{{"error", error}, {"error_description", description}}),
                  kJsonType);
}

// The Web API's error shape, {"error": {"status": N, "message": ...}}, with the status repeated in
// the body.
void APIError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(json::Write(OrderedJson{{"error", {{"status", status}, {"message", message}}}}),
                  kJsonType);
}

// The PKCE S256 challenge of a verifier: the base64url text of its SHA-256 digest. Token compares
// it with the challenge that Authorize stored for the code.
std::string Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

}  // namespace

std::string SpotifyTestdata() { return TX_SPOTIFY_TESTDATA; }

std::string QueryValue(std::string_view url, std::string_view key) {
  size_t mark = url.find('?');
  if (mark == std::string_view::npos) return "";
  for (const std::string& pair : Split(url.substr(mark + 1), "&")) {
    if (pair.size() > key.size() && StartsWith(pair, key) && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
  }
  return "";
}

// Fetches the sign-in page with a plain client that does not follow the redirect, so the 302 and
// its Location can be read. A 400 from Authorize fails with its text. A denial succeeds with an
// empty code and "error=access_denied" in the location.
Result<FakeSpotify::Return> FakeSpotify::Visit(const std::string& url) const {
  const std::string base = AccountsBase();
  if (!StartsWith(url, base + "/")) return Fail(Errorf("{} is not this fake's address", url));
  httplib::Client browser(base);
  httplib::Result got = browser.Get(url.substr(base.size()));
  if (!got) return Fail(Errorf("{}: {}", url, httplib::to_string(got.error())));
  if (got->status != 302) return Fail(Errorf("{} answered {}: {}", url, got->status, got->body));
  Return r;
  r.location = got->get_header_value("Location");
  r.code = QueryValue(r.location, "code");
  r.state = QueryValue(r.location, "state");
  return r;
}

// The fake is built before the server, so the handler can capture its raw pointer and options_ is
// already set when the first request arrives. If the server fails to start, the fake is destroyed
// and the error returned.
Result<std::unique_ptr<FakeSpotify>> FakeSpotify::Start(FakeSpotifyOptions options) {
  std::unique_ptr<FakeSpotify> f(new FakeSpotify(std::move(options)));
  auto http = HttpFake::Start(
      f->options_.addr, f->options_.port,
      [raw = f.get()](const HttpSeen& seen, const httplib::Request& req, httplib::Response& res) {
        raw->Serve(seen, req, res);
      },
      f->options_.on_request);
  if (!http) return Fail(http.error());
  f->http_ = std::move(*http);
  return f;
}

// Uses the server's bound port, so with port 0 this gives the port actually chosen.
std::string FakeSpotify::AccountsBase() const {
  return fmt::format("http://{}:{}", http_->addr(), http_->port());
}

std::string FakeSpotify::APIBase() const { return AccountsBase() + "/v1"; }

std::string FakeSpotify::EnvLines() const {
  return fmt::format("TX_SPOTIFY_ACCOUNTS={}\nTX_SPOTIFY_API={}\n", AccountsBase(), APIBase());
}

// Overwrites any earlier values of both variables.
void FakeSpotify::ExportEnv() const {
  setenv("TX_SPOTIFY_ACCOUNTS", AccountsBase().c_str(), 1);
  setenv("TX_SPOTIFY_API", APIBase().c_str(), 1);
}

void FakeSpotify::SetExpiresIn(std::optional<int> seconds) {
  std::lock_guard lock(mu_);
  expires_in_ = seconds;
}

void FakeSpotify::SetRotate(bool rotate) {
  std::lock_guard lock(mu_);
  rotate_ = rotate;
}

void FakeSpotify::SetOmitRefreshToken(bool omit) {
  std::lock_guard lock(mu_);
  omit_refresh_ = omit;
}

// The body is built once here. Token then answers it to every token request, ahead of even the
// client check.
void FakeSpotify::RefuseTokens(std::string error, std::string description, int status) {
  std::lock_guard lock(mu_);
  refusal_ = std::make_pair(status, json::Write(OrderedJson{{"error", std::move(error)},
                                                            {"error_description", description}}));
}

void FakeSpotify::AcceptTokens() {
  std::lock_guard lock(mu_);
  refusal_.reset();
}

// Only the live set is emptied: issued_ still lists the tokens, and refresh tokens stay live, so a
// refresh can still get a working access token.
void FakeSpotify::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  access_.clear();
}

void FakeSpotify::SetDeny(bool deny) {
  std::lock_guard lock(mu_);
  deny_ = deny;
}

std::vector<std::string> FakeSpotify::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::set<std::string> FakeSpotify::LiveRefreshTokens() const {
  std::lock_guard lock(mu_);
  return refresh_;
}

// A later answer for the same method and path replaces the earlier one. The key matches WebAPI's
// lookup, which drops the "/v1" prefix.
void FakeSpotify::SetAnswer(std::string method, std::string path, int status, std::string body) {
  std::lock_guard lock(mu_);
  answers_[method + " " + path] = {status, std::move(body)};
}

void FakeSpotify::ClearAnswers() {
  std::lock_guard lock(mu_);
  answers_.clear();
}

// Copies the whole request log and keeps the entries whose target starts with `prefix`.
std::vector<HttpSeen> FakeSpotify::Requests(std::string_view prefix) const {
  std::vector<HttpSeen> out;
  for (HttpSeen& seen : http_->Requests()) {
    if (StartsWith(seen.target, prefix)) out.push_back(std::move(seen));
  }
  return out;
}

std::string FakeSpotify::Apply(std::string_view line) {
  // Splitting on single spaces and then dropping the empty words lets words be separated by any
  // run of spaces.
  std::vector<std::string> words = Split(TrimSpace(line), " ");
  std::erase(words, "");
  if (words.empty()) return "empty line";
  const std::string& verb = words[0];
  // Shared by the on|off verbs: anything but exactly one "on" or "off" returns the usage text and
  // changes nothing.
  auto flag = [&](auto set) {
    if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return verb + " on|off";
    set(words[1] == "on");
    return verb + " " + words[1];
  };
  if (verb == "expires" && words.size() == 2) {
    if (words[1] == "none") {
      SetExpiresIn(std::nullopt);
    } else {
      // atoi turns a non-number into 0, which is then reported as "expires_in" 0.
      SetExpiresIn(std::atoi(words[1].c_str()));
    }
    return "expires_in " + words[1];
  }
  if (verb == "rotate") return flag([this](bool on) { SetRotate(on); });
  if (verb == "norefresh") return flag([this](bool on) { SetOmitRefreshToken(on); });
  if (verb == "deny") return flag([this](bool on) { SetDeny(on); });
  if (verb == "slow") return flag([this](bool on) { http_->SetSlow(on); });
  if (verb == "refuse" && (words.size() == 2 || words.size() == 3)) {
    // The description is always empty here; the status defaults to 400.
    RefuseTokens(words[1], "", words.size() == 3 ? std::atoi(words[2].c_str()) : 400);
    return "token requests refused with " + words[1];
  }
  if (verb == "accept") {
    AcceptTokens();
    return "token requests accepted";
  }
  if (verb == "expire") {
    ExpireAccessTokens();
    return "access tokens expired";
  }
  if (verb == "clear") {
    ClearAnswers();
    return "scripted answers cleared";
  }
  if (verb == "answer" && words.size() >= 4) {
    // The body is every word after the status, rejoined with single spaces, so runs of spaces
    // inside it collapse.
    std::vector<std::string> rest(words.begin() + 4, words.end());
    SetAnswer(words[1], words[2], std::atoi(words[3].c_str()), Join(rest, " "));
    return fmt::format("{} {} answers {}", words[1], words[2], words[3]);
  }
  return "not understood: expires N|none, rotate|norefresh|deny|slow on|off, refuse ERROR "
         "[STATUS], accept, expire, answer METHOD PATH STATUS [BODY], clear";
}

void FakeSpotify::Serve(const HttpSeen& seen, const httplib::Request& req, httplib::Response& res) {
  // Routing uses the path without its query. Anything outside the three routes answers a
  // plain-text 404.
  if (req.method == "GET" && req.path == "/authorize") return Authorize(req, res);
  if (req.method == "POST" && req.path == "/api/token") return Token(seen, res);
  if (StartsWith(req.path, "/v1/")) return WebAPI(seen, req, res);
  res.status = 404;
  res.set_content("not here", "text/plain");
}

void FakeSpotify::Authorize(const httplib::Request& req, httplib::Response& res) {
  auto param = [&req](const char* key) { return req.get_param_value(key); };
  std::string redirect = param("redirect_uri");
  std::string problem;
  // Each failing check overwrites `problem`, so the last failure in this order is the one
  // reported: a missing redirect_uri wins over a wrong client_id.
  if (param("client_id") != kFakeClientID) problem = "INVALID_CLIENT: Invalid client";
  if (param("response_type") != "code") problem = "unsupported_response_type";
  // 43 characters is the length of a 32-byte SHA-256 digest in unpadded base64url.
  if (param("code_challenge_method") != "S256" || param("code_challenge").size() != 43) {
    problem = "invalid_request: code_challenge";
  }
  if (redirect.empty()) problem = "INVALID_CLIENT: Invalid redirect URI";
  if (!problem.empty()) {
    res.status = 400;
    res.set_content(problem, "text/plain");
    return;
  }
  std::string query;
  {
    std::lock_guard lock(mu_);
    // A denial issues no code and leaves serial_ unchanged.
    if (deny_) {
      query = "error=access_denied";
    } else {
      std::string code = fmt::format("fake-code-{}", ++serial_);
      codes_[code] = Grant{param("code_challenge"), redirect};
      issued_.push_back(code);
      query = "code=" + code;
    }
  }
  // The state is echoed escaped, and it is sent as "state=" even when absent. A redirect address
  // that already has a query gets '&' instead of '?'.
  query += "&state=" + QueryEscape(param("state"));
  res.status = 302;
  res.set_header("Location",
                 redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + query);
}

std::string FakeSpotify::IssueLocked(bool refresh) {
  // serial_ is shared by codes and tokens, so each issued value is unique. For example,
  // "fake-code-1" followed by an exchange yields "fake-access-token-2" and "fake-refresh-token-3".
  std::string access = fmt::format("fake-access-token-{}", ++serial_);
  access_.insert(access);
  issued_.push_back(access);
  OrderedJson answer = {{"access_token", access}, {"token_type", "Bearer"}};
  if (expires_in_) answer["expires_in"] = *expires_in_;
  if (refresh) {
    std::string token = fmt::format("fake-refresh-token-{}", ++serial_);
    refresh_.insert(token);
    issued_.push_back(token);
    answer["refresh_token"] = token;
  }
  answer["scope"] = "user-read-email";
  return json::Write(answer);
}

void FakeSpotify::Token(const HttpSeen& seen, httplib::Response& res) {
  if (!StartsWith(seen.Header("Content-Type"), "application/x-www-form-urlencoded")) {
    return Refuse(res, 400, "invalid_request", "not a form");
  }
  // The form as sent, in its order.
  std::map<std::string, std::string> form;
  std::string last_key;
  for (const std::string& pair : Split(seen.body, "&")) {
    size_t eq = pair.find('=');
    std::string key = httplib::detail::decode_url(pair.substr(0, eq), true);
    std::string value =
        eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
    // Keys must strictly increase, so an unsorted form or a repeated key is refused before any
    // token state is read.
    if (key <= last_key) return Refuse(res, 400, "invalid_request", "form keys out of order");
    last_key = key;
    form[key] = value;
  }

  std::lock_guard lock(mu_);
  // A scripted refusal is checked after the form parses but before the client, so it applies to
  // any client_id.
  if (refusal_) {
    res.status = refusal_->first;
    res.set_content(refusal_->second, kJsonType);
    return;
  }
  // operator[] inserts missing keys as "", so a form without client_id is refused here instead of
  // being counted below.
  if (form["client_id"] != kFakeClientID) {
    return Refuse(res, 400, "invalid_client", "Invalid client");
  }
  const std::string& grant = form["grant_type"];
  if (grant == "authorization_code") {
    // Exactly client_id, code, code_verifier, grant_type and redirect_uri.
    if (form.size() != 5) return Refuse(res, 400, "invalid_request", "unexpected form keys");
    auto it = codes_.find(form["code"]);
    if (it == codes_.end()) return Refuse(res, 400, "invalid_grant", "Invalid authorization code");
    Grant g = it->second;
    // The code is consumed before the redirect and verifier checks, so an exchange that fails
    // those checks still uses it up.
    codes_.erase(it);  // a code works once
    if (g.redirect != form["redirect_uri"]) {
      return Refuse(res, 400, "invalid_grant", "Invalid redirect URI");
    }
    if (Challenge(form["code_verifier"]) != g.challenge) {
      return Refuse(res, 400, "invalid_grant", "code_verifier was incorrect");
    }
    res.set_content(IssueLocked(!omit_refresh_), kJsonType);
    return;
  }
  if (grant == "refresh_token") {
    // Exactly client_id, grant_type and refresh_token.
    if (form.size() != 3) return Refuse(res, 400, "invalid_request", "unexpected form keys");
    auto it = refresh_.find(form["refresh_token"]);
    if (it == refresh_.end()) return Refuse(res, 400, "invalid_grant", "Invalid refresh token");
    // Without rotation the old refresh token stays live and the answer carries no new one; with
    // rotation the old one dies and a fresh one is issued.
    if (rotate_) refresh_.erase(it);
    res.set_content(IssueLocked(rotate_), kJsonType);
    return;
  }
  Refuse(res, 400, "unsupported_grant_type",
         "grant_type must be client_credentials, "
         "authorization_code or refresh_token");
}

void FakeSpotify::WebAPI(const HttpSeen& seen, const httplib::Request& req,
                         httplib::Response& res) {
  // Drops "/v1" and keeps the leading '/', so "/v1/me/player" becomes "/me/player".
  std::string path = req.path.substr(3);  // after "/v1"
  std::string authorization = seen.Header("Authorization");
  std::optional<std::pair<int, std::string>> scripted;
  {
    std::lock_guard lock(mu_);
    // A missing or malformed header answers the same 401 as an expired token.
    if (!StartsWith(authorization, "Bearer ") || !access_.count(authorization.substr(7))) {
      return APIError(res, 401, "The access token expired");
    }
    if (auto it = answers_.find(req.method + " " + path); it != answers_.end()) {
      // The answer is copied out so the lock is released before responding or reading a fixture.
      scripted = it->second;
    }
  }
  // A scripted answer wins over fixtures and commands. An empty scripted body sends the status
  // with no content.
  if (scripted) {
    res.status = scripted->first;
    if (!scripted->second.empty()) res.set_content(scripted->second, kJsonType);
    return;
  }
  if (std::string file = FixtureOf(req.method, path); !file.empty()) {
    Result<std::string> body = fs::ReadFile(fs::Join(options_.data_dir, file));
    // A fixture that cannot be read answers 500 with the read error's message.
    if (!body) return APIError(res, 500, body.error().message());
    res.set_content(*body, kJsonType);
    return;
  }
  if (Command(req.method, path)) {
    res.status = 204;
    return;
  }
  APIError(res, 404, "Service not found");
}

}  // namespace tx::testing
