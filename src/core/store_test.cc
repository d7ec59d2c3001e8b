#include "core/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "testing/files/temp_dir.h"

namespace tx::core {
namespace {

using testing::TempDir;

std::string Read(const std::string& path) {
  Result<std::string> data = fs::ReadFile(path);
  return data ? *data : "<" + data.error().message() + ">";
}

void Write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(fs::WriteFile(path, data, 0644));
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::unique_ptr<Store> MustOpen(const std::string& dir) {
  Result<std::unique_ptr<Store>> s = Store::Open(dir);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// The bytes of a first "hub.json".
std::string DefaultFile() {
  return "{\n\t\"name\": " + json::Write(Json(DefaultHubName())) +
         ",\n"
         "\t\"port\": 8765,\n"
         "\t\"allowed_origins\": null,\n"
         "\t\"tokens\": null,\n"
         "\t\"devices\": null,\n"
         "\t\"meta\": {},\n"
         "\t\"remote\": {\n"
         "\t\t\"audio\": \"\",\n"
         "\t\t\"video\": \"\"\n"
         "\t},\n"
         "\t\"spotify\": {}\n"
         "}";
}

// The bytes of "hub.json" after a reset: the defaults and the notice of
// the file kept.
std::string ResetFile() {
  std::string f = DefaultFile();
  return f.substr(0, f.size() - 2) + ",\n\t\"reset_kept\": \"hub.json.bad\"\n}";
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetTestSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetTestSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(StoreTest, FirstStartWritesDefaults) {
  TempDir tmp;
  std::string dir = tmp.Sub("a/b/data");
  auto store = MustOpen(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Path(), dir + "/hub.json");
  EXPECT_EQ(Read(store->Path()), DefaultFile());
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(store->Path()), 0600u);
  EXPECT_FALSE(Exists(store->Path() + ".tmp"));
  EXPECT_FALSE(Exists(dir + "/hub.key"));  // no secret yet, so no key
  Config c = store->Get();
  EXPECT_EQ(c.name, DefaultHubName());
  EXPECT_EQ(c.port, 8765);
}

TEST(StoreTest, UnparsableFileIsSetAside) {
  const char* bad_files[] = {
      "{",
      R"({"name": "Den", "port": "8765"})",  // a value of the wrong type
      "[1, 2]",
      "",
  };
  for (const char* text : bad_files) {
    TempDir tmp;
    Write(tmp.Sub("hub.json"), text);
    Write(tmp.Sub("hub.json.bad"), "older");
    auto store = MustOpen(tmp.path());
    ASSERT_TRUE(store) << text;
    EXPECT_EQ(Read(tmp.Sub("hub.json.bad")), text);
    EXPECT_EQ(Read(tmp.Sub("hub.json")), ResetFile()) << text;
    EXPECT_EQ(store->Get().name, DefaultHubName());
  }
}

TEST(StoreTest, OpenFailures) {
  {
    // An unparsable file that cannot be moved aside is kept and reported.
    TempDir tmp;
    Write(tmp.Sub("hub.json"), "{");
    std::filesystem::create_directories(tmp.Sub("hub.json.bad/x"));
    EXPECT_FALSE(Store::Open(tmp.path()));
    EXPECT_EQ(Read(tmp.Sub("hub.json")), "{");
  }
  {
    // A file that exists but cannot be read.
    TempDir tmp;
    std::filesystem::create_directories(tmp.Sub("hub.json"));
    EXPECT_FALSE(Store::Open(tmp.path()));
  }
  {
    // A data folder that cannot be made.
    TempDir tmp;
    Write(tmp.Sub("file"), "x");
    EXPECT_FALSE(Store::Open(tmp.Sub("file/data")));
  }
}

TEST(StoreTest, NullMetaAndPortZeroReadAsDefaults) {
  TempDir tmp;
  const std::string text = R"({"port": 0, "meta": null})";
  Write(tmp.Sub("hub.json"), text);
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  Config c = store->Get();
  EXPECT_EQ(c.port, 8765);
  EXPECT_TRUE(c.meta.empty());
  EXPECT_EQ(c.name, DefaultHubName());
  EXPECT_EQ(Read(tmp.Sub("hub.json")), text);  // not rewritten on open

  ASSERT_TRUE(store->Update([](Config&) {}));
  EXPECT_EQ(Read(tmp.Sub("hub.json")), DefaultFile());
}

TEST(StoreTest, EmptyNameStaysEmpty) {
  TempDir tmp;
  Write(tmp.Sub("hub.json"), R"({"name": ""})");
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get().name, "");
}

// The four kinds of credential in clear text, as an older file holds them.
constexpr const char* kClearSecrets = R"({
  "devices": [
    {"id": "kodi-den", "driver": "kodi", "host": "den",
     "extra": {"user": "kodi", "password": "pw-secret-1"}},
    {"id": "lgtv-tv", "driver": "lgtv", "host": "tv",
     "extra": {"key": "key-secret-2", "mac": "aa:bb:cc:dd:ee:ff"}},
    {"id": "samsungtv-tv2", "driver": "samsungtv", "host": "tv2",
     "extra": {"token": "token-secret-3"}}
  ],
  "spotify": {"clientId": "client-1", "refreshToken": "refresh-secret-4"}
})";

