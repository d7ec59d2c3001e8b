#include "core/store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs.h"
#include "base/log.h"
#include "core/secret.h"

namespace tx::core {

namespace {

constexpr const char* kFileName = "hub.json";
constexpr const char* kKeyFileName = "hub.key";
constexpr int kDefaultPort = 8765;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The extra keys whose values are credentials.
constexpr const char* kSecretKeys[] = {"password", "key", "token"};
// The owner name of the music account's refresh token in Store::sealed_.
constexpr const char* kSpotifyOwner = "spotify";
constexpr const char* kRefreshTokenKey = "refreshToken";

Config Defaults() {
  Config c;
  c.name = DefaultHubName();
  c.port = kDefaultPort;
  return c;
}

// Calls `visit(owner, key, value)` for every credential field of `c`.
template <typename F>
void ForEachSecret(Config& c, F visit) {
  for (DeviceConfig& d : c.devices) {
    for (const char* key : kSecretKeys) {
      auto it = d.extra.find(key);
      if (it != d.extra.end()) visit(d.id, std::string(key), it->second);
    }
  }
  visit(std::string(kSpotifyOwner), std::string(kRefreshTokenKey), c.spotify.refresh_token);
}

}  // namespace

Store::Store(std::string dir, std::string path)
    : dir_(std::move(dir)),
      path_(std::move(path)),
      box_(std::make_unique<SecretBox>(fs::Join(dir_, kKeyFileName))) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  if (Status st = fs::MakeDirs(dir, kDirMode); !st) return Fail(st.error());
  std::unique_ptr<Store> s(new Store(dir, fs::Join(dir, kFileName)));
  std::lock_guard<std::mutex> lock(s->mu_);

  Result<std::string> data = fs::ReadFile(s->path_);
  if (!data && !fs::IsNotFound(data.error())) return Fail(data.error());
  if (!data) {
    s->config_ = Defaults();
    if (Status st = s->SaveLocked(); !st) return Fail(st.error());
    return s;
  }

  Result<OrderedJson> parsed = json::ParseOrdered(*data);
  Result<Config> config = parsed ? ConfigFromJson(*parsed, Defaults()) : Fail(parsed.error());
  if (config) {
    s->config_ = std::move(*config);
    if (s->config_.port == 0) s->config_.port = kDefaultPort;
    s->OpenSecretsLocked();
    return s;
  }

  // Never lose a file that does not parse: set it aside first, and keep it
  // where it is when that fails.
  std::string bad = s->path_ + ".bad";
  // An older ".bad" is replaced.
  if (Status moved = fs::Rename(s->path_, bad); !moved) {
    return Fail(Errorf("{} cannot be read as settings and cannot be moved to {}: {}", s->path_, bad,
                       moved.error().message()));
  }
  // The parser's own message may quote part of the file, so only the
  // decoder's messages (which name a key) are logged.
  if (parsed) {
    Logf("settings: {} cannot be read ({}); moved to {}, starting from defaults", s->path_,
         config.error().message(), bad);
  } else {
    Logf("settings: {} is not JSON; moved to {}, starting from defaults", s->path_, bad);
  }
  s->config_ = Defaults();
  if (Status st = s->SaveLocked(); !st) return Fail(st.error());
  return s;
}

Config Store::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;  // every member is a value, so the copy shares nothing
}

Status Store::Update(const std::function<void(Config&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(config_);
  return SaveLocked();
}

void Store::OpenSecretsLocked() {
  ForEachSecret(config_, [&](const std::string& owner, const std::string& key, std::string& value) {
    if (!SecretBox::IsSealed(value)) return;  // clear text from an older file
    Result<std::string> clear = box_->Open(value);
    if (clear) {
      value = std::move(*clear);
      return;
    }
    Logf("settings: the {} of {} cannot be unlocked on this computer ({}); it is kept as it is",
         key, owner, clear.error().message());
    sealed_[{owner, key}] = std::move(value);
    value.clear();
  });
}

Status Store::SaveLocked() {
  Config out = config_;
  std::map<std::pair<std::string, std::string>, std::string> still_sealed;
  Status failed;
  ForEachSecret(out, [&](const std::string& owner, const std::string& key, std::string& value) {
    if (!failed) return;
    if (value.empty()) {
      auto it = sealed_.find({owner, key});
      if (it != sealed_.end()) {
        value = it->second;
        still_sealed.insert(*it);
      }
      return;
    }
    Result<std::string> sealed = box_->Seal(value);
    if (!sealed) {
      failed = Fail(Wrapf(sealed.error(), "save settings"));
      return;
    }
    value = std::move(*sealed);
  });
  if (!failed) return failed;
  // Values that were replaced, or whose device or key is gone, are dropped.
  sealed_ = std::move(still_sealed);
  std::string bytes = json::Write(ToJson(out), json::Layout::kTabs);
  return fs::ReplaceFile(path_, path_ + ".tmp", bytes, kFileMode);
}

}  // namespace tx::core
