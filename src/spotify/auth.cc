// The account link of the music client: Client ID, browser sign-in with
// PKCE, the token exchange and refresh, the account's name, unlinking.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/process.h"
#include "base/strings.h"
#include "spotify/parts.h"
#include "spotify/spotify.h"

namespace tx::spotify {
namespace {

// Separated by spaces; in the address EncodeForm turns each space into '+', as the test's kScopes
// shows.
constexpr char kScopes[] =
    "user-read-email user-read-private user-read-playback-state user-modify-playback-state "
    "user-read-currently-playing playlist-read-private playlist-read-collaborative "
    "user-read-recently-played user-library-read";
// A state from LoginURL can be finished only within this time.
constexpr Duration kSignInLife = std::chrono::minutes(15);
// The shortest gap between two account look-ups made by LearnUser.
constexpr Duration kUserEvery = std::chrono::seconds(60);
// CacheLocked clamps expires_in to 0..366 days before it takes off its margin.
constexpr int64_t kLongestLife = 366 * 24 * 3600;  // seconds; keeps the expiry in range
constexpr char kExpired[] = "that sign-in has expired; try Connect Spotify again";
// Reported as user_error when the account's name is known but the service gave no e-mail.
constexpr char kNoEmail[] = "disconnect and connect again to show the account's email address";

// An empty variable counts as unset and gives the fallback.
std::string FromEnv(const char* name, std::string fallback) {
  std::string value = Env(name);
  return value.empty() ? fallback : value;
}

// The token and API clients differ only in their body cap, passed by the constructor: 1 MiB for
// token answers and 4 MiB for API answers.
netutil::HttpOptions HttpOptionsOf(const Settings& settings, size_t max_body) {
  netutil::HttpOptions o;
  o.timeout = settings.timeout;
  o.max_body = max_body;
  o.over_cap = netutil::OverCap::kCut;  // a cut answer fails to decode
  return o;
}

}  // namespace

// Built once and never freed. Callers compare errors against this sentinel with Is(), so it must
// stay one object.
const Error& ErrNotConnected() {
  static const Error* e =
      new Error(Error::Sentinel("Spotify isn't connected. Set it up under Setup > Spotify"));
  return *e;
}

// The environment can point both service bases elsewhere; unset or empty variables keep the
// compiled defaults.
Settings DefaultSettings() {
  Settings s;
  s.accounts = FromEnv("TX_SPOTIFY_ACCOUNTS", s.accounts);
  s.api = FromEnv("TX_SPOTIFY_API", s.api);
  return s;
}

// The HTTP clients are built from settings_, not from the moved-from parameter.
Client::Client(core::Store* store, Settings settings)
    : store_(store),
      settings_(std::move(settings)),
      token_http_(HttpOptionsOf(settings_, 1 << 20)),
      api_http_(HttpOptionsOf(settings_, 4 << 20)) {}

// Linked means both a Client ID and a refresh token are stored. When linked but missing a name or
// e-mail, it asks the service through LearnUser (at most once per kUserEvery) and reports that
// look-up's error in user_error.
AccountStatus Client::Status(const Context& ctx) {
  core::SpotifyConfig sp = store_->Get().spotify;
  AccountStatus s;
  if (!sp.client_id.empty() && !sp.refresh_token.empty() && (sp.user.empty() || sp.email.empty())) {
    s.user_error = LearnUser(ctx);
    // Learning the name may have found the link revoked.
    sp = store_->Get().spotify;
  }
  s.client_id = sp.client_id;
  s.connected = !sp.client_id.empty() && !sp.refresh_token.empty();
  s.user = sp.user;
  s.email = sp.email;
  s.device = sp.device;
  return s;
}

// The ID is trimmed, and an empty one is accepted and unlinks. A different ID resets the whole
// stored Spotify section, device included, while the same ID keeps it. DropToken runs either way,
// so even the same ID drops the cached access token.
tx::Status Client::SetClientID(std::string_view id) {
  std::string clean(TrimSpace(id));
  if (!clean.empty() && !ValidClientID(clean)) {
    return Fail(Error("that doesn't look like a Spotify Client ID (32 letters and numbers)"));
  }
  DropToken();
  return store_->Update([&](core::Config& c) {
    // Same ID: the link and the device stay.
    if (c.spotify.client_id == clean) return;
    c.spotify = core::SpotifyConfig();
    c.spotify.client_id = clean;
  });
}

tx::Status Client::SetDevice(std::string_view name) {
  std::string clean(TrimSpace(name));
  return store_->Update([&](core::Config& c) { c.spotify.device = clean; });
}

// Clears only the link and the account's name and e-mail. The Client ID and the device stay, so
// signing in again needs no new ID.
tx::Status Client::Disconnect() {
  DropToken();
  return store_->Update([](core::Config& c) {
    c.spotify.refresh_token.clear();
    c.spotify.user.clear();
    c.spotify.email.clear();
  });
}

// PKCE: the random verifier stays in memory, keyed by a random state, and only its challenge goes
// into the address. Finish later swaps the state back for the verifier and the redirect.
Result<std::string> Client::LoginURL(std::string_view redirect) {
  std::string client_id = store_->Get().spotify.client_id;
  if (client_id.empty()) return Fail(Error("paste your Spotify Client ID first"));
  if (!RedirectAllowed(redirect)) {
    return Fail(Error(
        "Spotify sign-in needs the app opened from the website, or on the hub's own computer at "
        "http://127.0.0.1"));
  }
  Result<std::string> verifier = RandomString(48);
  if (!verifier) return Fail(verifier.error());
  Result<std::string> state = RandomString(16);
  if (!state) return Fail(state.error());
  {
    std::lock_guard lock(mu_);
    SteadyTime now = settings_.clock->Now();
    // Each new sign-in first drops expired ones, so abandoned sign-ins don't pile up.
    std::erase_if(pending_, [now](const auto& entry) { return entry.second.expires <= now; });
    // The redirect is kept because the token exchange must send the same one again.
    pending_[*state] = Pending{*verifier, std::string(redirect), now + kSignInLife};
  }
  // The keys are listed in alphabetical order, the order the test expects in the address.
  return settings_.accounts + "/authorize?" +
         EncodeForm({{"client_id", client_id},
                     {"code_challenge", Challenge(*verifier)},
                     {"code_challenge_method", "S256"},
                     {"redirect_uri", std::string(redirect)},
                     {"response_type", "code"},
                     {"scope", kScopes},
                     {"show_dialog", "true"},
                     {"state", *state}});
}

// A state works once: its entry is erased whether or not it has expired. A replayed, unknown or
// late state gets the same kExpired message, with no request to the service.
tx::Status Client::Finish(const Context& ctx, std::string_view code, std::string_view state) {
  std::optional<Pending> sign_in;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::string(state));
    if (it != pending_.end()) {
      // A strict comparison: exactly 15 minutes after LoginURL, the sign-in has already expired.
      if (settings_.clock->Now() < it->second.expires) sign_in = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!sign_in) return Fail(Error(kExpired));

