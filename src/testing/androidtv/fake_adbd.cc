// The fake debug-bridge daemon. See fake_adbd.h.
#include "testing/androidtv/fake_adbd.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "base/base64.h"
#include "base/strings.h"
#include "drivers/androidtv/wire.h"

namespace tx::testing {
namespace {

using androidtv::Packet;

// Deleter so that a Bn frees its BIGNUM with BN_free when it goes out of scope.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bn LittleEndian(std::string_view bytes) {
  // The blob stores its numbers little-endian. Passing nullptr makes OpenSSL allocate the BIGNUM,
  // which comes back null on failure.
  return Bn(BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()), nullptr));
}

// The public key of a blob (modulus at 8, exponent at 520).
PKey BlobKey(const std::string& blob) {
  // The null key is returned for a blob of the wrong size and for any OpenSSL failure below.
  PKey none(nullptr, EVP_PKEY_free);
  if (blob.size() != androidtv::kBlobSize) return none;
  // The 256 bytes of the modulus make a 2048-bit key.
  Bn n = LittleEndian(std::string_view(blob).substr(8, 256));
  Bn e(BN_new());
  BN_set_word(e.get(), androidtv::ReadWord(blob, 520));
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    // Failures clear OpenSSL's error queue so that a later, unrelated OpenSSL call does not report
    // a stale error.
    ERR_clear_error();
    return none;
  }
  return PKey(key, EVP_PKEY_free);
}

// A signature made over `token` as a SHA-1 digest, PKCS#1 v1.5.
bool Verifies(EVP_PKEY* key, const std::string& token, const std::string& sig) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // EVP_PKEY_verify does not hash its input, so the 20-byte token is checked as if it were already
  // the SHA-1 digest. Setting SHA-1 only selects the DigestInfo prefix and the expected 20-byte
  // length.
  bool ok =
      ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
  // The queue is cleared whether or not the signature verified.
  ERR_clear_error();
  return ok;
}

// Checks done() every millisecond against the real steady clock, not opt_.clock. It returns true
// as soon as done() holds, and false once the limit has passed with done() still false.
bool Poll(const std::function<bool()>& done, Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Canned answer to the package query command in OutputOf.
constexpr char kListing[] =
    "com.netflix.ninja/.MainActivity\n"
    "com.google.android.youtube.tv/com.google.android.apps.youtube.tv.activity.ShellActivity\n"
    "com.google.android.tvlauncher/.MainActivity\n";

// Canned answer to "uiautomator dump": a full-screen root holding two clickable nodes, of which
// "Play" has focus.
constexpr char kScreen[] =
    "UI hierchary dumped to: /data/local/tmp/tr_ui.xml\n"
    "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"
    "<node text=\"\" content-desc=\"\" clickable=\"false\" focusable=\"false\" "
    "bounds=\"[0,0][1920,1080]\">"
    "<node text=\"Play\" clickable=\"true\" focusable=\"true\" focused=\"true\" "
    "bounds=\"[100,100][300,200]\"/>"
    "<node text=\"Trailer\" clickable=\"true\" focusable=\"true\" bounds=\"[400,100][600,200]\"/>"
    "</node></hierarchy>";

}  // namespace

// One connection: reading and writing whole packets on a blocking socket.
class FakeAdbd::Session {
 public:
  // The session does not own fd; the connection thread started in AcceptLoop closes it after Serve
  // returns.
  Session(FakeAdbd& fake, int fd) : fake_(fake), fd_(fd) {}

  // Returns nullopt when the connection ends or the payload is over kMaxPayloadSent. A bad magic
  // or a bad checksum is only recorded as a fault, and the packet is still returned, so a test can
  // read the fault list.
  std::optional<Packet> Read() {
    char head[androidtv::kHeaderSize];
    if (!ReadFull(head, sizeof head)) return std::nullopt;
    androidtv::Header h = androidtv::DecodeHeader(std::string_view(head, sizeof head));
    if (h.magic != (h.command ^ 0xFFFFFFFFu)) fake_.Fault("bad magic from the hub");
    if (h.length > androidtv::kMaxPayloadSent) {
      fake_.Fault("payload too large from the hub");
      return std::nullopt;
    }
    Packet p{h.command, h.arg0, h.arg1, std::string(h.length, '\0')};
    if (h.length > 0 && !ReadFull(p.payload.data(), h.length)) return std::nullopt;
    uint32_t sum = 0;
    // The checksum is the plain sum of the payload bytes, read as unsigned and wrapping modulo
    // 2^32.
    for (char c : p.payload) sum += static_cast<unsigned char>(c);
    if (sum != h.checksum) fake_.Fault("bad checksum from the hub");
    return p;
  }

