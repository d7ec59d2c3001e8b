// The fake product web site. See release_fake.h.
#include "testing/release/release_fake.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "testing/wait_limit.h"

namespace tx::testing {

namespace {

constexpr const char* kPaths[] = {"/app/version.json", "/app/downloads/TarnixHub.exe",
                                  "/app/downloads/Tarnix-android.apk"};

// A certificate for `key` named `cn`, signed by `issuer` with `issuer_key`
// (itself when those are null), valid from a minute ago for a day.
X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
               const std::vector<std::pair<int, std::string>>& extensions) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Bytes(const std::string& start, size_t size) {
  std::string out = start.substr(0, size);
  out.resize(size, 'x');
  return out;
}

std::string HashHex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

Result<std::unique_ptr<ReleaseFake>> ReleaseFake::Start(const std::string& addr,
                                                        const std::string& dir, int port) {
  if (!StartsWith(addr, "127.")) return Fail(Errorf("{} is not a loopback address", addr));
  std::unique_ptr<ReleaseFake> f(new ReleaseFake());
  f->addr_ = addr;

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = MakeCert(ca_key, "tx release fake CA", nullptr, nullptr,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = MakeCert(key, addr, ca, ca_key,
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_subject_alt_name, "IP:" + addr},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_authority_key_identifier, "keyid:always"}});
  f->ca_file_ = dir + "/release-ca.pem";
  FILE* pem = std::fopen(f->ca_file_.c_str(), "w");
  bool written = pem && PEM_write_X509(pem, ca) == 1;
  if (pem) std::fclose(pem);
  f->server_ = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  if (!written) return Fail(Errorf("can't write {}", f->ca_file_));
  if (!f->server_->is_valid()) return Fail(Error("the TLS server could not be set up"));

  f->Publish(Published{});
  f->server_->Get(".*", [raw = f.get()](const httplib::Request& req, httplib::Response& res) {
    raw->Serve(req, res);
  });
  if (port == 0) {
    f->port_ = f->server_->bind_to_any_port(addr);
  } else if (f->server_->bind_to_port(addr, port)) {
    f->port_ = port;
  }
  if (f->port_ <= 0) return Fail(Errorf("can't listen on {}", addr));
  httplib::SSLServer* server = f->server_.get();
  f->listener_ = std::jthread([server] { server->listen_after_bind(); });
  auto limit = std::chrono::steady_clock::now() + kEventuallyLimit;
  while (!server->is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f;
}

ReleaseFake::~ReleaseFake() { Stop(); }

void ReleaseFake::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string ReleaseFake::Base() const { return fmt::format("https://{}:{}/app/", addr_, port_); }

void ReleaseFake::Publish(Published p) {
  std::lock_guard lock(mu_);
  pub_ = std::move(p);
}

void ReleaseFake::SetMode(SiteFile file, FileMode mode) {
  {
    std::lock_guard lock(mu_);
    modes_[static_cast<int>(file)] = mode;
  }
  cv_.notify_all();
}

std::string ReleaseFake::Program() const {
  std::lock_guard lock(mu_);
  return ProgramLocked();
}

std::string ReleaseFake::Package() const {
  std::lock_guard lock(mu_);
  return Bytes(pub_.package_start, pub_.package_size);
}

std::string ReleaseFake::ProgramLocked() const {
  return pub_.program_bytes.empty() ? Bytes(pub_.program_start, pub_.program_size)
                                    : pub_.program_bytes;
}

std::vector<std::string> ReleaseFake::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t ReleaseFake::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const std::string& s : seen_) {
    std::string_view target = std::string_view(s).substr(s.find(' ') + 1);
    if (target.substr(0, target.find('?')) == path) n++;
  }
  return n;
}

bool ReleaseFake::AwaitHeld(int n, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

void ReleaseFake::Serve(const httplib::Request& req, httplib::Response& res) {
  int file = -1;
  for (int i = 0; i < 3; i++) {
    if (req.path == kPaths[i]) file = i;
  }
  std::unique_lock lock(mu_);
  seen_.push_back(req.method + " " + req.target);
  cv_.notify_all();
  if (file < 0) {
    res.status = 404;
    return;
  }
  if (modes_[file] == FileMode::kSlow) {
    held_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_ || modes_[file] != FileMode::kSlow; });
    held_--;
  }
  std::string body;
  if (file == 0) {
    std::string program = ProgramLocked();
    if (!pub_.raw_record.empty()) {
      body = pub_.raw_record;
    } else {
      Json record{{"version", pub_.version}, {"released", pub_.released}, {"notes", pub_.notes}};
      if (pub_.sha256 == "auto") {
        record["sha256"] = HashHex(program);
      } else if (!pub_.sha256.empty()) {
        record["sha256"] = pub_.sha256;
      }
      body = record.dump();
    }
  } else if (file == 1) {
    body = ProgramLocked();
  } else {
    body = Bytes(pub_.package_start, pub_.package_size);
  }
  switch (modes_[file]) {
    case FileMode::kNotFound:
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    case FileMode::kRedirect:
      res.status = 302;
      res.set_header("Location", fmt::format("http://{}:{}{}", addr_, port_, req.target));
      return;
    case FileMode::kCut: {
      auto data = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(data->size(), "application/octet-stream",
                               [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t half = data->size() / 2;
                                 if (offset >= half) return false;  // the connection closes here
                                 sink.write(data->data() + offset, std::min(length, half - offset));
                                 return true;
                               });
      return;
    }
    default:
      res.set_content(body, file == 0 ? "application/json" : "application/octet-stream");
  }
}

std::string ReleaseFake::Apply(const std::string& line) {
  std::istringstream in(line);
  std::string word, a, b;
  in >> word >> a >> b;
  std::lock_guard lock(mu_);
  if (word == "version" && !a.empty()) {
    pub_.version = a;
  } else if (word == "sha256" && !a.empty()) {
    pub_.sha256 = a == "none" ? "" : a;
  } else if ((word == "program" || word == "package") && !a.empty()) {
    size_t size = std::strtoull(a.c_str(), nullptr, 10);
    (word == "program" ? pub_.program_size : pub_.package_size) = size;
    if (!b.empty()) (word == "program" ? pub_.program_start : pub_.package_start) = b;
  } else if (word == "program-file" && !a.empty()) {
    Result<std::string> bytes = fs::ReadFile(a);
    if (!bytes) return bytes.error().message();
    pub_.program_bytes = std::move(*bytes);
  } else if (word == "mode") {
    int file = a == "record" ? 0 : a == "program" ? 1 : a == "package" ? 2 : -1;
    FileMode mode = b == "serve"      ? FileMode::kServe
                    : b == "404"      ? FileMode::kNotFound
                    : b == "slow"     ? FileMode::kSlow
                    : b == "cut"      ? FileMode::kCut
                    : b == "redirect" ? FileMode::kRedirect
                                      : static_cast<FileMode>(-1);
    if (file < 0 || static_cast<int>(mode) < 0) return "usage: mode FILE MODE";
    modes_[file] = mode;
    cv_.notify_all();
  } else if (word == "log") {
    std::string out = fmt::format("{} requests", seen_.size());
    for (const std::string& s : seen_) out += "\n  " + s;
    return out;
  } else {
    return "unknown: " + line;
  }
  return "ok";
}

}  // namespace tx::testing
