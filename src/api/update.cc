// The update routes. See update.h.
#include "api/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "netutil/http_client.h"

namespace tx::api {

namespace {

constexpr char kTestNote[] =
    "This is a test version. It updates when you install a newer test version, not from the "
    "website.";
constexpr char kTestRefusal[] = "this is a test version: install a newer test version instead";
constexpr char kNoSite[] = "this hub doesn't know its website";
constexpr char kBusy[] = "an update is already downloading";
constexpr char kBadProgram[] = "the download didn't look like the hub program; try again later";
constexpr char kNotPackage[] = "that download isn't the app";

// The release record.
struct Record {
  std::string version, released, notes;
  std::string sha256;  // of the Windows program, lower case; "" unless well-formed
};

// 64 hex digits in lower case, or "" when `text` is not that.
std::string WellFormedHash(std::string_view text) {
  // A SHA-256 digest is 32 bytes, so its hex form must be exactly 64 characters. Upper-case digits
  // are folded to lower case. Any other character, as in "xyz", or a short string such as "12ab"
  // gives "", which Get and Post treat as no hash.
  if (text.size() != 2 * SHA256_DIGEST_LENGTH) return "";
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    out += c;
  }
  return out;
}

std::string HashHex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The state behind the three handlers.
class Updates {
 public:
  // check_ and program_ share check_timeout but have different body caps: record_limit for the
  // small release record and download_limit for the program. package_ gets the longer
  // package_timeout.
  Updates(Server& server, UpdateOptions options)
      : server_(server),
        options_(options),
        check_(Client(options.check_timeout, options.record_limit)),
        program_(Client(options.check_timeout, options.download_limit)),
        package_(Client(options.package_timeout, options.download_limit)) {}

  void Get(Request& req, Response& res);
  void Post(Request& req, Response& res);
  void FetchPackage(Request& req, Response& res);

 private:
  // Each client follows redirects only over https with certificate checks. A body over max_body
  // comes back as an error (OverCap::kFail), which Post and FetchPackage sort by kind.
  static netutil::HttpClient Client(Duration timeout, size_t max_body) {
    netutil::HttpOptions o;
    o.timeout = timeout;
    o.max_body = max_body;
    o.over_cap = netutil::OverCap::kFail;
    o.follow_redirects = true;
    o.https_only = true;
    o.verify_tls = true;
    return netutil::HttpClient(o);
  }

  // Reads TX_UPDATE_SITE on every call, so a changed variable counts from the next request; ""
  // means no site is known.
  std::string SiteNow() const { return Site(Env("TX_UPDATE_SITE"), server_.site_origins); }

  // The release record, from the cache unless `force` or it is an hour old.
  Result<Record> Latest(const Context& ctx, bool force);
  Result<Record> Fetch(const Context& ctx, const std::string& site);

  // Claims the flag under mu_; false when it was already set.
  bool Claim(bool* flag) {
    // mu_ is also the check lock, so a claim waits while Latest is fetching.
    std::lock_guard lock(mu_);
    if (*flag) return false;
    *flag = true;
    return true;
  }
  void Unclaim(bool* flag) {
    std::lock_guard lock(mu_);
    *flag = false;
  }

  Server& server_;
  const UpdateOptions options_;
  const netutil::HttpClient check_, program_, package_;

  std::mutex mu_;                  // held for a whole check
  std::optional<SteadyTime> at_;   // guarded by mu_; the last fetch
  std::optional<Record> rel_;      // guarded by mu_
  std::optional<Error> err_;       // guarded by mu_
  bool running_ = false;           // guarded by mu_; a program download
  bool fetching_package_ = false;  // guarded by mu_; a package download