void ExpectClearSecrets(const Config& c) {
  ASSERT_EQ(c.devices.size(), 3u);
  EXPECT_EQ(c.devices[0].extra.at("password"), "pw-secret-1");
  EXPECT_EQ(c.devices[0].extra.at("user"), "kodi");
  EXPECT_EQ(c.devices[1].extra.at("key"), "key-secret-2");
  EXPECT_EQ(c.devices[1].extra.at("mac"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(c.devices[2].extra.at("token"), "token-secret-3");
  EXPECT_EQ(c.spotify.refresh_token, "refresh-secret-4");
  EXPECT_EQ(c.spotify.client_id, "client-1");
}

size_t Count(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(StoreTest, SecretsClearInMemoryAndProtectedOnDisk) {
  TempDir tmp;
  Write(tmp.Sub("hub.json"), kClearSecrets);
  {
    auto store = MustOpen(tmp.path());
    ASSERT_TRUE(store);
    ExpectClearSecrets(store->Get());
    ASSERT_TRUE(store->Update([](Config&) {}));
  }
  std::string file = Read(tmp.Sub("hub.json"));
  for (const char* secret : {"pw-secret-1", "key-secret-2", "token-secret-3", "refresh-secret-4"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(Count(file, "\"enc1:"), 4u);
  EXPECT_NE(file.find("\"mac\": \"aa:bb:cc:dd:ee:ff\""), std::string::npos);
  EXPECT_NE(file.find("\"user\": \"kodi\""), std::string::npos);
  EXPECT_EQ(Mode(tmp.Sub("hub.key")), 0600u);
  EXPECT_EQ(Read(tmp.Sub("hub.key")).size(), 32u);

  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  ExpectClearSecrets(store->Get());
  // Protected values are written fresh at each save and still open.
  ASSERT_TRUE(store->Update([](Config& c) { c.devices[2].extra["token"] = "token-new"; }));
  store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get().devices[2].extra.at("token"), "token-new");
  EXPECT_EQ(store->Get().devices[0].extra.at("password"), "pw-secret-1");
}

// A file copied to a computer without the key: the values reach readers
// empty, are written back unchanged, and open again once the key returns.
TEST(StoreTest, SecretsThatCannotBeOpenedAreKept) {
  TempDir home;
  Write(home.Sub("hub.json"), kClearSecrets);
  {
    auto store = MustOpen(home.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Update([](Config&) {}));
  }
  std::string sealed_file = Read(home.Sub("hub.json"));

  TempDir away;
  Write(away.Sub("hub.json"), sealed_file);
  LogCapture log;
  auto store = MustOpen(away.path());
  ASSERT_TRUE(store);
  Config c = store->Get();
  EXPECT_EQ(c.devices[0].extra.at("password"), "");
  EXPECT_EQ(c.devices[1].extra.at("key"), "");
  EXPECT_EQ(c.devices[2].extra.at("token"), "");
  EXPECT_EQ(c.spotify.refresh_token, "");
  EXPECT_EQ(c.devices[1].extra.at("mac"), "aa:bb:cc:dd:ee:ff");

  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& [owner, key] :
       std::vector<std::pair<std::string, std::string>>{{"kodi-den", "password"},
                                                        {"lgtv-tv", "key"},
                                                        {"samsungtv-tv2", "token"},
                                                        {"spotify", "refreshToken"}}) {
    size_t n = 0;
    for (const std::string& line : lines) {
      if (line.find(owner) != std::string::npos && line.find(key) != std::string::npos) ++n;
    }
    EXPECT_EQ(n, 1u) << owner << " " << key;
  }
  for (const std::string& line : lines) EXPECT_EQ(line.find("enc1:"), std::string::npos) << line;

  ASSERT_TRUE(store->Update([](Config& c) { c.name = "Away"; }));
  ASSERT_TRUE(store->Update([](Config&) {}));
  EXPECT_EQ(log.Lines().size(), 4u);  // logged once, at opening
  std::string rewritten = Read(away.Sub("hub.json"));
  EXPECT_NE(rewritten.find("\"name\": \"Away\""), std::string::npos);
  // Every protected value comes back byte for byte.
  auto values = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t pos = text.find("\"enc1:"); pos != std::string::npos;
         pos = text.find("\"enc1:", pos + 1)) {
      out.push_back(text.substr(pos, text.find('"', pos + 1) - pos));
    }
    return out;
  };
  EXPECT_EQ(values(rewritten), values(sealed_file));
  EXPECT_EQ(values(rewritten).size(), 4u);

  // A value replaced here is sealed under this computer's own key.
  ASSERT_TRUE(store->Update([](Config& c) { c.devices[2].extra["token"] = "token-here"; }));
  store.reset();
  store = MustOpen(away.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get().devices[2].extra.at("token"), "token-here");
  EXPECT_EQ(store->Get().devices[0].extra.at("password"), "");

  // The key returns: the kept values open again.
  TempDir back;
  Write(back.Sub("hub.json"), rewritten);
  Write(back.Sub("hub.key"), Read(home.Sub("hub.key")));
  store = MustOpen(back.path());
  ASSERT_TRUE(store);
  c = store->Get();
  EXPECT_EQ(c.name, "Away");
  ExpectClearSecrets(c);
}

DeviceConfig KodiWithPassword(const std::string& host, const std::string& password) {
  DeviceConfig d;
  d.id = "kodi-" + host;
  d.driver = "kodi";
  d.host = host;
  d.extra["password"] = password;
  return d;
}

TEST(StoreTest, DamagedKeyIsSetAsideAndANewOneMade) {
  struct Case {
    const char* name;
    std::function<void(const std::string& key_path)> damage;
    const char* kept;  // what hub.key.bad holds, or null for a folder
  };
  const Case cases[] = {
      {"short", [](const std::string& p) { Write(p, std::string(16, 'k')); }, "kkkkkkkkkkkkkkkk"},
      {"empty", [](const std::string& p) { Write(p, ""); }, ""},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p + "/x"); },
       nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    Write(tmp.Sub("hub.json"), kClearSecrets);
    {
      auto store = MustOpen(tmp.path());
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->Update([](Config&) {}));
    }
    const std::string sealed_file = Read(tmp.Sub("hub.json"));
    const std::string old_key = Read(tmp.Sub("hub.key"));
    std::filesystem::remove(tmp.Sub("hub.key"));
    tc.damage(tmp.Sub("hub.key"));

    LogCapture log;
    auto store = MustOpen(tmp.path());
    ASSERT_TRUE(store);
    // The old secrets stay sealed: their devices start without them.
    EXPECT_EQ(store->Get().devices[0].extra.at("password"), "");
    EXPECT_EQ(store->Get().devices[1].extra.at("key"), "");
    if (tc.kept) {
      EXPECT_EQ(Read(tmp.Sub("hub.key.bad")), tc.kept);
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(tmp.Sub("hub.key.bad")));
    }
    for (const std::string& line : log.Lines()) {
      EXPECT_EQ(line.find("enc1:"), std::string::npos) << line;
    }

    // Saves holding a new secret work again, and keep the old ones sealed.
    ASSERT_TRUE(
        store->Update([](Config& c) { c.devices.push_back(KodiWithPassword("new", "pw-new")); }));
    ASSERT_TRUE(store->Update([](Config& c) { c.name = "Renamed"; }));
    EXPECT_EQ(Read(tmp.Sub("hub.key")).size(), 32u);
    std::string file = Read(tmp.Sub("hub.json"));
    EXPECT_EQ(file.find("pw-new"), std::string::npos);
    for (const char* key : {"password", "key", "token", "refreshToken"}) {
      std::string at = std::string("\"") + key + "\": \"enc1:";
      size_t pos = sealed_file.find(at);
      ASSERT_NE(pos, std::string::npos) << key;
      std::string value = sealed_file.substr(pos, sealed_file.find('"', pos + at.size()) - pos);
      EXPECT_NE(file.find(value), std::string::npos) << key;
    }
    store.reset();
    store = MustOpen(tmp.path());
    ASSERT_TRUE(store);
    Config c = store->Get();
    EXPECT_EQ(c.name, "Renamed");
    ASSERT_EQ(c.devices.size(), 4u);
    EXPECT_EQ(c.devices[3].extra.at("password"), "pw-new");

    // The old key put back opens the old secrets again.
    store.reset();
    std::filesystem::remove_all(tmp.Sub("hub.key"));
    Write(tmp.Sub("hub.key"), old_key);
    store = MustOpen(tmp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Get().devices[0].extra.at("password"), "pw-secret-1");
    EXPECT_EQ(store->Get().spotify.refresh_token, "refresh-secret-4");
  }
}