  TokenAnswer answer;
  tx::Status got = TokenRequest(ctx,
                                {{"client_id", store_->Get().spotify.client_id},
                                 {"code", std::string(code)},
                                 {"code_verifier", sign_in->verifier},
                                 {"grant_type", "authorization_code"},
                                 {"redirect_uri", sign_in->redirect}},
                                &answer);
  if (!got) return got;
  // A sign-in without a refresh token is refused, and nothing is stored or cached.
  if (answer.refresh_token.empty()) return Fail(Error("Spotify sign-in failed: no refresh token"));
  {
    std::lock_guard lock(mu_);
    epoch_++;  // a refresh of the old link in flight must not cache its token
    CacheLocked(answer, epoch_);
    // Clearing the look-up time lets the next Status ask about the new account at once.
    user_tried_.reset();
    user_err_.clear();
  }
  tx::Status saved =
      store_->Update([&](core::Config& c) { c.spotify.refresh_token = answer.refresh_token; });
  if (!saved) return saved;
  // A failure here is not reported: Status learns the name later.
  if (Result<Me> me = FetchUser(ctx)) StoreUser(*me);
  return {};
}

// Only one refresh runs at a time. A cached token is returned while the clock is before expiry_.
// Otherwise the first caller sets refreshing_ and runs Refresh without the lock. Later callers
// register a Kick and wait up to the time-out for that outcome, then share it.
Result<std::string> Client::Token(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!access_.empty() && settings_.clock->Now() < expiry_) return access_;
    if (!refreshing_) break;
    // Another caller is refreshing: wait for its outcome (a refresh is
    // bounded by the request time-out).
    uint64_t seen = refreshes_;
    Kick done;
    refresh_waiters_.push_back(&done);
    lock.unlock();
    // The lock is released while waiting so the refreshing caller can publish its result.
    Wake woke = settings_.clock->WaitFor(settings_.timeout, ctx.stop_token(), &done);
    lock.lock();
    // Removes this Kick before it goes out of scope, since a finishing refresh notifies every
    // registered waiter.
    std::erase(refresh_waiters_, &done);
    // Only this caller's own stop ends the wait with ErrCanceled.
    if (woke == Wake::kStop) return Fail(ErrCanceled());
    // A refresh that its own caller abandoned tells nothing: try again.
    if (refreshes_ != seen && last_refresh_ &&
        (*last_refresh_ || !(last_refresh_->error().Is(ErrCanceled()) ||
                             last_refresh_->error().Is(ErrDeadlineExceeded())))) {
      return *last_refresh_;
    }
  }
  // refreshing_ stays set through the unlocked Refresh, so newcomers wait instead of starting a
  // second request.
  refreshing_ = true;
  lock.unlock();
  Result<std::string> got = Refresh(ctx);
  lock.lock();
  refreshing_ = false;
  refreshes_++;
  last_refresh_ = got;
  // Waiters are notified under the lock, after last_refresh_ is set, so each one woken sees the
  // new result.
  for (Kick* waiter : refresh_waiters_) waiter->Notify();
  return got;
}

