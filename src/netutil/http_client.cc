// HTTP requests on one libcurl multi handle each, woken when the context
// ends. libcurl is loaded on the first request, not at start: a hub whose
// devices never speak HTTP doesn't map it or the dozens of libraries it
// pulls in (about 3 MiB of resident pages).
#include "netutil/http_client.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "netutil/addr.h"
#include "netutil/conn.h"
#include "netutil/sock.h"

namespace tx::netutil {
namespace {

// The longest a request waits between two looks at its context (a deadline
// on an injected clock is only seen by looking).
constexpr auto kCheckEvery = std::chrono::milliseconds(100);
constexpr long kMaxRedirects = 10;
// The most bytes of one answer head (status line and headers).
constexpr size_t kMaxHead = 1 << 20;

// The libcurl functions used here, looked up in the loaded library.
struct CurlLib {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_free) free;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
  decltype(&curl_version_info) version_info;
  // What requests offer in Accept-Encoding, or null for no header (a
  // library built without zlib decodes nothing, and a coding it cannot
  // decode fails the request).
  const char* accept_encoding = nullptr;
};

const CurlLib* loaded_curl = nullptr;  // set once by LoadCurl

// Loads libcurl and initialises it, once per process; later calls give the
// first outcome. The library stays loaded until the process ends.
Status LoadCurl() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
#ifdef _WIN32
    // The Windows program carries libcurl linked in.
    static CurlLib lib{&curl_global_init,
                       &curl_easy_init,
                       &curl_easy_cleanup,
                       &curl_easy_setopt,
                       &curl_easy_strerror,
                       &curl_easy_getinfo,
                       &curl_free,
                       &curl_multi_init,
                       &curl_multi_cleanup,
                       &curl_multi_add_handle,
                       &curl_multi_remove_handle,
                       &curl_multi_perform,
                       &curl_multi_poll,
                       &curl_multi_wakeup,
                       &curl_multi_info_read,
                       &curl_slist_append,
                       &curl_slist_free_all,
                       &curl_url,
                       &curl_url_cleanup,
                       &curl_url_get,
                       &curl_url_set,
                       &curl_version_info};
#else
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      failure = Errorf("can't load libcurl: {}", why != nullptr ? why : "not found");
      return;
    }
    static CurlLib lib;
    bool all = true;
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      if (fn == nullptr) {
        all = false;
        if (!failure) failure = Errorf("can't load libcurl: it lacks {}", name);
      }
    };
    find(lib.global_init, "curl_global_init");
    find(lib.easy_init, "curl_easy_init");
    find(lib.easy_cleanup, "curl_easy_cleanup");
    find(lib.easy_setopt, "curl_easy_setopt");
    find(lib.easy_strerror, "curl_easy_strerror");
    find(lib.easy_getinfo, "curl_easy_getinfo");
    find(lib.free, "curl_free");
    find(lib.multi_init, "curl_multi_init");
    find(lib.multi_cleanup, "curl_multi_cleanup");
    find(lib.multi_add_handle, "curl_multi_add_handle");
    find(lib.multi_remove_handle, "curl_multi_remove_handle");
    find(lib.multi_perform, "curl_multi_perform");
    find(lib.multi_poll, "curl_multi_poll");
    find(lib.multi_wakeup, "curl_multi_wakeup");
    find(lib.multi_info_read, "curl_multi_info_read");
    find(lib.slist_append, "curl_slist_append");
    find(lib.slist_free_all, "curl_slist_free_all");
    find(lib.url, "curl_url");
    find(lib.url_cleanup, "curl_url_cleanup");
    find(lib.url_get, "curl_url_get");
    find(lib.url_set, "curl_url_set");
    find(lib.version_info, "curl_version_info");
    if (!all) return;
#endif
    if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = Error("can't load libcurl: it failed to start");
      return;
    }
    // Only the codings whose decoder keeps a 32 KiB window: a brotli or zstd
    // answer may make its decoder fill a window of many MiB, whatever the cap.
    const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
    if (info != nullptr && (info->features & CURL_VERSION_LIBZ) != 0) {
      lib.accept_encoding = "gzip, deflate";
    }
    loaded_curl = &lib;
  });
  if (failure) return Fail(*failure);
  return {};
}

