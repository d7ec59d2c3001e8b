// The music-service client: links the hub to one Spotify account and makes
// the Web API calls the music screen needs.
//
// The account link is the settings' `spotify` record: the user's own
// developer Client ID, and the refresh token won by a browser sign-in with
// PKCE (authorization code with an S256 challenge, no client secret). The
// short-lived access token and the sign-ins in progress live only in
// memory. Every Web API call takes its access token from the cache, or
// refreshes it first; at most one refresh is in flight at a time and every
// caller that needs a token meanwhile waits for its outcome.
//
// No error, log line or answer carries a token, a sign-in code, a code
// verifier, an Authorization header or a form body.
//
// Thread safety: a Client may be used from any number of threads at once.
// Its lock guards only the in-memory state and is never held during a
// request; it may be held while the store is changed (the store's lock is a
// leaf).
#ifndef TX_SPOTIFY_SPOTIFY_H_
#define TX_SPOTIFY_SPOTIFY_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/store.h"
#include "netutil/http_client.h"

namespace tx::spotify {

// "Spotify isn't connected. Set it up under Setup > Spotify": nothing is
// linked, or the service revoked the link.
const Error& ErrNotConnected();

// The account link as the web app sees it.
struct AccountStatus {
  std::string client_id;
  bool connected = false;  // a Client ID and a refresh token are stored
  std::string user;        // display name (or account id)
  std::string email;
  std::string user_error;  // why the name could not be learned, for the user
  std::string device;      // the preferred speaker

  // {"clientId", "connected", "user", "email", "userError", "device"}, the
  // last four left out when empty.
  OrderedJson ToJson() const;
};

// One entry of a music list.
struct Item {
  std::string uri;
  std::string name;
  std::string sub;    // the line under the name
  std::string image;  // picture address
  std::string kind;   // "track", "artist", "album" or "playlist"
  bool playable = true;
  bool browse = false;  // albums and playlists: their songs can be listed

  // {"uri", "name", "sub", "image", "kind", "playable", "browse"}, "sub" and
  // "image" left out when empty.
  OrderedJson ToJson() const;
  bool operator==(const Item&) const = default;
};

// {"items": [...]} of a list.
OrderedJson ItemsJson(const std::vector<Item>& items);

// What plays now.
struct NowPlaying {
  bool playing = false;
  std::optional<Item> track;
  std::string device;    // the speaker's name
  int64_t progress = 0;  // milliseconds
  int64_t duration = 0;  // milliseconds; 0 without a track
  std::string context;   // the album or playlist being played

  // {"playing", "track", "device", "progress", "duration", "context"};
  // "track", "device" and "context" left out when absent or empty.
  OrderedJson ToJson() const;
};

// A speaker the account sees.
struct Device {
  std::string id;
  std::string name;
  std::string type;
  bool active = false;

  OrderedJson ToJson() const;  // {"id", "name", "type", "active"}
  bool operator==(const Device&) const = default;
};

// Where the service is and how long a request may take.
struct Settings {
  std::string accounts = "https://accounts.spotify.com";  // the accounts service's origin
  std::string api = "https://api.spotify.com/v1";         // the Web API's base
  std::string dashboard = "developer.spotify.com";        // named in one refusal text
  Duration timeout = std::chrono::seconds(12);            // whole request
  Clock* clock = &Clock::Real();                          // token expiry, sign-in expiry
};

// The real addresses, `accounts` and `api` each replaced by the environment
// variable "TX_SPOTIFY_ACCOUNTS" or "TX_SPOTIFY_API" when that is not empty.
Settings DefaultSettings();

class Client {
 public:
  // A client of the account in `store` (which must outlive it).
  explicit Client(core::Store* store, Settings settings = DefaultSettings());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- The account link.

  // The stored link. When linked but the name or e-mail is unknown, asks
  // the service who the account is (at most once a minute; within that
  // minute the last failure text is repeated). Never fails.
  AccountStatus Status(const Context& ctx);
  // Stores a Client ID (trimmed; 32 hexadecimal digits, or "" to unlink). A
  // different ID replaces the whole link. Fails on a malformed ID or with
  // the store's save error.
  tx::Status SetClientID(std::string_view id);
  // Stores the preferred speaker's name (trimmed); the save error.
  tx::Status SetDevice(std::string_view name);
  // Forgets the refresh token and the account's name; the Client ID and the
  // preferred speaker stay. The save error.
  tx::Status Disconnect();
  // Starts a sign-in that returns to `redirect` (https, or http on
  // 127.0.0.1): the accounts service's sign-in address. The sign-in stays
  // open for 15 minutes.
  Result<std::string> LoginURL(std::string_view redirect);
  // Ends the sign-in of `state` with the code the accounts service handed
  // to its redirect address: trades it for tokens and stores the link.
  tx::Status Finish(const Context& ctx, std::string_view code, std::string_view state);