  // False when the connection is gone.
  bool Send(uint32_t command, uint32_t a0, uint32_t a1, std::string_view payload) {
    return SendRaw(androidtv::EncodePacket(command, a0, a1, payload));
  }
  bool SendRaw(const std::string& bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. A short send
    // also counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Sends an AUTH of no known kind every `every` until the connection or
  // the fake ends.
  void Stall(Clock& clock, Duration every, std::stop_token stop) {
    while (Send(androidtv::kAUTH, 99, 0, "")) {
      // SleepFor returning false means stop was requested, which ends the loop.
      if (!clock.SleepFor(every, stop)) return;
    }
  }

  // Reads until the connection ends.
  void Drain() {
    while (Read()) {
    }
  }

 private:
  bool ReadFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, buf + got, n - got, 0);
      // Zero means the peer closed; a negative value is an error, including after CloseConnections
      // shuts the socket down.
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  FakeAdbd& fake_;
  int fd_;
};

FakeAdbd::FakeAdbd(FakeAdbdOptions options) : opt_(std::move(options)) {}

Result<std::unique_ptr<FakeAdbd>> FakeAdbd::Start(FakeAdbdOptions options) {
  std::unique_ptr<FakeAdbd> f(new FakeAdbd(std::move(options)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port; getsockname below reads the port actually bound into
  // port_.
  sa.sin_port = htons(static_cast<uint16_t>(f->opt_.port));
  if (::inet_pton(AF_INET, f->opt_.addr.c_str(), &sa.sin_addr) != 1) {
    return Fail(Errorf("bad address {}", f->opt_.addr));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // A failure of either call closes the socket. errno is read into the error before close can
  // change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    Error e = Errorf("listen on {}:{}: {}", f->opt_.addr, f->opt_.port, std::strerror(errno));
    ::close(fd);
    return Fail(e);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  f->port_ = ntohs(sa.sin_port);
  f->listen_fd_ = fd;
  std::lock_guard lock(f->mu_);
  // The accept thread holds a raw pointer; the destructor calls Stop, which joins every thread
  // before the object is freed.
  f->threads_.emplace_back([raw = f.get()](std::stop_token st) { raw->AcceptLoop(st); });
  return f;
}

FakeAdbd::~FakeAdbd() { Stop(); }

std::string FakeAdbd::address() const { return fmt::format("{}:{}", opt_.addr, port_); }

void FakeAdbd::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Once Stop shuts the listening socket down, accept fails with something other than EINTR and
    // the loop ends.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::lock_guard lock(mu_);
    // stopped_ is read under the same lock Stop uses to set it, so a connection accepted during
    // Stop is closed instead of adding a thread after Stop has taken threads_.
    if (stopped_) {
      ::close(fd);
      break;
    }
    // Connection numbers start at 1 and are recorded with each Open.
    int conn = ++accepted_;
    fds_.insert(fd);
    threads_.emplace_back([this, fd, conn](std::stop_token st) {
      Serve(fd, conn, st);
      // The fd leaves fds_ under the lock before it is closed, so CloseConnections never shuts
      // down a descriptor number that has been reused.
      std::lock_guard l(mu_);
      fds_.erase(fd);
      ::close(fd);
    });
  }
}

void FakeAdbd::Serve(int fd, int conn, std::stop_token stop) {
  using namespace androidtv;
  // Order of a connection: the hub's CNXN, then the silent or stall modes, then the key handshake,
  // then the fake's CNXN, then streams opened by the hub.
  Session s(*this, fd);
  std::optional<Packet> p = s.Read();
  if (!p) return;
  if (p->command != kCNXN) {
    Fault("the first packet is not CNXN");
    return;
  }
  // The payload must be exactly "host::" with its zero byte, 7 bytes in all; anything else is
  // recorded but the connection goes on.
  if (p->arg0 != kVersion || p->payload != std::string("host::\0", 7)) Fault("odd CNXN");
  bool silent, no_auth;
  Duration stall;
  {
    // These options are copied once per connection, so a change applies from the next connection
    // on. The prompt mode, by contrast, is reread at each key offer.
    std::lock_guard lock(mu_);
    silent = silent_;
    no_auth = no_auth_;
    stall = stall_;
  }
  if (silent) return s.Drain();
  if (stall > 0s) return s.Stall(*opt_.clock, stall, stop);
  const std::string banner = "device::ro.product.name=faketv;ro.product.model=Fake TV;";
  bool in = no_auth;
  while (!in) {
    // Each round sends a fresh random 20-byte token, and tokens_ counts them.
    std::string token(20, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(token.data()), static_cast<int>(token.size()));
    {
      std::lock_guard lock(mu_);
      ++tokens_;
    }
    s.Send(kAUTH, kAuthToken, 0, token);
    p = s.Read();
    if (!p) return;
    if (p->command != kAUTH) {
      Fault("a packet other than AUTH during the handshake");
      return;
    }
    if (p->arg0 == kAuthSignature) {
      {
        std::lock_guard lock(mu_);
        ++signatures_;
      }
      in = Trusted(token, p->payload);
      Log(in ? "signature accepted" : "signature of an unknown key");
      continue;
    }
    if (p->arg0 != kAuthPublicKey) {
      Fault("an AUTH of another kind");
      return;
    }
    std::optional<std::string> blob = CheckOffer(p->payload);
    Prompt mode;
    Duration delay;
    {
      std::lock_guard lock(mu_);
      mode = prompt_;
      delay = prompt_delay_;
    }
    Log("the hub offers its key: \"Allow debugging?\" shown");
    bool allow = false;
    // An offer that CheckOffer rejects is refused whatever the prompt mode. kRefuse falls through
    // every branch, with allow still false.
    if (!blob) {
      allow = false;
    } else if (mode == Prompt::kSilent) {
      return s.Drain();
    } else if (mode == Prompt::kStall) {
      return s.Stall(*opt_.clock, 4s, stop);
    } else if (mode == Prompt::kAccept) {
      if (delay > 0s && !opt_.clock->SleepFor(delay, stop)) return;
      allow = true;
    } else if (mode == Prompt::kAsk) {
      allow = WaitPrompt(stop);
      // A stop while waiting ends the connection instead of sending a refusal.
      if (stop.stop_requested()) return;
    }
    Log(allow ? "allowed" : "refused");
    if (allow) {
      std::lock_guard lock(mu_);
      // The allowed key lasts across connections until ForgetKeys, so a later signature with it
      // passes Trusted.
      allowed_.insert(*blob);
    }
    in = allow;
  }
  // The fake's CNXN, with 4096 as arg1, ends the handshake.
  s.Send(kCNXN, kVersion, 4096, banner);
  {
    std::lock_guard lock(mu_);
    ++connected_;
  }

  // Local stream ids start at 101 and rise with each OPEN on this connection.
  uint32_t next_id = 100;
  while (std::optional<Packet> q = s.Read()) {
    // OKAYs that arrive outside a write are counted as well.
    if (q->command == kOKAY) {
      std::lock_guard lock(mu_);
      ++acks_;
      continue;
    }
    // Any other command from the hub, such as WRTE or CLSE, is ignored here.
    if (q->command != kOPEN) continue;
    std::string service = q->payload;
    // An OPEN without its zero byte is recorded as a fault, and its service is used as received.
    if (!service.empty() && service.back() == '\0') {
      service.pop_back();
    } else {
      Fault("OPEN without its zero byte");
    }
    Duration slow;
    bool okay_first, bad, other, endless;
    size_t split;
    {
      std::lock_guard lock(mu_);
      endless = endless_;
      // The Open is recorded, with the fake clock's time, before any of the modes below acts, so
      // even a refused or corrupted OPEN appears in opens().
      opens_.push_back(Open{opt_.clock->Now(), conn, service});
      slow = slow_;
      okay_first = okay_first_;
      bad = bad_packet_;
      other = other_stream_;
      split = split_;
    }
    Log("OPEN " + service);
    const uint32_t remote = q->arg0;
    const uint32_t mine = ++next_id;
    if (bad) {
      std::string junk = EncodePacket(kOKAY, mine, remote, "");
      // Flipping one bit of an otherwise valid OKAY makes the packet malformed. No CLSE follows,
      // and the loop waits for the hub's next OPEN.
      junk[20] ^= 0x01;
      s.SendRaw(junk);
      continue;
    }
    if (!StartsWith(service, "shell:")) {
      // Only shell services are served; any other is closed at once, with a local id of 0.
      s.Send(kCLSE, 0, remote, "");
      continue;
    }
    // Each write waits for the hub's acknowledgement, as on a TV.
    auto write = [&](std::string_view data) {
      s.Send(kWRTE, mine, remote, data);
      std::optional<Packet> ack;
      do {
        ack = s.Read();
      } while (ack && !(ack->command == kOKAY && ack->arg1 == mine));
      if (!ack) return false;
      std::lock_guard lock(mu_);
      ++acks_;
      return true;
    };
    if (endless) {
      s.Send(kOKAY, mine, remote, "");
      // 64 KiB per write, repeated for as long as the hub acknowledges; when it stops, Serve
      // returns and the connection is closed.
      const std::string chunk(64 << 10, 'x');
      while (write(chunk)) {
      }
      return;
    }
    // With okay_first, the OKAY and an acknowledged empty WRTE go out before the delay; otherwise
    // the delay comes before the OKAY.
    if (slow > 0s && okay_first) {
      s.Send(kOKAY, mine, remote, "");
      if (!write("")) return;
    }
    if (slow > 0s && !opt_.clock->SleepFor(slow, stop)) return;
    if (slow == 0s || !okay_first) s.Send(kOKAY, mine, remote, "");
    // A stray WRTE for a stream the hub never opened: local id 7, remote id remote + 1000.
    if (other) s.Send(kWRTE, 7, remote + 1000, "another stream's output\n");
    // substr(6) drops the "shell:" prefix checked above.
    std::string out = OutputOf(service.substr(6));
    // A split of 0 sends the whole output in one write. Empty output sends no WRTE, only the CLSE.
    // For example, 10 bytes with split 4 go out as writes of 4, 4 and 2 bytes.
    size_t chunk = split == 0 ? std::max<size_t>(out.size(), 1) : split;
    for (size_t at = 0; at < out.size(); at += chunk) {
      if (!write(std::string_view(out).substr(at, chunk))) return;
    }
    // The CLSE ends only this stream; the connection stays open for more OPENs.
    s.Send(kCLSE, mine, remote, "");
  }
}

bool FakeAdbd::WaitPrompt(std::stop_token stop) {
  // answer_ is 0 while pending, 1 for allow and -1 for refuse. The notify wakes AwaitPrompt. If
  // stop is requested first, the wait returns with answer_ still 0, which counts as a refusal.
  std::unique_lock lock(mu_);
  waiting_ = true;
  answer_ = 0;
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return answer_ != 0; });
  waiting_ = false;
  return answer_ > 0;
}