// The epoch is taken before the request, so CacheLocked drops the answer if a Disconnect, a new
// Client ID or a new sign-in happened meanwhile. The refresh token actually sent is kept to
// compare against the store later.
Result<std::string> Client::Refresh(const Context& ctx) {
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    epoch = epoch_;
  }
  core::SpotifyConfig sp = store_->Get().spotify;
  if (sp.client_id.empty() || sp.refresh_token.empty()) return Fail(ErrNotConnected());
  const std::string sent = sp.refresh_token;
  TokenAnswer answer;
  tx::Status got = TokenRequest(
      ctx, {{"client_id", sp.client_id}, {"grant_type", "refresh_token"}, {"refresh_token", sent}},
      &answer);
  if (!got) {
    // Only invalid_grant unlinks; network failures and other refusals leave the stored link alone.
    if (answer.error != "invalid_grant") return Fail(got.error());
    // The refresh token was revoked: unlink, unless another sign-in has
    // replaced it meanwhile.
    bool replaced = false, unlinked = false;
    (void)store_->Update([&](core::Config& c) {
      // The stored token changed during the request: either a new sign-in, or a Disconnect that
      // left it empty.
      if (c.spotify.refresh_token != sent) {
        // A non-empty new token means a new sign-in, so the old refusal is reported as is. An
        // empty one means a Disconnect, so the call reports not connected.
        replaced = !c.spotify.refresh_token.empty();
        return;
      }
      c.spotify.refresh_token.clear();
      c.spotify.user.clear();
      c.spotify.email.clear();
      unlinked = true;
    });
    // The cached token is dropped only when this call itself cleared the link.
    if (unlinked) DropToken();
    if (replaced) return Fail(got.error());
    return Fail(ErrNotConnected());
  }
  {
    std::lock_guard lock(mu_);
    CacheLocked(answer, epoch);
  }
  // A rotated token replaces only the one that was sent, so a Disconnect or new sign-in during the
  // request is not undone.
  if (!answer.refresh_token.empty() && answer.refresh_token != sent) {
    // A save error is ignored: the rotated token stays in memory.
    (void)store_->Update([&](core::Config& c) {
      if (c.spotify.refresh_token == sent) c.spotify.refresh_token = answer.refresh_token;
    });
  }
  // The new access token is returned even when the epoch check kept it out of the cache.
  return answer.access_token;
}

