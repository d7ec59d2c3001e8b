// The update routes against the fake release site, on a fake clock, with
// the handlers called directly.
#include "api/update.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "testing/apihandlers/handlers_fixture.h"
#include "testing/release/release_fake.h"

namespace tx::api {
namespace {

using testing::FileMode;
using ::testing::HasSubstr;
using testing::Published;
using testing::ReleaseFake;
using testing::SiteFile;
using testutil::Eventually;

// The fake release site listens on kSiteAddr. kOtherAddr hosts a second fake, used either as a
// stopped site or for its different CA.
constexpr char kSiteAddr[] = "127.0.0.61";
constexpr char kOtherAddr[] = "127.0.0.62";

// The default publication with one field changed.
template <typename T>
Published With(T Published::*field, T value) {
  // Starts from the default publication, so With(&Published::version, std::string("2.1.0"))
  // changes only the version.
  Published p;
  p.*field = std::move(value);
  return p;
}

// Each case gives the expected results of newer and Newer. For "1.x.1" against "1.0.0", x parses
// as 0, so it is 1,0,1 against 1,0,0: newer. "dev" against "0" is 0 against 0, false for both.
TEST(VersionTest, Newer) {
  struct Case {
    std::string a, b;
    bool newer, Newer;
  };
  std::vector<Case> cases = {
      {"1.10", "1.9.10", true, true},   {"1.9.10", "1.10", false, false},
      {"v2.0", "2", false, false},      {"2", "v2.0", false, false},
      {"v2.1", "2.0", true, true},      {"1.9", "1.9.0", false, false},
      {"1.9.0", "1.9", false, false},   {"1.9.1", "1.9", true, true},
      {"1.9.10", "dev", true, true},    {"dev", "1.0", false, false},
      {"dev", "0", false, false},       {"1.x.1", "1.0.0", true, true},
      {"1.2.0", "1.2.0", false, false}, {"10.0", "9.99", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(newer(c.a, c.b), c.newer);
    EXPECT_EQ(Newer(c.a, c.b), c.Newer);
  }
}

TEST(SiteTest, Choice) {
  struct Case {
    std::string name, env;
    std::vector<std::string> origins;
    std::string want;
  };
  // In "nothing at all", the ftp variable is not https and there are no origins, so the result is
  // "".
  std::vector<Case> cases = {
      {"https variable",
       "https://mirror.test/x/",
       {"https://tarnix.example"},
       "https://mirror.test/x/"},
      {"variable taken unchanged", "https://mirror.test/x", {}, "https://mirror.test/x"},
      {"http variable not used",
       "http://mirror.test/",
       {"https://tarnix.example"},
       "https://tarnix.example/app/"},
      {"first https origin",
       "",
       {"http://a.example", "https://b.example//", "https://c.example"},
       "https://b.example/app/"},
      {"none", "", {"http://a.example"}, ""},
      {"nothing at all", "ftp://x/", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Site(c.env, c.origins), c.want);
  }
}

class UpdateTest : public ::testing::Test {
 protected:
  // Each test gets a temporary folder and a fake site serving from it. TX_UPDATE_SITE points at
  // the fake, and SSL_CERT_FILE names its CA so the handlers' verified https reaches it.
  void SetUp() override {
    char tmpl[] = "/tmp/tx-update-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto fake = ReleaseFake::Start(kSiteAddr, dir_);
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    setenv("TX_UPDATE_SITE", fake_->Base().c_str(), 1);
    setenv("SSL_CERT_FILE", fake_->CAFile().c_str(), 1);
    Make();
  }
  void TearDown() override {
    // The server is destroyed first, so its handlers and hand-over task are gone before the site
    // and folder they use.
    server_.reset();
    fake_.reset();
    unsetenv("TX_UPDATE_SITE");
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }

  // A fresh server (and cache) with the given changes to its fields.
  void Make(const std::function<void(Server&)>& change = nullptr) {
    server_.reset();
    server_ = std::make_unique<Server>(ServerOptions{.clock = &clock_, .host_name = "den-pc"});
    server_->version = "1.9.10";
    server_->platform = "windows";
    server_->site_origins = {"https://tarnix.example"};
    server_->data_dir = dir_ + "/data";
    std::filesystem::create_directories(server_->data_dir);
    // Records each handed-over program under mu_, because it is called on the hand-over task's
    // thread and read on the test thread.
    server_->self_update = [this](std::string_view program) -> Status {
      std::lock_guard lock(mu_);
      handed_.emplace_back(program);
      return {};
    };
    if (change) change(*server_);
    InstallUpdateHandlers(*server_, options_);
  }

  // Calls a handler slot directly with an owner caller and returns what it wrote.
  Response Call(const RouteHandler& h, const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    req.target = target;
    req.remote_ip = "127.0.0.1";
    Response res;
    h(req, res, Caller{.owner = true, .token_id = ""});
    return res;
  }
  Response GetUpdate(const std::string& target = "/api/v1/update") {
    return Call(server_->handlers.get_update, "GET", target);
  }
  Response PostUpdate() { return Call(server_->handlers.post_update, "POST", "/api/v1/update"); }
  Response FetchAPK() { return Call(server_->handlers.fetch_apk, "POST", "/api/v1/update/apk"); }

  // A body that isn't JSON gives an empty Json, so the comparisons fail instead of the test
  // stopping. Error() is "" when there is no error field.
  static Json Body(const Response& res) {
    auto j = json::Parse(res.body);
    return j ? *j : Json();
  }
  static std::string Error(const Response& res) { return json::GetString(Body(res), "error"); }

  size_t Handed() {
    std::lock_guard lock(mu_);
    return handed_.size();
  }

  std::string dir_;
  FakeClock clock_;
  // download_limit is lowered to 6 MiB, so the 7 MiB cases go over it while the 5 MiB program
  // passes. min_program stays at 1 MiB.
  UpdateOptions options_{.clock = &clock_, .download_limit = 6 << 20};
  std::unique_ptr<ReleaseFake> fake_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> handed_;  // guarded by mu_
};

TEST_F(UpdateTest, GetAnswers) {
  std::string base = fake_->Base();
  // These fields come from the default publication (latest 2.0.0 with its notes and date) and
  // appear in every answer that isn't for a test build.
  Json record = {{"latest", "2.0.0"}, {"notes", "Faster."}, {"released", "2030-01-02"}};
  auto with = [&record](Json extra) {
    Json j = record;
    j.update(extra);
    return j;
  };
  struct Case {
    std::string name;
    std::function<void(Server&)> change;
    std::string sha256 = "auto";
    Json want;
  };
  // The bad-hash case publishes "12ab", which WellFormedHash turns into "", so a self-updating hub
  // falls back to download.html, just as with no hash.
  std::vector<Case> cases = {
      {"store", [](Server& s) { s.update_via = "store"; }, "auto",
       with({{"available", true},
             {"current", "1.9.10"},
             {"platform", "windows"},
             {"how", "store"},
             {"url", "ms-windows-store://downloadsandupdates"}})},
      {"auto", nullptr, "auto",
       with(
           {{"available", true}, {"current", "1.9.10"}, {"platform", "windows"}, {"how", "auto"}})},
      {"self-update but no hash: download", nullptr, "",
       with({{"available", true},
             {"current", "1.9.10"},
             {"platform", "windows"},
             {"how", "download"},
             {"url", base + "download.html"}})},
      {"self-update but a bad hash: download", nullptr, "12ab",
       with({{"available", true},
             {"current", "1.9.10"},
             {"platform", "windows"},
             {"how", "download"},
             {"url", base + "download.html"}})},
      {"android",
       [](Server& s) {
         s.platform = "android";
         s.self_update = nullptr;
       },
       "auto",
       with({{"available", true},
             {"current", "1.9.10"},
             {"platform", "android"},
             {"how", "download"},
             {"url", base + "downloads/Tarnix-android.apk"}})},
      {"download", [](Server& s) { s.self_update = nullptr; }, "auto",
       with({{"available", true},
             {"current", "1.9.10"},
             {"platform", "windows"},
             {"how", "download"},
             {"url", base + "download.html"}})},
      {"up to date", [](Server& s) { s.version = "2.0"; }, "auto",
       with({{"available", false}, {"current", "2.0"}, {"platform", "windows"}})},
      {"dev", [](Server& s) { s.version = "dev"; }, "auto",
       with({{"available", false}, {"current", "dev"}, {"platform", "windows"}})},
      {"test build", [](Server& s) { s.test_build = true; }, "auto",
       Json{{"available", false},
            {"current", "1.9.10"},
            {"platform", "windows"},
            {"test", true},
            {"note",
             "This is a test version. It updates when you install a newer test version, not "
             "from the website."}}},
  };
  // Publish runs before Make, so the new server's first check reads this case's record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published p;
    p.sha256 = c.sha256;
    fake_->Publish(p);
    Make(c.change);
    Response r = GetUpdate();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Body(r), c.want) << r.body;
  }
}

TEST_F(UpdateTest, GetErrors) {
  // A second fake is started and stopped at once, leaving a base address that nothing answers on.
  auto other = ReleaseFake::Start(kOtherAddr, dir_ + "/data");
  ASSERT_TRUE(other) << other.error().message();
  std::string unused = (*other)->Base();
  (*other)->Stop();
  struct Case {
    std::string name;
    std::string env;  // TX_UPDATE_SITE; "-" to unset
    std::vector<std::string> origins;
    std::string record;  // raw record, "" for the default
    FileMode mode = FileMode::kServe;
    std::string want;
  };
  std::string site = fake_->Base();
  // The "unreachable" message drops the last four characters of the base, matching Fetch's removal
  // of "app/". An http TX_UPDATE_SITE is ignored, and with only http origins no site is found.
  std::vector<Case> cases = {
      {"no site",
       "-",
       {"http://tarnix.example"},
       "",
       FileMode::kServe,
       "this hub doesn't know its website"},
      {"unreachable",
       unused,
       {},
       "",
       FileMode::kServe,
       "can't reach " + unused.substr(0, unused.size() - 4)},
      {"http variable falls back to origins",
       "http://127.0.0.61/",
       {"http://x.example"},
       "",
       FileMode::kServe,
       "this hub doesn't know its website"},
      {"record 404",
       site,
       {},
       "",
       FileMode::kNotFound,
       "the website didn't say which version is newest"},
      {"empty version",
       site,
       {},
       R"({"version":""})",
       FileMode::kServe,
       "the website didn't say which version is newest"},
      {"not JSON",
       site,
       {},
       "<html>",
       FileMode::kServe,
       "the website didn't say which version is newest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or unsets TX_UPDATE_SITE itself; TearDown unsets it at the end.
    if (c.env == "-") {
      unsetenv("TX_UPDATE_SITE");
    } else {
      setenv("TX_UPDATE_SITE", c.env.c_str(), 1);
    }
    Published p;
    p.raw_record = c.record;
    fake_->Publish(p);
    fake_->SetMode(SiteFile::kRecord, c.mode);
    Make([&c](Server& s) { s.site_origins = c.origins; });
    Response r = GetUpdate();
    EXPECT_EQ(r.status, 200);
    // A failed check has no latest, notes or available; only current, platform and error are sent.
    EXPECT_EQ(Body(r), (Json{{"current", "1.9.10"}, {"error", c.want}, {"platform", "windows"}}))
        << r.body;
  }
}

TEST_F(UpdateTest, FailedCheckCachedUntilForced) {
  fake_->SetMode(SiteFile::kRecord, FileMode::kNotFound);
  EXPECT_NE(Error(GetUpdate()), "");
  fake_->SetMode(SiteFile::kRecord, FileMode::kServe);
  clock_.Advance(59min);
  EXPECT_NE(Error(GetUpdate()), "");
  EXPECT_EQ(fake_->Count("/app/version.json"), 1u);
  Response forced = GetUpdate("/api/v1/update?force=1");
  EXPECT_EQ(Error(forced), "");
  EXPECT_EQ(Body(forced)["latest"], "2.0.0");
  EXPECT_EQ(fake_->Count("/app/version.json"), 2u);
  // A good answer is kept for an hour too, then read again.
  fake_->Publish(With(&Published::version, std::string("2.1.0")));
  EXPECT_EQ(Body(GetUpdate())["latest"], "2.0.0");
  clock_.Advance(1h);
  EXPECT_EQ(Body(GetUpdate())["latest"], "2.1.0");
  EXPECT_EQ(fake_->Count("/app/version.json"), 3u);
  // The first request carries the hub's version in h.
  EXPECT_EQ(fake_->Requests()[0], "GET /app/version.json?h=1.9.10");
}

// kSlow holds the record request, and the first check keeps mu_ while it waits. The other three
// wait on the lock, then read the filled cache. Clearing the jthreads joins them.
TEST_F(UpdateTest, ParallelChecksMakeOneFetch) {
  fake_->SetMode(SiteFile::kRecord, FileMode::kSlow);
  std::vector<std::jthread> checks;
  std::atomic<int> good = 0;
  for (int i = 0; i < 4; i++) {
    checks.emplace_back([&] {
      if (Body(GetUpdate())["latest"] == "2.0.0") good++;
    });
  }
  // Waits until the fake holds one request, so the fetch is in progress before it is released.
  ASSERT_TRUE(fake_->AwaitHeld(1));
  fake_->SetMode(SiteFile::kRecord, FileMode::kServe);
  checks.clear();
  EXPECT_EQ(good, 4);
  EXPECT_EQ(fake_->Count("/app/version.json"), 1u);
}

// Every refusal must end without a hand-over; the expected error only has to contain the given
// text.
TEST_F(UpdateTest, PostRefusals) {
  auto other = ReleaseFake::Start(kOtherAddr, dir_ + "/data");
  ASSERT_TRUE(other) << other.error().message();
  std::string other_ca = (*other)->CAFile();
  std::string bad = "the download didn't look like the hub program; try again later";
  struct Case {
    std::string name;
    std::function<void(Server&)> change;
    Published pub;
    FileMode program = FileMode::kServe;
    bool other_ca = false;
    int status;
    std::string error;  // a part of it
  };
  // "dev is not exempt" compares dev with a published dev, which is equal, so the hub is up to
  // date. "xyz" becomes "" and is refused before any download. 64 'a's is well-formed, so the
  // program downloads and then fails the hash. 900 KiB is under min_program. 7 MiB goes over
  // download_limit, a body error. An http redirect is not a body error, so it reads "download
  // failed: ".
  std::vector<Case> cases = {
      {"test build",
       [](Server& s) { s.test_build = true; },
       {},
       FileMode::kServe,
       false,
       400,
       "this is a test version: install a newer test version instead"},
      {"no self-update",
       [](Server& s) { s.self_update = nullptr; },
       {},
       FileMode::kServe,
       false,
       400,
       "this hub can't update itself; use the download link"},
      {"up to date",
       [](Server& s) { s.version = "2.0.0"; },
       {},
       FileMode::kServe,
       false,
       400,
       "already up to date"},
      {"dev is not exempt", [](Server& s) { s.version = "dev"; },
       With(&Published::version, std::string("dev")), FileMode::kServe, false, 400,
       "already up to date"},
      {"check failed", nullptr, With(&Published::raw_record, std::string("{}")), FileMode::kServe,
       false, 502, "the website didn't say which version is newest"},
      {"another CA", nullptr, {}, FileMode::kServe, true, 502, "can't reach"},
      {"no hash", nullptr, With(&Published::sha256, std::string("")), FileMode::kServe, false, 502,
       "this release can't be checked; use the download link"},
      {"malformed hash", nullptr, With(&Published::sha256, std::string("xyz")), FileMode::kServe,
       false, 502, "this release can't be checked; use the download link"},
      {"wrong hash", nullptr, With(&Published::sha256, std::string(64, 'a')), FileMode::kServe,
       false, 502, bad},
      {"900 KiB", nullptr, With(&Published::program_size, size_t{900 << 10}), FileMode::kServe,
       false, 502, bad},
      {"not MZ", nullptr, With(&Published::program_start, std::string("ZM")), FileMode::kServe,
       false, 502, bad},
      {"over the limit", nullptr, With(&Published::program_size, size_t{7 << 20}), FileMode::kServe,
       false, 502, bad},
      {"404", nullptr, {}, FileMode::kNotFound, false, 502, bad},
      {"cut", nullptr, {}, FileMode::kCut, false, 502, bad},
      {"http redirect", nullptr, {}, FileMode::kRedirect, false, 502, "download failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Publish(c.pub);
    fake_->SetMode(SiteFile::kProgram, c.program);
    // "another CA" points verification at the second fake's CA, so this site's certificate fails
    // to verify and the check can't reach it.
    setenv("SSL_CERT_FILE", (c.other_ca ? other_ca : fake_->CAFile()).c_str(), 1);
    Make(c.change);
    Response r = PostUpdate();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(Error(r), HasSubstr(c.error));
    // Destroying the server joins any hand-over task, so a program handed over by any case is
    // counted before the check.
    server_.reset();  // joins any hand-over
    EXPECT_EQ(Handed(), 0u);
  }
}

// The answer comes first. AwaitWaiters waits until the task sleeps on the fake clock. 299 ms of
// the 300 ms delay hands nothing over, and the last 1 ms does. The program handed over is the
// fake's 5 MiB file.
TEST_F(UpdateTest, PostHandsTheProgramOverAfterTheAnswer) {
  Response r = PostUpdate();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), (Json{{"ok", true}, {"version", "2.0.0"}}));
  EXPECT_EQ(fake_->Count("/app/downloads/TarnixHub.exe"), 1u);
  EXPECT_THAT(fake_->Requests().back(), HasSubstr("TarnixHub.exe?v=2.0.0"));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(299ms);
  EXPECT_EQ(Handed(), 0u);
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Handed() == 1; }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(handed_[0], fake_->Program());
  EXPECT_EQ(handed_[0].size(), 5u << 20);
}