bool FakeAdbd::Trusted(const std::string& token, const std::string& sig) {
  std::set<std::string> blobs;
  {
    std::lock_guard lock(mu_);
    // The set is copied so that the RSA checks run without holding mu_.
    blobs = allowed_;
  }
  for (const std::string& blob : blobs) {
    PKey key = BlobKey(blob);
    if (key && Verifies(key.get(), token, sig)) return true;
  }
  return false;
}

// The offer is "<base64 blob> <comment>" followed by a zero byte. Every check records a fault.
// Only a missing comment, or a blob that does not decode to kBlobSize bytes, returns nullopt; any
// other flaw still returns the blob.
std::optional<std::string> FakeAdbd::CheckOffer(const std::string& payload) {
  std::string text = payload;
  if (text.empty() || text.back() != '\0') {
    Fault("offered key without its zero byte");
  } else {
    text.pop_back();
  }
  size_t space = text.find(' ');
  if (space == std::string::npos) {
    Fault("offered key without a comment");
    return std::nullopt;
  }
  Result<std::string> blob = Base64Decode(text.substr(0, space));
  if (!blob || blob->size() != androidtv::kBlobSize) {
    Fault("offered key is not a 524-byte blob");
    return std::nullopt;
  }
  {
    std::lock_guard lock(mu_);
    // The blob is recorded before its contents are checked, so keys_offered() shows even a
    // malformed key.
    offered_.push_back(*blob);
  }
  const std::string& b = *blob;
  if (androidtv::ReadWord(b, 0) != 64) Fault("blob length word is not 64");
  Bn n = LittleEndian(std::string_view(b).substr(8, 256));
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  // n0inv: 2^32 - n^-1 mod 2^32.
  Bn r32(BN_new()), low(BN_new()), inv(BN_new());
  // r32 is 2^32, and low is n mod 2^32. An even modulus has no inverse modulo 2^32, which is what
  // the else branch reports.
  BN_set_bit(r32.get(), 32);
  BN_nnmod(low.get(), n.get(), r32.get(), ctx.get());
  bool good = BN_mod_inverse(inv.get(), low.get(), r32.get(), ctx.get()) != nullptr;
  if (good) {
    // inv lies in [1, 2^32), so 2^32 - inv fits in 32 bits. For example, an inverse of 1 gives
    // 0xFFFFFFFF.
    uint32_t want = static_cast<uint32_t>((uint64_t{1} << 32) - BN_get_word(inv.get()));
    if (androidtv::ReadWord(b, 4) != want) Fault("blob n0inv is wrong");
  } else {
    Fault("blob modulus is even");
  }
  // rr: (2^2048 mod n)^2 mod n.
  Bn r(BN_new()), rr(BN_new());
  // R = 2^2048 reduced mod n and then squared mod n gives R^2 mod n. It is compared with the 256
  // little-endian bytes at offset 264.
  BN_set_bit(r.get(), 2048);
  BN_mod(r.get(), r.get(), n.get(), ctx.get());
  BN_mod_sqr(rr.get(), r.get(), n.get(), ctx.get());
  if (BN_cmp(rr.get(), LittleEndian(std::string_view(b).substr(264, 256)).get()) != 0) {
    Fault("blob rr is wrong");
  }
  if (androidtv::ReadWord(b, 520) != 65537) Fault("blob exponent is not 65537");
  // substr(space) keeps the separating space, so the comparison includes it.
  if (text.substr(space) != androidtv::kKeyComment) Fault("offered key's comment is odd");
  return b;
}

