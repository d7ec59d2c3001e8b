// Typed transport errors. See neterr.h.
#include "netutil/neterr.h"

#include <cerrno>
#include <span>
#include <utility>

#include "netutil/conn.h"
#include "netutil/sock.h"
#include "netutil/ws.h"

namespace tx::netutil {

namespace {

struct CodeRow {
  int code;
  NetKind kind;
  const char* text;  // Linux's words, lower-cased
};

// errno values whose kind callers act on, with the texts Linux gives them.
const CodeRow kErrnoRows[] = {
    {ECONNREFUSED, NetKind::kRefused, "connection refused"},
    {ECONNRESET, NetKind::kReset, "connection reset by peer"},
    {ECONNABORTED, NetKind::kReset, "software caused connection abort"},
    {EPIPE, NetKind::kReset, "broken pipe"},
    {ETIMEDOUT, NetKind::kTimedOut, "connection timed out"},
    {EHOSTUNREACH, NetKind::kUnreachable, "no route to host"},
    {ENETUNREACH, NetKind::kUnreachable, "network is unreachable"},
#ifdef EHOSTDOWN
    {EHOSTDOWN, NetKind::kUnreachable, "host is down"},
#endif
    {ENETDOWN, NetKind::kUnreachable, "network is down"},
    // The socket errno values that the Windows C runtime has no text for
    // (its own end at 42; MinGW adds these for Winsock's codes).
    {EINPROGRESS, NetKind::kOther, "operation now in progress"},
    {EALREADY, NetKind::kOther, "operation already in progress"},
    {EADDRINUSE, NetKind::kOther, "address already in use"},
    {EADDRNOTAVAIL, NetKind::kOther, "cannot assign requested address"},
    {EMSGSIZE, NetKind::kOther, "message too long"},
    {ENOTCONN, NetKind::kOther, "transport endpoint is not connected"},
    {EISCONN, NetKind::kOther, "transport endpoint is already connected"},
    {ENOTSOCK, NetKind::kOther, "socket operation on non-socket"},
};

// Winsock's codes (winerror.h), with the texts of their errno twins. Their
// numbers lie above every errno value, so one lookup serves both.
const CodeRow kWinsockRows[] = {
    {10061, NetKind::kRefused, "connection refused"},                 // WSAECONNREFUSED
    {10054, NetKind::kReset, "connection reset by peer"},             // WSAECONNRESET
    {10053, NetKind::kReset, "software caused connection abort"},     // WSAECONNABORTED
    {10058, NetKind::kReset, "broken pipe"},                          // WSAESHUTDOWN
    {10060, NetKind::kTimedOut, "connection timed out"},              // WSAETIMEDOUT
    {10065, NetKind::kUnreachable, "no route to host"},               // WSAEHOSTUNREACH
    {10051, NetKind::kUnreachable, "network is unreachable"},         // WSAENETUNREACH
    {10064, NetKind::kUnreachable, "host is down"},                   // WSAEHOSTDOWN
    {10050, NetKind::kUnreachable, "network is down"},                // WSAENETDOWN
    {10035, NetKind::kOther, "resource temporarily unavailable"},     // WSAEWOULDBLOCK
    {10036, NetKind::kOther, "operation now in progress"},            // WSAEINPROGRESS
    {10048, NetKind::kOther, "address already in use"},               // WSAEADDRINUSE
    {10049, NetKind::kOther, "cannot assign requested address"},      // WSAEADDRNOTAVAIL
    {10013, NetKind::kOther, "permission denied"},                    // WSAEACCES
    {10040, NetKind::kOther, "message too long"},                     // WSAEMSGSIZE
    {10057, NetKind::kOther, "transport endpoint is not connected"},  // WSAENOTCONN
};

const CodeRow* Find(int code) {
  for (std::span<const CodeRow> rows :
       {std::span<const CodeRow>(kWinsockRows), std::span<const CodeRow>(kErrnoRows)}) {
    for (const CodeRow& r : rows) {
      if (r.code == code) return &r;
    }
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

NetKind KindOfCode(int code) {
  const CodeRow* r = Find(code);
  return r != nullptr ? r->kind : NetKind::kOther;
}

std::string CodeText(int code) {
  std::string known = KnownCodeText(code);
  return !known.empty() ? known : ErrnoText(code);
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
                    NetKind::kTLSAlert, NetKind::kCertMismatch, NetKind::kClosedByPeer}) {
    if (e.Is(*SentinelOf(k))) return k;
  }
  if (e.Is(ErrTimeout())) return NetKind::kTimedOut;
  return NetKind::kOther;
}

}  // namespace tx::netutil