  // ---- Web API calls. Each fails with ErrNotConnected while nothing is
  // linked, "can't reach Spotify: ..." when the service cannot be reached,
  // and with a sentence for the user when it refuses.

  Result<NowPlaying> Now(const Context& ctx);
  Result<std::vector<Device>> Devices(const Context& ctx);
  // Artists, songs, albums and playlists for `q`; blank gives an empty list
  // without a request.
  Result<std::vector<Item>> Search(const Context& ctx, std::string_view q);
  Result<std::vector<Item>> Playlists(const Context& ctx);
  Result<std::vector<Item>> Recent(const Context& ctx);
  // The songs of an album or playlist URI.
  Result<std::vector<Item>> Tracks(const Context& ctx, std::string_view uri);
  // Plays `uri` (within `context` when given) on the speaker named `device`,
  // or where the account plays; all empty: resumes.
  tx::Status Play(const Context& ctx, std::string_view uri, std::string_view context,
                  std::string_view device);
  // Adds a song to the queue.
  tx::Status Queue(const Context& ctx, std::string_view uri);
  // "next", "prev", "pause", "play" or "seek:" + milliseconds.
  tx::Status Control(const Context& ctx, std::string_view action);
  // What the service says about the account, the player and the speakers,
  // as texts for troubleshooting ({"account", "player", "speakers"}).
  std::map<std::string, std::string> Check(const Context& ctx);

  const Settings& settings() const { return settings_; }

 private:
  struct Pending {
    std::string verifier;
    std::string redirect;
    SteadyTime expires;
  };
  struct TokenAnswer {
    std::string access_token;
    std::string refresh_token;
    std::optional<int64_t> expires_in;
    std::string error;
    std::string error_description;
  };
  struct Me {
    std::string name;  // display name, else id
    std::string email;
  };

  // A valid access token, refreshed when needed.
  Result<std::string> Token(const Context& ctx);
  // Refreshes the access token; called by the one caller that set
  // refreshing_.
  Result<std::string> Refresh(const Context& ctx);
  // One form POST to the token endpoint. On a refusal the decoded answer is
  // left in *answer as well.
  tx::Status TokenRequest(const Context& ctx, const std::map<std::string, std::string>& form,
                          TokenAnswer* answer);
  // Caches `access` under mu_ unless the link changed since `epoch`.
  void CacheLocked(const TokenAnswer& answer, uint64_t epoch);
  void DropToken();
  std::string LearnUser(const Context& ctx);
  Result<Me> FetchUser(const Context& ctx);
  // Stores the account's name while a refresh token is stored.
  void StoreUser(const Me& me);

  // One Web API request: the answer body of a success (empty for no
  // content). A refusal's status is put in *refused when given.
  Result<std::string> Do(const Context& ctx, std::string_view method, std::string_view path,
                         const std::map<std::string, std::string>& query, const OrderedJson* body,
                         int* refused = nullptr);
  // A GET through Do decoded into *out (left null for no content).
  tx::Status Get(const Context& ctx, std::string_view path,
                 const std::map<std::string, std::string>& query, OrderedJson* out,
                 int* refused = nullptr);
  // The id of the speaker to play on; errNothingPlaying when none is known.
  Result<std::string> DeviceID(const Context& ctx, std::string_view name);
  std::string IdleMessage(const Context& ctx);

  core::Store* const store_;
  const Settings settings_;
  const netutil::HttpClient token_http_;  // 1 MiB answers
  const netutil::HttpClient api_http_;    // 4 MiB answers

  std::mutex mu_;
  std::string access_;                               // guarded by mu_; "" = none
  SteadyTime expiry_{};                              // guarded by mu_
  uint64_t epoch_ = 0;                               // guarded by mu_; bumped when the link changes
  bool refreshing_ = false;                          // guarded by mu_
  uint64_t refreshes_ = 0;                           // guarded by mu_; finished refreshes
  std::optional<Result<std::string>> last_refresh_;  // guarded by mu_
  std::vector<Kick*> refresh_waiters_;      // guarded by mu_; callers waiting for a refresh
  std::map<std::string, Pending> pending_;  // guarded by mu_; by state
  std::optional<SteadyTime> user_tried_;    // guarded by mu_
  std::string user_err_;                    // guarded by mu_
};

}  // namespace tx::spotify

#endif  // TX_SPOTIFY_SPOTIFY_H_