// A secret that cannot be sealed is left out of the file. The save that
// brought it answers the error; later saves write the rest and answer none,
// and the store goes on telling that the secret is only in memory (the hub
// shows that in the device's status) until it can be sealed.
TEST(StoreTest, SecretThatCannotBeSealedDoesNotStopLaterSaves) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  std::atomic<int> told{0};
  store->WatchUnwritten(&told, [&] { ++told; });
  auto unsealed = [&] {
    std::string out;
    for (const auto& [owner, why] : store->Unwritten().unsealed) {
      out += owner + ": " + why.message() + "\n";
    }
    return out;
  };
  // No key yet, and none can be made.
  std::filesystem::create_directories(tmp.Sub("hub.key.tmp/x"));
  Status added =
      store->Update([](Config& c) { c.devices.push_back(KodiWithPassword("den", "pw-den")); });
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message().find("save settings: secret key"), std::string::npos);
  std::string file = Read(store->Path());
  EXPECT_NE(file.find("kodi-den"), std::string::npos);
  EXPECT_EQ(file.find("pw-den"), std::string::npos);
  EXPECT_EQ(store->Get().devices[0].extra.at("password"), "pw-den");
  EXPECT_THAT(unsealed(), ::testing::StartsWith("kodi-den: secret key"));
  EXPECT_FALSE(store->Unwritten().failed);
  EXPECT_EQ(told.load(), 1);

  // Later changes are saved and answer no error, while the store still
  // tells that the password is not in the file.
  ASSERT_TRUE(store->Update([](Config& c) { c.name = "Renamed"; }));
  EXPECT_NE(Read(store->Path()).find("\"name\": \"Renamed\""), std::string::npos);
  EXPECT_THAT(unsealed(), ::testing::StartsWith("kodi-den: secret key"));
  // A new value that cannot be sealed is reported again.
  EXPECT_FALSE(store->Update([](Config& c) { c.devices[0].extra["password"] = "pw-other"; }));
  EXPECT_THAT(unsealed(), ::testing::StartsWith("kodi-den: secret key"));
  EXPECT_EQ(told.load(), 1) << "told again though nothing changed";

  // Once a key can be made, the value is saved sealed.
  std::filesystem::remove_all(tmp.Sub("hub.key.tmp"));
  ASSERT_TRUE(store->Update([](Config&) {}));
  EXPECT_EQ(unsealed(), "");
  EXPECT_EQ(told.load(), 2);
  file = Read(store->Path());
  EXPECT_EQ(file.find("pw-other"), std::string::npos);
  store.reset();
  store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get().devices[0].extra.at("password"), "pw-other");
}