// The loaded library; only after LoadCurl succeeded.
const CurlLib& Curl() { return *loaded_curl; }

std::mutex resolver_mu;
std::shared_ptr<const HostResolver>& Resolver() {
  static auto* r = new std::shared_ptr<const HostResolver>();  // lives past static destruction
  return *r;
}

std::shared_ptr<const HostResolver> CurrentResolver() {
  std::lock_guard lock(resolver_mu);
  return Resolver();
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string EnvOr(const char* name) { return Env(name); }

// CURL and CURLM are both void, so each handle kind has its own deleter.
struct EasyFree {
  void operator()(CURL* e) const { Curl().easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { Curl().multi_cleanup(m); }
};
struct CurlFree {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
  void operator()(char* s) const { Curl().free(s); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// One part of a parsed address, or "" when it has none.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (Curl().url_get(u, part, &raw, flags) != CURLUE_OK) return "";
  CurlText text(raw);
  return raw != nullptr ? std::string(raw) : "";
}

// The scheme, host and port of an address that may be requested.
struct Target {
  std::string host;  // IPv6 in brackets
  std::string port;
};

Result<Target> CheckURL(const std::string& url, bool https_only) {
  std::unique_ptr<CURLU, CurlFree> u(Curl().url());
  if (!u) return Fail(Error("can't start a request"));
  if (Curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail(Error("a request address does not parse"));
  }
  // The address is left out of this text: it holds the login.
  if (!Part(u.get(), CURLUPART_USER).empty() || !Part(u.get(), CURLUPART_PASSWORD).empty()) {
    return Fail(Error("a request address may not carry a user name or password"));
  }
  std::string scheme = AsciiLower(Part(u.get(), CURLUPART_SCHEME));
  if (scheme != "https" && (https_only || scheme != "http")) {
    return Fail(Errorf("{}: only {} addresses are requested", url,
                       https_only ? "https" : "http and https"));
  }
  return Target{Part(u.get(), CURLUPART_HOST), Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// The installed resolver's addresses of the name `host`, or nothing when
// the platform resolves it (no resolver is installed, or it is
// "localhost").
Result<std::optional<std::vector<std::string>>> AskResolver(const Context& ctx,
                                                            const std::string& host) {
  std::shared_ptr<const HostResolver> resolver = CurrentResolver();
  if (!resolver || !*resolver || AsciiLower(host) == "localhost") return std::nullopt;
  Result<std::vector<std::string>> ips = (*resolver)(ctx, host);
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(Errorf("lookup {}: no such host", host));
  return std::move(*ips);
}

// The address of `t`'s host as a CURLOPT_RESOLVE entry: `address` when
// given, else the resolver's answer; "" when the platform resolves it (or
// the host is an IP address).
Result<std::string> Resolve(const Context& ctx, const Target& t, const std::string& address) {
  if (t.host.empty() || t.host.front() == '[' || ParseIPv4(t.host)) return std::string();
  if (!address.empty()) {
    const bool v6 = address.find(':') != std::string::npos;
    return fmt::format("{}:{}:{}", t.host, t.port, v6 ? "[" + address + "]" : address);
  }
  Result<std::optional<std::vector<std::string>>> ips = AskResolver(ctx, t.host);
  if (!ips) return Fail(ips.error());
  if (!*ips) return std::string();
  return fmt::format("{}:{}:{}", t.host, t.port, Join(**ips, ","));
}

// One request's progress as libcurl reports it.
struct Transfer {
  const HttpOptions* options = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  size_t head_bytes = 0;
  bool head_done = false;        // the head of the answer that carries the body arrived
  bool started = false;          // the body's destination is chosen
  int fd = -1;                   // the file, once opened
  std::optional<Error> failure;  // why a callback stopped the transfer
  bool stopped_cut = false;      // a callback stopped at the cap, keeping what was read

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  bool ToFile() const {
    return !request->to_file.empty() && response.head.code >= 200 && response.head.code < 300;
  }

  Status OpenFile() {
    fd = fs::Open(request->to_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return Fail(Errorf("create {}: {}", request->to_file, ErrnoText(errno)));
    return {};
  }

  // Removes the file when one was opened.
  void DropFile() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    (void)fs::Remove(request->to_file);
  }

  // Ends the transfer: the request fails with `why`, which wraps `kind`.
  size_t Stop(Error why, const Error& kind = ErrHttpBody()) {
    failure = Error::Wrap(why.message(), kind);
    return 0;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->head_bytes += n;
  if (t->head_bytes > kMaxHead) {
    t->failure = Errorf("answer head over {} bytes", kMaxHead);
    return 0;
  }
  std::string_view line = ChompLine(std::string_view(data, n));
  HttpHead& head = t->response.head;
  if (StartsWith(line, "HTTP/")) {
    // A new answer: an interim one, or the next hop of a redirect.
    head = HttpHead();
    t->head_done = false;
    t->head_bytes = n;
    (void)ParseStatusLine(line, &head);
  } else if (line.empty()) {
    bool followed = t->options->follow_redirects && head.code >= 300 && head.code < 400 &&
                    !head.Get("location").empty();
    t->head_done = head.code >= 200 && !followed;
  } else {
    (void)ParseHeaderLine(line, &head);  // a malformed header is skipped
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  HttpResponse& r = t->response;
  if (!t->started) {
    t->started = true;
    if (t->ToFile()) {
      if (Status s = t->OpenFile(); !s) return t->Stop(s.error());
    }
  }
  if (t->fd >= 0) {
    if (n > t->request->file_limit - r.file_size) {
      return t->Stop(Errorf("the answer is over {} bytes", t->request->file_limit),
                     ErrHttpFileLimit());
    }
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(t->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return t->Stop(Errorf("write {}: {}", t->request->to_file, ErrnoText(errno)));
      done += static_cast<size_t>(w);
    }
    r.file_size += n;
    return n;
  }
  const size_t cap = t->request->max_body != 0 ? t->request->max_body : t->options->max_body;
  size_t room = cap - r.body.size();
  if (n > room) {
    if (t->request->max_body != 0 || t->options->over_cap == OverCap::kFail) {
      return t->Stop(Errorf("the answer is over {} bytes", cap));
    }
    r.body.append(data, room);
    r.cut = true;
    t->stopped_cut = true;
    return 0;  // ends the transfer; what was read is kept
  }
  r.body.append(data, n);
  return n;
}

long Millis(Duration d) {
  return std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string BaseURL(std::string_view host, int port) {
  return "http://" + JoinHostPort(host, port);
}

const Error& ErrHttpBody() {
  static const Error* e = new Error(Error::Sentinel("the answer body was not read whole"));
  return *e;
}

const Error& ErrHttpFileLimit() {
  static const Error* e =
      new Error(Error::Wrap("the answer is over the file limit", ErrHttpBody()));
  return *e;
}

void SetHostResolver(HostResolver resolver) {
  auto next = resolver ? std::make_shared<const HostResolver>(std::move(resolver)) : nullptr;
  std::lock_guard lock(resolver_mu);
  Resolver() = std::move(next);
}

Result<std::vector<std::string>> LookupRequestHost(const Context& ctx, std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A name never holds a colon; an IPv6 address always does.
  if (!ParseIPv4(host) && host.find(':') == std::string_view::npos) {
    Result<std::optional<std::vector<std::string>>> ips = AskResolver(ctx, std::string(host));
    if (!ips) return Fail(ips.error());
    if (*ips) return std::move(**ips);
  }
  return LookupHost(ctx, host);
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::Get(const Context& ctx, std::string url) const {
  HttpRequest request;
  request.url = std::move(url);
  return Do(ctx, request);
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  if (Status loaded = LoadCurl(); !loaded) return Fail(Wrapf(loaded.error(), req.url));
  Result<Target> target = CheckURL(req.url, options_.https_only);
  if (!target) return Fail(target.error());
  const std::string& url = req.url;
  auto fail = [&url](std::string_view why) { return Fail(Errorf("{}: {}", url, why)); };
  if (!IsToken(req.method)) return fail("the request method is not a token");
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("a request header is malformed");
    }
  }
  if (ctx.Done()) return Fail(Wrapf(ctx.Err(), url));
  Result<std::string> resolve = Resolve(ctx, *target, req.address);
  if (!resolve) return Fail(Wrapf(resolve.error(), url));

  std::unique_ptr<CURLM, MultiFree> multi(Curl().multi_init());
  std::unique_ptr<CURL, EasyFree> easy(Curl().easy_init());
  if (!multi || !easy) return fail("can't start a request");
  CURL* e = easy.get();

  std::unique_ptr<curl_slist, CurlFree> headers;
  bool has_content_type = false;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = Curl().slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : req.headers) {
    has_content_type = has_content_type || AsciiLower(name) == "content-type";
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return fail("can't start a request");
    }
  }
  bool sends_body = req.method != "GET" && req.method != "HEAD";
  // libcurl would add its own form type and a 100-continue wait.
  if ((sends_body && !has_content_type && !add_header("Content-Type:")) || !add_header("Expect:")) {
    return fail("can't start a request");
  }
  std::unique_ptr<curl_slist, CurlFree> resolve_list;
  if (!resolve->empty()) {
    resolve_list.reset(Curl().slist_append(nullptr, resolve->c_str()));
    if (!resolve_list) return fail("can't start a request");
  }

  const char* protocols = options_.https_only ? "https" : "http,https";
  Curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  Curl().easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(options_.timeout));
  // HTTP/1.1 keeps the reason phrase of the status line.
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (Curl().accept_encoding != nullptr) {
    Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, Curl().accept_encoding);
  }
  if (!options_.user_agent.empty()) {
    Curl().easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  if (!options_.proxy_from_env) Curl().easy_setopt(e, CURLOPT_PROXY, "");
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L);
#ifdef _WIN32
  // No CA bundle is shipped with the Windows program: the system's
  // certificate store vouches for the servers.
  Curl().easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  std::string ca_file = EnvOr("SSL_CERT_FILE"), ca_dir = EnvOr("SSL_CERT_DIR");
  if (!ca_file.empty()) Curl().easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) Curl().easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
  if (!req.user.empty()) {
    Curl().easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    Curl().easy_setopt(e, CURLOPT_USERNAME, req.user.c_str());
    Curl().easy_setopt(e, CURLOPT_PASSWORD, req.password.c_str());
  }
  if (req.method == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    Curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (resolve_list) Curl().easy_setopt(e, CURLOPT_RESOLVE, resolve_list.get());

  Transfer t;
  t.options = &options_;
  t.request = &req;
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (Curl().multi_add_handle(multi.get(), e) != CURLM_OK) return fail("can't start a request");

  std::optional<CURLcode> result;
  {
    // Cancelling the context wakes the wait below at once.
    std::stop_callback wake(ctx.stop_token(), [m = multi.get()] { Curl().multi_wakeup(m); });
    while (true) {
      int running = 0;
      if (Curl().multi_perform(multi.get(), &running) != CURLM_OK || running == 0) break;
      if (ctx.Done()) break;
      int wait_ms = static_cast<int>(Millis(std::min<Duration>(ctx.Remaining(), kCheckEvery)));
      Curl().multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  Curl().multi_remove_handle(multi.get(), e);

  HttpResponse& r = t.response;
  if (char* ip = nullptr; Curl().easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) {
    r.peer = ip;
  }
  std::optional<Error> error;
  if (!result) {
    error = ctx.Done() ? Wrapf(ctx.Err(), url) : Errorf("{}: the request ended early", url);
  } else if (t.failure) {
    error = Wrapf(*t.failure, url);
  } else if (*result != CURLE_OK && !(*result == CURLE_WRITE_ERROR && t.stopped_cut)) {
    std::string why = Curl().easy_strerror(*result);
    error = t.head_done ? Wrapf(Error::Wrap(why, ErrHttpBody()), url) : Errorf("{}: {}", url, why);
  } else if (t.ToFile() && t.fd < 0) {
    // An empty body still makes its file.
    if (Status s = t.OpenFile(); !s) error = Wrapf(s.error(), url);
  }
  if (!error && t.fd >= 0 && ::close(std::exchange(t.fd, -1)) != 0) {
    (void)fs::Remove(req.to_file);
    error = Errorf("{}: close {}: {}", url, req.to_file, ErrnoText(errno));
  }
  if (error) {
    t.DropFile();
    return Fail(*error);
  }
  return std::move(r);
}

}  // namespace tx::netutil