std::string FakeAdbd::StatusOutput() const {
  // Reads awake_, app_ and activity_ without locking; its only caller, OutputOf, holds mu_. The
  // doubled braces print literal braces.
  std::string focus = app_ + "/" + activity_;
  return fmt::format(
      "  mWakefulness={}\nDisplay Power: state={}\n  mScreenState={}\n@@WIN\n"
      "  mCurrentFocus=Window{{1c2 u0 {}}}\n  mFocusedApp=ActivityRecord{{9f3 u0 {} t52}}\n"
      "@@MEDIA\n@@UP\n12345.67 23456.78\n",
      awake_ ? "Awake" : "Asleep", awake_ ? "ON" : "OFF", awake_ ? "ON" : "OFF", focus, focus);
}

std::string FakeAdbd::VolumeOutput(const std::string& command) {
  std::lock_guard lock(mu_);
  // A vol_max_ of 0 or less makes both volume commands unknown to the fake.
  if (vol_max_ <= 0) return "Error: unknown command\n";
  size_t set = command.find("--set ");
  if (set != std::string::npos) {
    // atoi reads the number after "--set ". For example, "... --set 7" sets vol_ to 7, but only
    // when vol_follows_; the answer is empty either way.
    if (vol_follows_) vol_ = std::atoi(command.c_str() + set + 6);
    return "";
  }
  return fmt::format("[V] will control stream=3\nvolume is {} in range [0..{}]\n", vol_, vol_max_);
}

