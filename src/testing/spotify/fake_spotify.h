// A fake music service for tests: its accounts service (the sign-in page
// and the token endpoint) and its Web API, on one cpp-httplib server on a
// loopback address.
//
//   GET /authorize       checks the sign-in query and redirects (302) to its
//                        redirect_uri with a fresh "code" and the "state",
//                        or with "error=access_denied" while denying.
//   POST /api/token      checks that the form's keys come in sorted order,
//                        then trades a code (once, with the PKCE verifier
//                        that matches its challenge and the same redirect
//                        address) or a live refresh token for tokens; or
//                        answers the scripted refusal.
//   /v1/...              checks the bearer token (401 for one not issued or
//                        expired), then answers a scripted answer for the
//                        method and path, or the fixture file for the path,
//                        or 204 for the player's commands.
//
// Every request is logged by the HTTP side (testing/httpfake).
//
// Thread safety: every method may be called from any thread while the fake
// runs.
#ifndef TX_TESTING_SPOTIFY_FAKE_SPOTIFY_H_
#define TX_TESTING_SPOTIFY_FAKE_SPOTIFY_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/httpfake/http_fake.h"

namespace tx::testing {

// The folder of the fixture answers kept with this fake.
std::string SpotifyTestdata();

// The Client ID the fake's accounts service knows.
inline constexpr char kFakeClientID[] = "0123456789abcdef0123456789ABCDEF";

struct FakeSpotifyOptions {
  std::string addr = "127.0.0.1";
  int port = 0;  // 0: any free one
  std::string data_dir = SpotifyTestdata();
  // Sees every request once it is logged.
  std::function<void(const HttpSeen&)> on_request;
};

// The value of `key` in the query of `url`, as written ("" when absent).
std::string QueryValue(std::string_view url, std::string_view key);

class FakeSpotify {
 public:
  static Result<std::unique_ptr<FakeSpotify>> Start(FakeSpotifyOptions options = {});

  // "http://127.0.0.1:4711", the accounts service's base.
  std::string AccountsBase() const;
  // "http://127.0.0.1:4711/v1", the Web API's base.
  std::string APIBase() const;
  // "TX_SPOTIFY_ACCOUNTS=...\nTX_SPOTIFY_API=...\n".
  std::string EnvLines() const;
  // Sets both variables in this process. Call it while no other thread
  // reads the environment.
  void ExportEnv() const;

  // ---- Tokens.
  // The "expires_in" of the answers (3600 at the start); none: left out.
  void SetExpiresIn(std::optional<int> seconds);
  // Each refresh issues a new refresh token, and the old one dies.
  void SetRotate(bool rotate);
  // The code exchange answers without a refresh token.
  void SetOmitRefreshToken(bool omit);
  // Every token request is answered `status` {"error": error,
  // "error_description": description} until AcceptTokens.
  void RefuseTokens(std::string error, std::string description = "", int status = 400);
  void AcceptTokens();
  // Makes every access token issued so far answer 401.
  void ExpireAccessTokens();
  // The sign-in page redirects with "error=access_denied".
  void SetDeny(bool deny);
  // Every token, code and refresh token issued so far.
  std::vector<std::string> Issued() const;
  // The refresh tokens that work right now.
  std::set<std::string> LiveRefreshTokens() const;

  // ---- Web API.
  // Answers `method` `path` (under /v1, without the query: "/me/player")
  // with `status` and `body` from now on.
  void SetAnswer(std::string method, std::string path, int status, std::string body);
  void ClearAnswers();

  // Applies one line of the command-line tool: "expires N|none",
  // "rotate on|off", "norefresh on|off", "refuse ERROR [STATUS]", "accept",
  // "expire", "deny on|off", "slow on|off", "answer METHOD PATH STATUS
  // [BODY]", "clear". Returns what it did, or why the line is not understood.
  std::string Apply(std::string_view line);

  // Where a browser lands after the sign-in page of `url`.
  struct Return {
    std::string location;  // the whole redirect address
    std::string code;      // its query values, as written
    std::string state;
  };
  // Visits `url` (an address of this fake's sign-in page) as a browser does
  // and reads its redirect; fails unless it answers with one.
  Result<Return> Visit(const std::string& url) const;

  HttpFake& http() { return *http_; }
  // The requests whose target begins with `prefix` ("/api/token").
  std::vector<HttpSeen> Requests(std::string_view prefix) const;

 private:
  explicit FakeSpotify(FakeSpotifyOptions options) : options_(std::move(options)) {}
  void Serve(const HttpSeen& seen, const httplib::Request& req, httplib::Response& res);
  void Authorize(const httplib::Request& req, httplib::Response& res);
  void Token(const HttpSeen& seen, httplib::Response& res);
  void WebAPI(const HttpSeen& seen, const httplib::Request& req, httplib::Response& res);
  // A token answer with a fresh access token; with a fresh refresh token
  // when `refresh` is set. Called with mu_ held.
  std::string IssueLocked(bool refresh);

  struct Grant {
    std::string challenge;
    std::string redirect;
  };

  const FakeSpotifyOptions options_;
  std::unique_ptr<HttpFake> http_;

  mutable std::mutex mu_;
  int serial_ = 0;                                      // guarded by mu_
  std::optional<int> expires_in_ = 3600;                // guarded by mu_
  bool rotate_ = false;                                 // guarded by mu_
  bool omit_refresh_ = false;                           // guarded by mu_
  bool deny_ = false;                                   // guarded by mu_
  std::optional<std::pair<int, std::string>> refusal_;  // guarded by mu_
  std::map<std::string, Grant> codes_;                  // guarded by mu_
  std::set<std::string> access_;                        // guarded by mu_; live access tokens
  std::set<std::string> refresh_;                       // guarded by mu_; live refresh tokens
  std::vector<std::string> issued_;                     // guarded by mu_
  std::map<std::string, std::pair<int, std::string>> answers_;  // "GET /me"; guarded by mu_
};

}  // namespace tx::testing

#endif  // TX_TESTING_SPOTIFY_FAKE_SPOTIFY_H_