TEST(StoreTest, ResetKeepsOlderSetAsideFiles) {
  TempDir tmp;
  {
    auto store = MustOpen(tmp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->ResetKept(), "");
  }
  // An empty older file is simply replaced.
  Write(tmp.Sub("hub.json.bad"), "");
  Write(tmp.Sub("hub.json"), "{ damaged 0");
  {
    auto store = MustOpen(tmp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->ResetKept(), tmp.Sub("hub.json.bad"));
  }
  auto copies = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("hub.json.bad-")) out.push_back(Read(e.path().string()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(copies().empty());
  for (int i = 1; i <= 4; ++i) {
    Write(tmp.Sub("hub.json"), "{ damaged " + std::to_string(i));
    auto store = MustOpen(tmp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->ResetKept(), tmp.Sub("hub.json.bad"));
    EXPECT_EQ(Read(tmp.Sub("hub.json.bad")), "{ damaged " + std::to_string(i));
  }
  // Each older file was kept with the time in its name; the newest three stay.
  EXPECT_EQ(copies(), (std::vector<std::string>{"{ damaged 1", "{ damaged 2", "{ damaged 3"}));
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("hub.json.bad-")) continue;
    std::string stamp = name.substr(std::string_view("hub.json.bad-").size(), 15);
    EXPECT_EQ(stamp.size(), 15u) << name;
    for (size_t i = 0; i < stamp.size(); ++i) {
      EXPECT_TRUE(i == 8 ? stamp[i] == 'T' : std::isdigit(static_cast<unsigned char>(stamp[i])))
          << name;
    }
  }
}