std::string FakeAdbd::OutputOf(const std::string& command) {
  {
    std::lock_guard lock(mu_);
    // A canned output set with SetOutput wins over everything below, including the power key
    // effects.
    if (auto it = outputs_.find(command); it != outputs_.end()) return it->second;
    if (StartsWith(command, "dumpsys power")) return StatusOutput();
    // 224 sets awake_, 223 clears it and 26 toggles it; each still answers with empty output.
    if (command == "input keyevent 224") awake_ = true;
    if (command == "input keyevent 223") awake_ = false;
    if (command == "input keyevent 26") awake_ = !awake_;
  }
  // Checked after the lock is released, because VolumeOutput takes mu_ itself and std::mutex is
  // not recursive.
  if (StartsWith(command, "cmd media_session volume ") || StartsWith(command, "media volume ")) {
    return VolumeOutput(command);
  }
  if (StartsWith(command, "cmd package query-activities")) return kListing;
  if (StartsWith(command, "pm list packages")) return "package:com.netflix.ninja\n";
  if (StartsWith(command, "uiautomator dump")) return kScreen;
  if (StartsWith(command, "monkey ")) return "  bash arg: -p\n  bash arg: 1\nEvents injected: 1\n";
  if (StartsWith(command, "am start ")) return "Starting: Intent { act=android.intent.action }\n";
  // Any other command succeeds with empty output.
  return "";
}