  TaskGroup tasks_;  // the hand-overs to self_update
};

// Clears a flag of Updates whichever way a scope ends.
template <typename F>
struct OnExit {
  // Destructors run in reverse order of declaration, so in FetchPackage the part file is removed
  // before the download flag is released.
  F fn;
  ~OnExit() { fn(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

// mu_ is held through the whole fetch, so concurrent callers queue here. Once the first caller
// fills the cache, the rest get the cached answer instead of fetching again.
Result<Record> Updates::Latest(const Context& ctx, bool force) {
  std::lock_guard lock(mu_);
  SteadyTime now = options_.clock->Now();
  // The cache answers only when the check is not forced and the last fetch is under cache_for old.
  // With one hour, a fetch at minute 0 answers until just before minute 60. A cached failure is
  // served just like a record, and err_ is checked first.
  if (!force && at_ && now - *at_ < options_.cache_for && (rel_ || err_)) {
    if (err_) return Fail(*err_);
    return *rel_;
  }
  std::string site = SiteNow();
  // With no site, at_ is left unchanged and nothing is cached, so the next call looks for a site
  // again. at_ is set before the fetch, so a failure also counts as the hour's check.
  if (site.empty()) return Fail(Error(kNoSite));
  at_ = now;
  Result<Record> r = Fetch(ctx, site);
  if (!r) {
    err_ = r.error();
    return r;
  }
  rel_ = *r;
  err_.reset();
  return r;
}

Result<Record> Updates::Fetch(const Context& ctx, const std::string& site) {
  Result<netutil::HttpResponse> r = check_.Get(ctx, site + "version.json?h=" + server_.version);
  if (!r) {
    Logf("update check: {}", r.error().message());
    std::string_view shown = site;
    if (EndsWith(shown, "app/")) shown.remove_suffix(4);
    return Fail(Errorf("can't reach {}", shown));
  }
  // A non-200 answer, a body that is not a JSON object and a missing or empty version all give
  // this one error.
  Error unclear("the website didn't say which version is newest");
  if (r->head.code != 200) return Fail(unclear);
  Result<Json> j = json::Parse(r->body);
  if (!j || !j->is_object()) return Fail(unclear);
  Record rel;
  rel.version = json::GetString(*j, "version");
  if (rel.version.empty()) return Fail(unclear);
  rel.released = json::GetString(*j, "released");
  rel.notes = json::GetString(*j, "notes");
  rel.sha256 = WellFormedHash(json::GetString(*j, "sha256"));
  return rel;
}

// A test build never asks the site. Other builds always answer 200, and a failed check goes in
// "error" next to current and platform.
void Updates::Get(Request& req, Response& res) {
  if (server_.test_build) {
    WriteJSON(res, 200,
              Json{{"available", false},
                   {"current", server_.version},
                   {"note", kTestNote},
                   {"platform", server_.platform},
                   {"test", true}});
    return;
  }
  Json out{{"current", server_.version}, {"platform", server_.platform}};
  Result<Record> rel = Latest(Context(req.stop), req.Query("force") == "1");
  if (!rel) {
    out["error"] = rel.error().message();
    WriteJSON(res, 200, out);
    return;
  }
  out["latest"] = rel->version;
  out["notes"] = rel->notes;
  out["released"] = rel->released;
  // A "dev" build is never told that an update is available.
  bool available = server_.version != "dev" && newer(rel->version, server_.version);
  out["available"] = available;
  if (available) {
    // The first matching way wins. The store is chosen when update_via is "store". Auto needs
    // self_update and a well-formed hash. Otherwise the answer is the package on Android or the
    // download page. A record hash of "12ab" becomes "", so a self-updating Windows hub gets
    // download.html.
    std::string site = SiteNow();
    if (server_.update_via == "store") {
      out["how"] = "store";
      out["url"] = "ms-windows-store://downloadsandupdates";
    } else if (server_.self_update && !rel->sha256.empty()) {
      out["how"] = "auto";
    } else if (server_.platform == "android") {
      out["how"] = "download";
      out["url"] = site + "downloads/Tarnix-android.apk";
    } else {
      out["how"] = "download";
      out["url"] = site + "download.html";
    }
  }
  WriteJSON(res, 200, out);
}

// Local refusals come first, then a forced check, then the version and the hash. The busy flag is
// claimed only after all of these, so a refused request never claims it.
void Updates::Post(Request& req, Response& res) {
  if (server_.test_build) return Fail(res, 400, kTestRefusal);
  if (!server_.self_update) {
    return Fail(res, 400, "this hub can't update itself; use the download link");
  }
  Context ctx(req.stop);
  // The check is always forced, so the version and hash come from the site now, not from a cached
  // answer up to an hour old.
  Result<Record> rel = Latest(ctx, true);
  if (!rel) return Fail(res, 502, rel.error().message());
  // Unlike in Get, "dev" is compared like any version here. It parses as 0, so dev against a
  // published dev is equal and refused.
  if (!newer(rel->version, server_.version)) return Fail(res, 400, "already up to date");
  if (rel->sha256.empty()) {
    return Fail(res, 502, "this release can't be checked; use the download link");
  }
  if (!Claim(&running_)) return Fail(res, 409, kBusy);
  // The flag is released on every return below, including right after the answer is written. The
  // hand-over task does not hold it.
  OnExit done{[this] { Unclaim(&running_); }};

  std::string url = SiteNow() + "downloads/TarnixHub.exe?v=" + rel->version;
  Result<netutil::HttpResponse> r = program_.Get(ctx, url);
  if (!r) {
    Logf("update download: {}", r.error().message());
    // Body errors, such as going over download_limit or a cut connection, are reported as a bad
    // program. Others, such as a refused plain-http redirect, are reported as a failed download.
    if (r.error().Is(netutil::ErrHttpBody())) return Fail(res, 502, kBadProgram);
    return Fail(res, 502, "download failed: " + r.error().message());
  }
  const std::string& bytes = r->body;
  // Three cheap checks run before hashing: a 200 status, at least min_program bytes (1 MiB by
  // default, so 900 KiB fails), and the "MZ" mark that starts a Windows executable.
  if (r->head.code != 200 || bytes.size() < options_.min_program || !StartsWith(bytes, "MZ")) {
    return Fail(res, 502, kBadProgram);
  }
  // A well-formed hash that differs, such as 64 'a's, is reported as a bad program and nothing is
  // handed over.
  if (HashHex(bytes) != rel->sha256) {
    Logf("update download: the program's SHA-256 is not the release's");
    return Fail(res, 502, kBadProgram);
  }
  WriteJSON(res, 200, Json{{"ok", true}, {"version", rel->version}});

  // The bytes move into a shared string, so the task owns them after this handler returns and r is
  // gone.
  auto program = std::make_shared<std::string>(std::move(r->body));
  tasks_.Spawn([this, program](std::stop_token stop) {
    // The answer is already written, and the hand-over waits hand_over_delay (300 ms by default).
    // If SleepFor returns false because the stop token fired, nothing is handed over.
    if (!options_.clock->SleepFor(options_.hand_over_delay, stop)) return;
    Status s = server_.self_update(*program);
    if (!s) {
      std::string line = "update failed: " + s.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  });
}

// The package is downloaded to update.apk.part and renamed to update.apk only after every check
// passes. On any earlier return, cleanup removes the part file.
void Updates::FetchPackage(Request& req, Response& res) {
  if (server_.test_build) return Fail(res, 400, kTestRefusal);
  if (server_.platform != "android" || server_.data_dir.empty()) {
    return Fail(res, 400, "only the Android app installs updates this way");
  }
  std::string site = SiteNow();
  if (site.empty()) return Fail(res, 400, kNoSite);
  if (!Claim(&fetching_package_)) return Fail(res, 409, kBusy);
  OnExit done{[this] { Unclaim(&fetching_package_); }};

  std::string part = fs::Join(server_.data_dir, "update.apk.part");
  // Made first so that a folder that can't hold it is told apart from a
  // failed download.
  int fd = fs::Open(part, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Fail(res, 500, fmt::format("create {}: {}", part, std::strerror(errno)));
  ::close(fd);
  OnExit cleanup{[&part] { (void)fs::Remove(part); }};  // harmless after the rename

  netutil::HttpRequest get;
  get.url = site + "downloads/Tarnix-android.apk?h=" + server_.version;
  get.to_file = part;
  get.file_limit = options_.download_limit;
  Result<netutil::HttpResponse> r = package_.Do(Context(req.stop), get);
  if (!r) {
    const Error& e = r.error();
    Logf("package download: {}", e.message());
    // Errors that are not about the body mean the site wasn't reached properly, for example a
    // redirect to plain http. Other body errors, such as a cut connection, fall to the last
    // message.
    if (!e.Is(netutil::ErrHttpBody())) {
      return Fail(res, 502, "can't reach the website: " + e.message());
    }
    // A package longer than the limit is no package of ours.
    if (e.Is(netutil::ErrHttpFileLimit())) return Fail(res, 502, kNotPackage);
    return Fail(res, 502, "the download stopped: " + e.message());
  }
  if (r->head.code != 200) return Fail(res, 502, "the website answered " + r->head.status);

  char mark[2] = {0, 0};
  fd = fs::Open(part, O_RDONLY);
  // An APK is a zip archive, and zip files begin with "PK". A file that can't be opened or read
  // counts as unmarked.
  bool marked = fd >= 0 && ::read(fd, mark, 2) == 2 && mark[0] == 'P' && mark[1] == 'K';
  if (fd >= 0) ::close(fd);
  if (r->file_size < options_.min_package || !marked) return Fail(res, 502, kNotPackage);
  std::string final_name = fs::Join(server_.data_dir, "update.apk");
  if (Status moved = fs::Rename(part, final_name); !moved) {
    return Fail(res, 500, moved.error().message());
  }
  WriteJSON(res, 200, Json{{"ok", true}, {"size", r->file_size}});
}

}  // namespace

std::string Site(std::string_view env, const std::vector<std::string>& origins) {
  if (StartsWith(env, "https://")) return std::string(env);
  for (const std::string& origin : origins) {
    if (!StartsWith(origin, "https://")) continue;
    std::string_view base = origin;
    while (EndsWith(base, "/")) base.remove_suffix(1);
    return std::string(base) + "/app/";
  }
  return "";
}

bool newer(std::string_view a, std::string_view b) {
  // Turns a version into numbers. One leading "v" is dropped, one leading "+" is stripped from
  // each dotted part, and a part that doesn't parse becomes 0. So "v1.x.+3" gives 1, 0, 3 and
  // "dev" gives 0.
  auto parts = [](std::string_view v) {
    if (StartsWith(v, "v")) v.remove_prefix(1);
    std::vector<int64_t> out;
    for (const std::string& text : Split(v, ".")) {
      std::string_view part = text;
      if (StartsWith(part, "+")) part.remove_prefix(1);
      out.push_back(ParseInt<int64_t>(part).value_or(0));
    }
    return out;
  };
  std::vector<int64_t> pa = parts(a), pb = parts(b);
  // The shorter list is padded with 0, and the first part that differs decides. "1.10" against
  // "1.9.10" is 1,10 against 1,9,10; since 10 > 9, the result is true. "1.9" against "1.9.0" never
  // differs, so the result is false.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    int64_t x = i < pa.size() ? pa[i] : 0;
    int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool Newer(std::string_view a, std::string_view b) { return a != "dev" && newer(a, b); }

void InstallUpdateHandlers(Server& server, UpdateOptions options) {
  // One Updates object serves all three handlers, so they share one cache and one pair of busy
  // flags. Each lambda keeps it alive.
  auto updates = std::make_shared<Updates>(server, options);
  server.handlers.get_update = [updates](Request& req, Response& res, const Caller&) {
    updates->Get(req, res);
  };
  server.handlers.post_update = [updates](Request& req, Response& res, const Caller&) {
    updates->Post(req, res);
  };
  server.handlers.fetch_apk = [updates](Request& req, Response& res, const Caller&) {
    updates->FetchPackage(req, res);
  };
}

}  // namespace tx::api