// The body is parsed even on non-200 answers, so Refresh can see the error code, for example
// invalid_grant. answer is reset first, so an undecodable body leaves every field empty.
tx::Status Client::TokenRequest(const Context& ctx, const std::map<std::string, std::string>& form,
                                TokenAnswer* answer) {
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = settings_.accounts + "/api/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = EncodeForm(form);
  Result<netutil::HttpResponse> got = token_http_.Do(ctx, req);
  if (!got) return Fail(Wrapf(got.error(), "can't reach Spotify"));

  *answer = TokenAnswer{};
  if (Result<OrderedJson> body = json::ParseOrdered(got->body); body && body->is_object()) {
    Result<TokenAnswer> read = Decode([&] {
      TokenAnswer a;
      a.access_token = Text(*body, "access_token");
      a.refresh_token = Text(*body, "refresh_token");
      // A missing expires_in stays unset, which CacheLocked treats as already expired.
      if (!Member(*body, "expires_in").is_null()) a.expires_in = Int(*body, "expires_in");
      a.error = Text(*body, "error");
      a.error_description = Text(*body, "error_description");
      return a;
    });
    if (read) {
      *answer = std::move(*read);
    } else if (got->head.code == 200) {
      return Fail(Wrapf(read.error(), "Spotify sign-in failed"));
    }
  }
  // A 200 without an access token also counts as a failure.
  if (got->head.code == 200 && !answer->access_token.empty()) return {};
  // The message uses the description, else the error code, else the status line. A bare 503
  // refusal gives "Spotify sign-in failed: 503 Service Unavailable".
  std::string why = !answer->error_description.empty() ? answer->error_description
                    : !answer->error.empty()           ? answer->error
                                                       : got->head.status;
  return Fail(Errorf("Spotify sign-in failed: {}", why));
}

// The caller holds mu_.
void Client::CacheLocked(const TokenAnswer& answer, uint64_t epoch) {
  if (epoch != epoch_) return;  // the link changed while the request ran
  access_ = answer.access_token;
  // Used until a minute before the service's expiry; without one, the
  // token counts as expired at once.
  int64_t life = std::clamp<int64_t>(answer.expires_in.value_or(0), 0, kLongestLife) - 60;
  expiry_ = settings_.clock->Now() + std::chrono::seconds(life);
}

// Bumping the epoch makes a Refresh or LearnUser still in flight drop its answer.
void Client::DropToken() {
  std::lock_guard lock(mu_);
  access_.clear();
  epoch_++;
  // The last name look-up's failure was about the old link.
  user_tried_.reset();
  user_err_.clear();
}

// The look-up time is set before the request. So calls within kUserEvery, even concurrent ones,
// get the last stored error instead of asking again; before the first answer arrives, that is the
// old value.
std::string Client::LearnUser(const Context& ctx) {
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    SteadyTime now = settings_.clock->Now();
    if (user_tried_ && now - *user_tried_ < kUserEvery) return user_err_;
    user_tried_ = now;
    epoch = epoch_;
  }
  Result<Me> me = FetchUser(ctx);
  // A name without an e-mail still succeeds, but its advice kNoEmail becomes the reported error.
  std::string err = !me ? me.error().message() : me->email.empty() ? kNoEmail : "";
  {
    std::lock_guard lock(mu_);
    // A link that changed meanwhile keeps nothing of the old one's answer.
    if (epoch != epoch_) return err;
    user_err_ = err;
  }
  // A successful answer is stored even when it carries advice.
  if (me) StoreUser(*me);
  return err;
}

// The name falls back to the account id when display_name is empty. The call fails only when
// neither a name nor an e-mail is known.
Result<Client::Me> Client::FetchUser(const Context& ctx) {
  OrderedJson answer;
  if (tx::Status got = Get(ctx, "/me", {}, &answer); !got) return Fail(got.error());
  Result<Me> me = Decode([&] {
    Me m;
    m.name = Text(answer, "display_name");
    if (m.name.empty()) m.name = Text(answer, "id");
    m.email = Text(answer, "email");
    return m;
  });
  if (!me) return me;
  if (me->name.empty() && me->email.empty()) {
    return Fail(Error("Spotify didn't say which account this is"));
  }
  return me;
}

void Client::StoreUser(const Me& me) {
  // A save error is ignored; a Disconnect meanwhile holds.
  (void)store_->Update([&](core::Config& c) {
    // A Disconnect during the look-up leaves no token, and then nothing is written.
    if (c.spotify.refresh_token.empty()) return;
    c.spotify.user = me.name;
    c.spotify.email = me.email;
  });
}

}  // namespace tx::spotify