void FakeAdbd::Log(const std::string& line) {
  if (opt_.on_log) opt_.on_log(line);
}

// Faults are recorded instead of ending the connection; tests read them through faults().
void FakeAdbd::Fault(const std::string& what) {
  {
    std::lock_guard lock(mu_);
    faults_.push_back(what);
  }
  Log("FAULT " + what);
}

void FakeAdbd::AllowBlob(const std::string& blob) {
  std::lock_guard lock(mu_);
  allowed_.insert(blob);
}

void FakeAdbd::ForgetKeys() {
  std::lock_guard lock(mu_);
  allowed_.clear();
}

void FakeAdbd::SetPrompt(Prompt p, Duration delay) {
  std::lock_guard lock(mu_);
  prompt_ = p;
  prompt_delay_ = delay;
}

bool FakeAdbd::Answer(bool allow) {
  std::lock_guard lock(mu_);
  // Returns false when no prompt is waiting, so an answer is never kept for a later prompt.
  if (!waiting_) return false;
  answer_ = allow ? 1 : -1;
  cv_.notify_all();
  return true;
}

bool FakeAdbd::AwaitPrompt(Duration limit) const {
  std::unique_lock lock(mu_);
  // True once a prompt is shown and still unanswered within limit.
  return cv_.wait_for(lock, limit, [&] { return waiting_ && answer_ == 0; });
}

#define TX_FAKE_SETTER(Name, Type, field) \
  void FakeAdbd::Name(Type v) {           \
    std::lock_guard lock(mu_);            \
    field = v;                            \
  }
TX_FAKE_SETTER(SetNoAuth, bool, no_auth_)
TX_FAKE_SETTER(SetSilent, bool, silent_)
TX_FAKE_SETTER(SetBadPacket, bool, bad_packet_)
TX_FAKE_SETTER(SetOtherStream, bool, other_stream_)
TX_FAKE_SETTER(SetSplit, size_t, split_)
TX_FAKE_SETTER(SetAwake, bool, awake_)
TX_FAKE_SETTER(SetVolumeFollows, bool, vol_follows_)
#undef TX_FAKE_SETTER

void FakeAdbd::SetSlow(Duration delay, bool okay_first) {
  std::lock_guard lock(mu_);
  slow_ = delay;
  okay_first_ = okay_first;
}

void FakeAdbd::SetOutput(const std::string& command, const std::string& output) {
  std::lock_guard lock(mu_);
  outputs_[command] = output;
}

void FakeAdbd::SetApp(const std::string& package, const std::string& activity) {
  std::lock_guard lock(mu_);
  app_ = package;
  activity_ = activity;
}

void FakeAdbd::SetStall(Duration every) {
  std::lock_guard lock(mu_);
  stall_ = every;
}

void FakeAdbd::SetEndless(bool on) {
  std::lock_guard lock(mu_);
  endless_ = on;
}

void FakeAdbd::SetVolume(int level, int max) {
  std::lock_guard lock(mu_);
  vol_ = level;
  vol_max_ = max;
}

