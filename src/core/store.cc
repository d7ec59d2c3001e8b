#include "core/store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>
#include <vector>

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

// Before a file is set aside as `bad`, an older set-aside file that holds
// something is kept under a name with the time (bad + "-20261217T103000"),
// so the household's settings are never lost to a second damaged file; of
// such copies only kKeptBad stay: the one just made, and the others last
// written. They go by file time, not by the stamps in their names: where
// the clock is behind (no clock battery, time not yet set) the copy just
// made carries the oldest stamp. Failures are logged and ignored.
constexpr size_t kKeptBad = 3;

void KeepOlderBad(const std::string& bad) {
  Result<fs::FileInfo> info = fs::Stat(bad);
  if (!info || info->type != fs::FileInfo::Type::kFile || info->size == 0) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
  std::string kept = bad + "-" + stamp;
  for (int n = 2; fs::Exists(kept); ++n) kept = fmt::format("{}-{}-{}", bad, stamp, n);
  if (Status moved = fs::Rename(bad, kept); !moved) {
    Logf("settings: {} cannot be kept as {}: {}", bad, kept, moved.error().message());
    return;
  }
  const std::string dir = fs::Dir(bad);
  Result<std::vector<std::string>> names = fs::ListDir(dir);
  if (!names) return;
  const std::string prefix = fs::PathText(fs::StdPath(bad).filename()) + "-";
  const std::string kept_name = fs::PathText(fs::StdPath(kept).filename());
  struct Copy {
    std::chrono::system_clock::time_point written;
    std::string path;
  };
  std::vector<Copy> others;
  for (const std::string& name : *names) {
    if (name == kept_name || !name.starts_with(prefix)) continue;
    const std::string path = fs::Join(dir, name);
    Result<fs::FileInfo> copy = fs::Stat(path);
    others.push_back({copy ? copy->written : std::chrono::system_clock::time_point::min(), path});
  }
  std::sort(others.begin(), others.end(), [](const Copy& a, const Copy& b) {
    return std::tie(a.written, a.path) < std::tie(b.written, b.path);
  });
  for (size_t i = 0; i + kKeptBad - 1 < others.size(); ++i) (void)fs::Remove(others[i].path);
}

// Whether two states of what the file lacks tell the same.
bool SameUnsaved(const Store::Unsaved& a, const Store::Unsaved& b) {
  auto text = [](const std::optional<Error>& e) { return e ? e->message() : std::string(); };
  if (a.failed.has_value() != b.failed.has_value() || text(a.failed) != text(b.failed)) {
    return false;
  }
  return std::equal(a.unsealed.begin(), a.unsealed.end(), b.unsealed.begin(), b.unsealed.end(),
                    [](const auto& x, const auto& y) {
                      return x.first == y.first && x.second.message() == y.second.message();
                    });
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
  KeepOlderBad(bad);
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
  s->config_.reset_kept = fs::PathText(fs::StdPath(bad).filename());
  if (Status st = s->SaveLocked(); !st) return Fail(st.error());
  return s;
}

Config Store::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;  // every member is a value, so the copy shares nothing
}

Status Store::Update(const std::function<void(Config&)>& change) {
  bool changed = false;
  Status saved;
  {
    std::lock_guard<std::mutex> lock(mu_);
    change(config_);
    // The reset is no longer news once the home has devices again.
    if (!config_.devices.empty()) config_.reset_kept.clear();
    saved = SaveLocked(&changed);
  }
  if (changed) {
    std::lock_guard<std::mutex> lock(watch_mu_);
    if (watch_) watch_();
  }
  return saved;
}

std::string Store::ResetKept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_.reset_kept.empty() ? "" : fs::Join(dir_, config_.reset_kept);
}

Store::Unsaved Store::Unwritten() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Unsaved{failed_, unsealed_why_};
}

void Store::WatchUnwritten(const void* owner, std::function<void()> watch) {
  std::lock_guard<std::mutex> lock(watch_mu_);
  watch_owner_ = owner;
  watch_ = std::move(watch);
}

void Store::EndWatch(const void* owner) {
  std::lock_guard<std::mutex> lock(watch_mu_);
  if (watch_owner_ != owner) return;
  watch_owner_ = nullptr;
  watch_ = nullptr;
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

Status Store::SaveLocked(bool* changed) {
  Config out = config_;
  std::map<std::pair<std::string, std::string>, std::string> still_sealed, unsealed;
  std::map<std::string, Error> unsealed_why;
  Status failed;
  ForEachSecret(out, [&](const std::string& owner, const std::string& key, std::string& value) {
    if (value.empty()) {
      auto it = sealed_.find({owner, key});
      if (it != sealed_.end()) {
        value = it->second;
        still_sealed.insert(*it);
      }
      return;
    }
    Result<std::string> sealed = box_->Seal(value);
    if (sealed) {
      value = std::move(*sealed);
      return;
    }
    // A value that cannot be sealed is left out of the file (never written
    // in the clear) and stays in memory; the rest is still saved. Its error
    // is reported by the save that brought the value, not by every later one.
    unsealed[{owner, key}] = value;
    unsealed_why.emplace(owner, sealed.error());
    auto was = unsealed_.find({owner, key});
    if (failed && (was == unsealed_.end() || was->second != value)) {
      failed = Fail(Wrapf(sealed.error(), "save settings"));
    }
    value.clear();
  });
  // Values that were replaced, or whose device or key is gone, are dropped.
  sealed_ = std::move(still_sealed);
  unsealed_ = std::move(unsealed);
  std::string bytes = json::Write(ToJson(out), json::Layout::kTabs);
  Status saved = fs::ReplaceFile(path_, path_ + ".tmp", bytes, kFileMode);
  Unsaved now{saved ? std::nullopt : std::optional<Error>(saved.error()), std::move(unsealed_why)};
  if (changed != nullptr) *changed = !SameUnsaved(now, Unsaved{failed_, unsealed_why_});
  failed_ = std::move(now.failed);
  unsealed_why_ = std::move(now.unsealed);
  if (!saved) return saved;
  return failed;
}

}  // namespace tx::core
