// The debug-bridge client: handshake, shell exchange and retries. See
// client.h.
#include "drivers/androidtv/client.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "base/base64.h"
#include "base/numbers.h"

namespace tx::androidtv {
namespace {

// Splits "host:port" or "[host]:port"; false when there is no port.
bool SplitAddr(const std::string& addr, std::string* host, int* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string_view p = std::string_view(addr).substr(colon + 1);
  std::optional<int> v = ParsePort(p);
  if (!v) return false;
  *host = h;
  *port = *v;
  return true;
}

// The RSASSA-PKCS1-v1_5 signature of `token` taken as a SHA-1 digest that
// is already computed (it is not hashed again).
Result<std::string> SignToken(EVP_PKEY* key, std::string_view token) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(token.data()),
                    token.size()) != 1) {
    ERR_clear_error();
    return Fail(Error("adb: can't sign the token"));
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                    reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1) {
    ERR_clear_error();
    return Fail(Error("adb: can't sign the token"));
  }
  sig.resize(len);
  return sig;
}

}  // namespace

const Error& ErrNotAllowed() {
  static const Error e = Error::Sentinel("this TV hasn't allowed the hub yet");
  return e;
}

const Error& ErrAskAllow() {
  static const Error e = Error::Sentinel(
      "accept \"Allow debugging?\" on the TV/projector screen (tick \"Always allow\"), then try "
      "again");
  return e;
}

Client::Client(ClientOptions options) : opt_(std::move(options)) {}

Client::~Client() { Reset(); }

// "adb: closed": the client was aborted.
static Error AdbClosedError() { return Error("adb: closed"); }

void Client::CloseConn() {
  {
    std::lock_guard lock(abort_mu_);
    live_.reset();
  }
  if (conn_) (void)conn_->Close();
  conn_.reset();
  addr_.clear();
}

bool Client::Aborted() {
  std::lock_guard lock(abort_mu_);
  return aborted_;
}

Status Client::Write(uint32_t command, uint32_t a0, uint32_t a1, std::string_view payload) {
  (void)conn_->SetWriteDeadline(opt_.clock->Now() + opt_.write_timeout);
  return conn_->Write(EncodePacket(command, a0, a1, payload));
}

Result<Packet> Client::Read(SteadyTime deadline) {
  (void)conn_->SetReadDeadline(deadline);
  auto read_full = [&](char* buf, size_t n) -> Status {
    size_t got = 0;
    while (got < n) {
      Result<size_t> r = conn_->Read(buf + got, n - got);
      if (!r) return Fail(r.error());
      got += *r;
    }
    return {};
  };
  char head[kHeaderSize];
  if (Status s = read_full(head, sizeof head); !s) return Fail(s.error());
  Header h = DecodeHeader(std::string_view(head, sizeof head));
  if (h.magic != (h.command ^ 0xFFFFFFFFu)) return Fail(Error("adb: bad magic"));
  if (h.length > kMaxPayloadRead) return Fail(Error("adb: message too large"));
  Packet p{h.command, h.arg0, h.arg1, std::string(h.length, '\0')};
  if (h.length > 0) {
    if (Status s = read_full(p.payload.data(), h.length); !s) return Fail(s.error());
  }
  return p;
}

Status Client::Connect(const std::string& addr) {
  Status s = Handshake(addr);
  if (!s && Aborted()) return Fail(AdbClosedError());
  return s;
}