// Splits the line on spaces and drops empty words. A "*" pattern matches any single word, and the
// word count must match exactly. For example, "volume 5 15" sets level 5 of 15, and "app
// com.x/.Main" sets package "com.x" and activity ".Main".
Status FakeAdbd::Apply(const std::string& line) {
  std::vector<std::string> w;
  for (const std::string& part : Split(TrimSpace(line), " ")) {
    if (!part.empty()) w.push_back(part);
  }
  auto is = [&](std::initializer_list<const char*> words) {
    if (w.size() != words.size()) return false;
    size_t i = 0;
    for (const char* word : words) {
      if (*word != '*' && w[i] != word) return false;
      ++i;
    }
    return true;
  };
  if (is({"awake", "on"}) || is({"awake", "off"})) {
    SetAwake(w[1] == "on");
  } else if (is({"app", "*"}) && w[1].find('/') != std::string::npos) {
    SetApp(w[1].substr(0, w[1].find('/')), w[1].substr(w[1].find('/') + 1));
  } else if (is({"volume", "fixed"})) {
    SetVolumeFollows(false);
  } else if (is({"volume", "*", "*"})) {
    SetVolume(std::atoi(w[1].c_str()), std::atoi(w[2].c_str()));
  } else if (is({"prompt", "*"})) {
    static const std::map<std::string, Prompt> kModes = {{"ask", Prompt::kAsk},
                                                         {"accept", Prompt::kAccept},
                                                         {"refuse", Prompt::kRefuse},
                                                         {"silent", Prompt::kSilent},
                                                         {"stall", Prompt::kStall}};
    auto it = kModes.find(w[1]);
    if (it == kModes.end()) return Fail(Errorf("unknown prompt mode {}", w[1]));
    SetPrompt(it->second);
  } else if (is({"allow"}) || is({"refuse"})) {
    if (!Answer(w[0] == "allow")) return Fail(Error("no prompt is shown"));
  } else if (is({"forget"})) {
    ForgetKeys();
  } else if (is({"stall", "on"}) || is({"stall", "off"})) {
    // "stall on" makes a new connection send an AUTH every 4 seconds; "stall off" stores 0, which
    // turns stalling off.
    SetStall(w[1] == "on" ? 4s : 0s);
  } else if (is({"endless", "on"}) || is({"endless", "off"})) {
    SetEndless(w[1] == "on");
  } else {
    return Fail(Errorf("unknown change {}", Quote(line)));
  }
  return {};
}

std::vector<FakeAdbd::Open> FakeAdbd::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::vector<std::string> FakeAdbd::services() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Open& o : opens_) out.push_back(o.service);
  return out;
}

bool FakeAdbd::AwaitService(const std::string& service, size_t count, Duration limit) const {
  return Poll(
      [&] {
        std::lock_guard lock(mu_);
        // Counts only OPENs whose service equals service exactly.
        return static_cast<size_t>(std::count_if(opens_.begin(), opens_.end(), [&](auto& o) {
                 return o.service == service;
               })) >= count;
      },
      limit);
}

bool FakeAdbd::AwaitAcks(int n, Duration limit) const {
  return Poll(
      [&] {
        std::lock_guard lock(mu_);
        return acks_ >= n;
      },
      limit);
}

bool FakeAdbd::AwaitOpens(size_t n, Duration limit) const {
  return Poll(
      [&] {
        std::lock_guard lock(mu_);
        return opens_.size() >= n;
      },
      limit);
}

#define TX_FAKE_GETTER(Type, Name, field) \
  Type FakeAdbd::Name() const {           \
    std::lock_guard lock(mu_);            \
    return field;                         \
  }
TX_FAKE_GETTER(int, accepted, accepted_)
TX_FAKE_GETTER(int, connected, connected_)
TX_FAKE_GETTER(int, tokens, tokens_)
TX_FAKE_GETTER(int, signatures, signatures_)
TX_FAKE_GETTER(int, acks, acks_)
TX_FAKE_GETTER(std::vector<std::string>, keys_offered, offered_)
TX_FAKE_GETTER(std::vector<std::string>, faults, faults_)
#undef TX_FAKE_GETTER

void FakeAdbd::CloseConnections() {
  std::lock_guard lock(mu_);
  // shutdown instead of close wakes any thread blocked in recv or send. Each connection thread
  // then closes its own fd.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void FakeAdbd::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second Stop, including the destructor's call after an explicit Stop, returns here.
    if (stopped_) return;
    stopped_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  CloseConnections();
  // Threads are joined outside mu_: each connection thread locks mu_ as it exits, so joining under
  // the lock would deadlock. Destroying a jthread requests its stop, which ends SleepFor and the
  // prompt wait.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  threads.clear();  // requests stop and joins
  ::close(listen_fd_);
}

}  // namespace tx::testing