// The notice of a reset outlives restarts, until the household dismisses it
// or devices are added again.
TEST(StoreTest, ResetNoticeHoldsUntilDismissedOrDevicesAdded) {
  TempDir tmp;
  Write(tmp.Sub("hub.json"), "{ damaged");
  const std::string kept = tmp.Sub("hub.json.bad");
  EXPECT_EQ(MustOpen(tmp.path())->ResetKept(), kept);
  {
    auto store = MustOpen(tmp.path());  // a good file now
    EXPECT_EQ(store->ResetKept(), kept);
    ASSERT_TRUE(store->Update([](Config& c) { c.name = "Den"; }));
    EXPECT_EQ(store->ResetKept(), kept);
    ASSERT_TRUE(store->Update([](Config& c) { c.reset_kept.clear(); }));
    EXPECT_EQ(store->ResetKept(), "");
  }
  EXPECT_EQ(MustOpen(tmp.path())->ResetKept(), "");

  Write(tmp.Sub("hub.json"), "{ damaged again");
  EXPECT_EQ(MustOpen(tmp.path())->ResetKept(), kept);
  {
    auto store = MustOpen(tmp.path());
    ASSERT_TRUE(store->Update([](Config& c) { c.devices.push_back(KodiWithPassword("den", "")); }));
    EXPECT_EQ(store->ResetKept(), "");
    // A home emptied again does not bring the old notice back.
    ASSERT_TRUE(store->Update([](Config& c) { c.devices.clear(); }));
    EXPECT_EQ(store->ResetKept(), "");
  }
  EXPECT_EQ(MustOpen(tmp.path())->ResetKept(), "");
}