Status Client::Handshake(const std::string& addr) {
  CloseConn();
  if (Aborted()) return Fail(AdbClosedError());
  if (!key_) {
    Result<Key> key = LoadKey();
    if (!key) return Fail(key.error());
    key_ = *key;
  }
  std::string host;
  int port = 0;
  Result<std::unique_ptr<netutil::Conn>> conn = Fail(Error("bad address"));
  if (SplitAddr(addr, &host, &port)) {
    Context ctx(stop_.get_token(), opt_.clock);
    conn = opt_.dial ? opt_.dial(ctx, host, port, opt_.dial_timeout)
                     : netutil::DialTCP(ctx, host, port, opt_.dial_timeout, opt_.clock);
  }
  if (!conn) {
    return Fail(Errorf("not reachable at {} (asleep, or network debugging off?)", addr));
  }
  conn_ = std::move(*conn);
  {
    std::lock_guard lock(abort_mu_);
    live_ = conn_;
    if (aborted_) (void)conn_->Close();  // Abort came during the dial
  }
  auto fail = [&](Error e) -> Status {
    CloseConn();
    return Fail(std::move(e));
  };
  if (Status s = Write(kCNXN, kVersion, kMaxPayloadSent, std::string_view("host::\0", 7)); !s)
    return fail(s.error());
  int tokens = 0;
  bool key_sent = false;
  // One deadline for the whole handshake, so a TV that keeps sending what
  // is ignored cannot hold it; the offer of the key starts a longer one.
  SteadyTime until = opt_.clock->Now() + opt_.handshake_limit;
  while (true) {
    const SteadyTime now = opt_.clock->Now();
    const Duration per_read = key_sent ? opt_.prompt_read : opt_.handshake_read;
    Result<Packet> p = now >= until ? Result<Packet>(Fail(netutil::ErrTimeout()))
                                    : Read(std::min<SteadyTime>(until, now + per_read));
    if (!p) {
      if (key_sent && p.error().Is(netutil::ErrTimeout())) return fail(ErrAskAllow());
      return fail(Wrapf(p.error(), "adb handshake"));
    }
    if (p->command == kCNXN) {
      addr_ = addr;
      return {};
    }
    if (p->command != kAUTH || p->arg0 != kAuthToken) continue;
    ++tokens;
    if (tokens == 1) {
      Result<std::string> sig = SignToken(key_.get(), p->payload);
      if (!sig) return fail(sig.error());
      if (Status s = Write(kAUTH, kAuthSignature, 0, *sig); !s) return fail(s.error());
    } else if (tokens == 2) {
      if (!allow_prompt_) return fail(ErrNotAllowed());
      std::optional<std::string> blob = PublicKeyBlob(key_.get());
      if (!blob) return fail(Error("adb key: not a 2048-bit RSA key"));
      std::string text = Base64Encode(*blob) + kKeyComment;
      text.push_back('\0');
      if (Status s = Write(kAUTH, kAuthPublicKey, 0, text); !s) return fail(s.error());
      key_sent = true;
      until = opt_.clock->Now() + opt_.prompt_limit;
    } else {
      return fail(ErrAskAllow());
    }
  }
}

std::expected<std::string, Client::ExchangeError> Client::Exchange(const std::string& command) {
  const uint32_t id = ++local_id_;
  std::string open = "shell:" + command;
  open.push_back('\0');
  const SteadyTime deadline = opt_.clock->Now() + opt_.shell_wait;
  if (Status s = Write(kOPEN, id, 0, open); !s) {
    return std::unexpected(ExchangeError{s.error(), false});
  }
  std::string out;
  bool opened = false;
  while (true) {
    Result<Packet> p = Read(deadline);
    if (!p) return std::unexpected(ExchangeError{p.error(), opened});
    if (p->arg1 != id) continue;  // another stream's
    if (p->command == kOKAY) {
      opened = true;
    } else if (p->command == kWRTE) {
      opened = true;
      if (p->payload.size() > kMaxShellOutput - out.size()) {
        return std::unexpected(ExchangeError{Error("output too large"), true});
      }
      out += p->payload;
      if (Status s = Write(kOKAY, id, p->arg0, ""); !s) {
        return std::unexpected(ExchangeError{s.error(), true});
      }
    } else if (p->command == kCLSE) {
      (void)Write(kCLSE, id, p->arg0, "");
      return out;
    }
  }
}

Result<std::string> Client::Shell(const std::string& addr, const std::string& command) {
  std::lock_guard lock(mu_);
  if (addr != addr_) CloseConn();
  for (int attempt = 1;; ++attempt) {
    if (!conn_) {
      if (Status s = Connect(addr); !s) return Fail(s.error());
    }
    auto out = Exchange(command);
    if (out) return *out;
    CloseConn();
    if (Aborted()) return Fail(AdbClosedError());
    // Once the TV has opened the stream the command may have run: sending
    // it again could switch a TV off twice or type a text twice.
    if (attempt == 2 || out.error().opened) return Fail(Wrapf(out.error().error, "adb"));
  }
}

Status Client::Authorize(const std::string& addr) {
  std::lock_guard lock(mu_);
  allow_prompt_ = true;
  Status s = Connect(addr);
  allow_prompt_ = false;
  return s;
}

void Client::Reset() {
  std::lock_guard lock(mu_);
  CloseConn();
}

void Client::Abort() {
  std::shared_ptr<netutil::Conn> conn;
  {
    std::lock_guard lock(abort_mu_);
    aborted_ = true;
    conn = live_;
  }
  stop_.request_stop();
  if (conn) (void)conn->Close();  // wakes a read that waits
}

}  // namespace tx::androidtv