TEST_F(UpdateTest, SecondDownloadIsRefused) {
  // Runs once for the program and once for the package, each time with a fresh server on the
  // matching platform.
  for (SiteFile file : {SiteFile::kProgram, SiteFile::kPackage}) {
    bool package = file == SiteFile::kPackage;
    SCOPED_TRACE(package ? "package" : "program");
    Make([package](Server& s) { s.platform = package ? "android" : "windows"; });
    fake_->SetMode(file, FileMode::kSlow);
    Response first;
    std::jthread t([&] { first = package ? FetchAPK() : PostUpdate(); });
    // kSlow holds the first download, so its flag is still set while the second call runs.
    ASSERT_TRUE(fake_->AwaitHeld(1));
    Response second = package ? FetchAPK() : PostUpdate();
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(Error(second), "an update is already downloading");
    fake_->SetMode(file, FileMode::kServe);
    t.join();
    EXPECT_EQ(first.status, 200) << first.body;
    // The flag is cleared once the first ends.
    EXPECT_NE((package ? FetchAPK() : PostUpdate()).status, 409);
  }
}

// In every case the part file must be gone afterwards, and a good download leaves a 200 KiB
// update.apk.
TEST_F(UpdateTest, FetchPackage) {
  std::string data = dir_ + "/data";
  auto exists = [&data](const std::string& name) {
    return std::filesystem::exists(data + "/" + name);
  };
  struct Case {
    std::string name;
    std::function<void(Server&)> change;
    Published pub;
    FileMode mode = FileMode::kServe;
    int status;
    std::string error;  // a part of it; "" for success
  };
  auto android = [](Server& s) { s.platform = "android"; };
  // 50 KiB is under min_package, and "KP" lacks the zip mark. 7 MiB goes over the 6 MiB
  // file_limit. A cut body is a body error other than the file limit, so it reads "the download
  // stopped". A redirect to http is not a body error, so it reads "can't reach the website".
  std::vector<Case> cases = {
      {"windows",
       nullptr,
       {},
       FileMode::kServe,
       400,
       "only the Android app installs updates this way"},
      {"no data folder",
       [](Server& s) {
         s.platform = "android";
         s.data_dir = "";
       },
       {},
       FileMode::kServe,
       400,
       "only the Android app installs updates this way"},
      {"test build",
       [](Server& s) {
         s.platform = "android";
         s.test_build = true;
       },
       {},
       FileMode::kServe,
       400,
       "this is a test version: install a newer test version instead"},
      {"50 KiB", android, With(&Published::package_size, size_t{50 << 10}), FileMode::kServe, 502,
       "that download isn't the app"},
      {"not PK", android, With(&Published::package_start, std::string("KP")), FileMode::kServe, 502,
       "that download isn't the app"},
      {"over the limit", android, With(&Published::package_size, size_t{7 << 20}), FileMode::kServe,
       502, "that download isn't the app"},
      {"404", android, {}, FileMode::kNotFound, 502, "the website answered 404 Not Found"},
      {"cut", android, {}, FileMode::kCut, 502, "the download stopped: "},
      {"http redirect", android, {}, FileMode::kRedirect, 502, "can't reach the website: "},
      {"good", android, {}, FileMode::kServe, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes update.apk left by an earlier good case, so a failing case can be shown to leave
    // none.
    std::filesystem::remove(data + "/update.apk");
    fake_->Publish(c.pub);
    fake_->SetMode(SiteFile::kPackage, c.mode);
    Make(c.change);
    Response r = FetchAPK();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(exists("update.apk.part"));
    if (c.error.empty()) {
      EXPECT_EQ(Body(r), (Json{{"ok", true}, {"size", 200 << 10}}));
      ASSERT_TRUE(exists("update.apk"));
      EXPECT_EQ(std::filesystem::file_size(data + "/update.apk"), 200u << 10);
      EXPECT_THAT(fake_->Requests().back(), HasSubstr("Tarnix-android.apk?h=1.9.10"));
    } else {
      EXPECT_THAT(Error(r), HasSubstr(c.error));
      EXPECT_FALSE(exists("update.apk"));
    }
  }
}

// With no variable and no origins, SiteNow gives "", and the package route refuses before claiming
// the flag or creating any file.
TEST_F(UpdateTest, FetchPackageWithoutSite) {
  unsetenv("TX_UPDATE_SITE");
  Make([](Server& s) {
    s.platform = "android";
    s.site_origins = {};
  });
  Response r = FetchAPK();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Error(r), "this hub doesn't know its website");
}

}  // namespace
}  // namespace tx::api