// Kept copies go by file time: on a computer whose clock is behind, the
// copy made now carries the oldest stamp and the oldest time, and stays.
TEST(StoreTest, KeptCopiesOutliveAClockBehind) {
  TempDir tmp;
  namespace sfs = std::filesystem;
  const sfs::file_time_type later =
      sfs::file_time_type::clock::now() + std::chrono::hours(24 * 400);
  for (int i = 1; i <= 3; ++i) {
    const std::string copy = tmp.Sub(fmt::format("hub.json.bad-2099010{}T000000", i));
    Write(copy, "{ from the future " + std::to_string(i));
    sfs::last_write_time(copy, later + std::chrono::hours(i));
  }
  Write(tmp.Sub("hub.json.bad"), "{ damaged before");
  sfs::last_write_time(tmp.Sub("hub.json.bad"), later - std::chrono::hours(24 * 800));
  Write(tmp.Sub("hub.json"), "{ damaged now");
  ASSERT_TRUE(MustOpen(tmp.path()));

  std::map<std::string, std::string> copies;
  for (const auto& e : sfs::directory_iterator(tmp.path())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("hub.json.bad-")) copies[name] = Read(e.path().string());
  }
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_FALSE(copies.contains("hub.json.bad-20990101T000000")) << "the first written stays";
  EXPECT_TRUE(copies.contains("hub.json.bad-20990102T000000"));
  EXPECT_TRUE(copies.contains("hub.json.bad-20990103T000000"));
  std::vector<std::string> texts;
  for (const auto& [name, text] : copies) texts.push_back(text);
  EXPECT_THAT(texts, ::testing::Contains("{ damaged before")) << "the copy just made is gone";
  EXPECT_EQ(Read(tmp.Sub("hub.json.bad")), "{ damaged now");
}

TEST(StoreTest, UpdateThatChangesNothingStillSaves) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  std::filesystem::remove(store->Path());
  ASSERT_TRUE(store->Update([](Config&) {}));
  EXPECT_EQ(Read(store->Path()), DefaultFile());
}

TEST(StoreTest, FailedSaveKeepsTheChange) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  std::filesystem::create_directories(store->Path() + ".tmp/x");  // blocks the write
  Status failed = store->Update([](Config& c) { c.name = "Changed"; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(store->Get().name, "Changed");
  EXPECT_EQ(Read(store->Path()), DefaultFile());
  ASSERT_TRUE(store->Unwritten().failed);
  EXPECT_EQ(store->Unwritten().failed->message(), failed.error().message());

  std::filesystem::remove_all(store->Path() + ".tmp");
  ASSERT_TRUE(store->Update([](Config&) {}));
  EXPECT_FALSE(store->Unwritten().failed);
  EXPECT_NE(Read(store->Path()).find("\"name\": \"Changed\""), std::string::npos);
  EXPECT_EQ(Mode(store->Path()), 0600u);
}

TEST(StoreTest, TmpFileGetsOwnerOnlyMode) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  // A companion left behind with a wider mode.
  Write(store->Path() + ".tmp", "left over");
  ASSERT_EQ(::chmod((store->Path() + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(store->Update([](Config& c) { c.port = 9000; }));
  EXPECT_EQ(Mode(store->Path()), 0600u);
  EXPECT_NE(Read(store->Path()).find("\"port\": 9000"), std::string::npos);
}

TEST(StoreTest, GetOfEmptyCollections) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  Config c = store->Get();
  EXPECT_TRUE(c.places.empty());
  EXPECT_TRUE(c.activities.empty());
  EXPECT_TRUE(c.presets.empty());
  EXPECT_TRUE(c.meta.empty());
  // What a reader does to its copy stays in the copy.
  c.places["10.0.0.0/8"] = "Work";
  c.meta["x"].hidden_apps.push_back("y");
  EXPECT_TRUE(store->Get().places.empty());
  EXPECT_TRUE(store->Get().meta.empty());
}

// Updates from several threads, with readers alongside, are neither lost
// nor torn: the last save holds every one of them.
TEST(StoreTest, ConcurrentUpdatesAndReads) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store);
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&store, w] {
        for (int i = 0; i < kEach; ++i) {
          Status st = store->Update([&](Config& c) {
            c.allowed_origins.push_back(fmt::format("http://w{}-{}", w, i));
            c.places[fmt::format("10.{}.{}.0/24", w, i)] = "x";
          });
          EXPECT_TRUE(st);
        }
      });
    }
    threads.emplace_back([&store] {
      for (int i = 0; i < kWriters * kEach; ++i) {
        Config c = store->Get();
        EXPECT_EQ(c.allowed_origins.size(), c.places.size());
      }
    });
  }
  EXPECT_EQ(store->Get().allowed_origins.size(), static_cast<size_t>(kWriters * kEach));
  auto reopened = MustOpen(tmp.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Get().places.size(), static_cast<size_t>(kWriters * kEach));
}

