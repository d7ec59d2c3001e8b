// Typed transport errors. See neterr.h.
#include "netutil/neterr.h"

#include <cerrno>
#include <utility>

#include "netutil/conn.h"
#include "netutil/sock.h"
#include "netutil/ws.h"
#include "winposix/wsa_codes.h"

namespace tx::netutil {

namespace {

struct CodeRow {
  int code;  // an errno value
  NetKind kind;
  const char* text;  // Linux's words, lower-cased
};

// errno values whose kind callers act on, with the texts Linux gives them.
// A Winsock code is read as its errno twin (winposix/wsa_codes.h).
const CodeRow kErrnoRows[] = {
    {ECONNREFUSED, NetKind::kRefused, "connection refused"},
    {ECONNRESET, NetKind::kReset, "connection reset by peer"},
    {ECONNABORTED, NetKind::kReset, "software caused connection abort"},
    {ENETRESET, NetKind::kReset, "network dropped connection on reset"},
    {EPIPE, NetKind::kReset, "broken pipe"},
    {ETIMEDOUT, NetKind::kTimedOut, "connection timed out"},
    {EHOSTUNREACH, NetKind::kUnreachable, "no route to host"},
    {ENETUNREACH, NetKind::kUnreachable, "network is unreachable"},
#ifdef EHOSTDOWN
    {EHOSTDOWN, NetKind::kUnreachable, "host is down"},
#endif
    {ENETDOWN, NetKind::kUnreachable, "network is down"},
    {EMFILE, NetKind::kNoResources, "too many open files"},
    {ENFILE, NetKind::kNoResources, "too many open files in system"},
    {ENOBUFS, NetKind::kNoResources, "no buffer space available"},
    {ENOMEM, NetKind::kNoResources, "cannot allocate memory"},
    // The socket errno values that the Windows C runtime has no text for
    // (its own end at 42; MinGW adds these for Winsock's codes), and those
    // whose Windows text differs from Linux's.
    {EAGAIN, NetKind::kOther, "resource temporarily unavailable"},
    {EACCES, NetKind::kOther, "permission denied"},
    {EINPROGRESS, NetKind::kOther, "operation now in progress"},
    {EALREADY, NetKind::kOther, "operation already in progress"},
    {EADDRINUSE, NetKind::kOther, "address already in use"},
    {EADDRNOTAVAIL, NetKind::kOther, "cannot assign requested address"},
    {EMSGSIZE, NetKind::kOther, "message too long"},
    {ENOTCONN, NetKind::kOther, "transport endpoint is not connected"},
    {EISCONN, NetKind::kOther, "transport endpoint is already connected"},
    {ENOTSOCK, NetKind::kOther, "socket operation on non-socket"},
};

const CodeRow* Find(int code) {
  const int e = ErrnoOfCode(code);
  for (const CodeRow& r : kErrnoRows) {
    if (r.code == e) return &r;
  }
  return nullptr;
}

const Error* SentinelOf(NetKind kind) {
  switch (kind) {
    case NetKind::kRefused:
      return &ErrConnRefused();
    case NetKind::kReset:
      return &ErrConnReset();
    case NetKind::kTimedOut:
      return &ErrConnTimedOut();
    case NetKind::kUnreachable:
      return &ErrUnreachable();
    case NetKind::kTLSAlert:
      return &ErrTLSAlert();
    case NetKind::kCertMismatch:
      return &ErrOtherCertificate();
    case NetKind::kClosedByPeer:
      return &ErrEOF();
    case NetKind::kNoResources:
      return &ErrNoResources();
    case NetKind::kOther:
      break;
  }
  return nullptr;
}

}  // namespace

const Error& ErrConnRefused() {
  static const Error e = Error::Sentinel("connection refused");
  return e;
}
const Error& ErrConnReset() {
  static const Error e = Error::Sentinel("connection reset by peer");
  return e;
}
const Error& ErrConnTimedOut() {
  static const Error e = Error::Sentinel("connection timed out");
  return e;
}
const Error& ErrUnreachable() {
  static const Error e = Error::Sentinel("no route to host");
  return e;
}
const Error& ErrTLSAlert() {
  static const Error e = Error::Sentinel("tls alert");
  return e;
}
const Error& ErrNoResources() {
  static const Error e = Error::Sentinel("out of system resources");
  return e;
}

int ErrnoOfCode(int code) { return winposix::ErrnoOfWsa(code, code); }

NetKind KindOfCode(int code) {
  const CodeRow* r = Find(code);
  return r != nullptr ? r->kind : NetKind::kOther;
}

std::string CodeText(int code) {
  std::string known = KnownCodeText(code);
  return !known.empty() ? known : ErrnoText(ErrnoOfCode(code));
}

std::string KnownCodeText(int code) {
  const CodeRow* r = Find(code);
  return r != nullptr ? r->text : "";
}

Error CodeError(int code) { return KindError(KindOfCode(code), CodeText(code)); }

Error KindError(NetKind kind, std::string message) {
  const Error* sentinel = SentinelOf(kind);
  if (sentinel == nullptr) return Error(std::move(message));
  return Error::Wrap(std::move(message), *sentinel);
}

NetKind KindOf(const Error& e) {
  for (NetKind k : {NetKind::kRefused, NetKind::kReset, NetKind::kTimedOut, NetKind::kUnreachable,
                    NetKind::kTLSAlert, NetKind::kCertMismatch, NetKind::kClosedByPeer,
                    NetKind::kNoResources}) {
    if (e.Is(*SentinelOf(k))) return k;
  }
  if (e.Is(ErrTimeout())) return NetKind::kTimedOut;
  return NetKind::kOther;
}

}  // namespace tx::netutil