// Saves run in a child process that is killed at arbitrary points; the file
// must always hold a complete record that opens.
TEST(StoreCrashTest, KilledWhileSavingLeavesACompleteFile) {
  TempDir tmp;
  constexpr int kKills = 50;
  for (int round = 0; round < kKills; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      Result<std::unique_ptr<Store>> s = Store::Open(tmp.path());
      if (!s) ::_exit(1);
      for (int i = 0;; ++i) {
        Status st = (*s)->Update([&](Config& c) {
          c.name = fmt::format("n{}", i);
          c.devices.resize(static_cast<size_t>(i % 20 + 1));
          for (size_t k = 0; k < c.devices.size(); ++k) {
            DeviceConfig& d = c.devices[k];
            d.id = fmt::format("dev-{}", k);
            d.driver = "kodi";
            d.host = fmt::format("10.0.0.{}", k);
            d.extra["password"] = fmt::format("pw{}", i);
          }
        });
        char mark = st ? 'k' : 'e';
        [[maybe_unused]] ssize_t n = ::write(fds[1], &mark, 1);
      }
    }
    ::close(fds[1]);
    {
      // Kills and reaps the child however this block is left.
      struct Reaper {
        pid_t pid;
        int fd;
        ~Reaper() {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
          ::close(fd);
        }
      } reaper{pid, fds[0]};
      // Let the child finish a few saves, then kill it in the middle of the
      // ones that follow.
      int want = 1 + round % 3;
      for (int got = 0; got < want; ++got) {
        char mark;
        ASSERT_EQ(::read(fds[0], &mark, 1), 1) << "the child ended early";
        ASSERT_EQ(mark, 'k') << "a save failed";
      }
    }

    Result<std::string> text = fs::ReadFile(tmp.Sub("hub.json"));
    ASSERT_TRUE(text) << text.error().message();
    Result<OrderedJson> j = json::ParseOrdered(*text);
    ASSERT_TRUE(j) << "round " << round << ": " << *text;
    auto store = MustOpen(tmp.path());
    ASSERT_TRUE(store);
    ASSERT_FALSE(Exists(tmp.Sub("hub.json.bad")));
    Config c = store->Get();
    ASSERT_EQ(c.name[0], 'n');
    int i = std::stoi(c.name.substr(1));
    ASSERT_EQ(c.devices.size(), static_cast<size_t>(i % 20 + 1)) << "round " << round;
    for (const DeviceConfig& d : c.devices) {
      EXPECT_EQ(d.extra.at("password"), fmt::format("pw{}", i));
    }
  }
}

}  // namespace
}  // namespace tx::core
