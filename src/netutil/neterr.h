// Typed transport errors.
//
// A failed dial, read or write keeps the system's words for what happened
// ("connection refused", "connection reset by peer", ...) as its message and
// wraps one of the sentinels below, so callers branch with Error::Is on what
// happened rather than on the text. The mapping from a system error number
// to a kind covers both errno values and Winsock's WSA codes (which Windows
// reports for a failed non-blocking connect), so both systems give the same
// kinds and the same texts.
//
// Thread safety: everything here may be called from any thread.
#ifndef TX_NETUTIL_NETERR_H_
#define TX_NETUTIL_NETERR_H_

#include <string>

#include "base/error.h"

namespace tx::netutil {

// What a transport error says about the peer.
enum class NetKind {
  kOther,         // none of the below (a local fault, an unknown code)
  kRefused,       // the host answered, nobody listens on the port
  kReset,         // the peer reset or aborted the connection, or a write found it gone
  kTimedOut,      // the system gave up waiting for the peer
  kUnreachable,   // no route to the host or its network
  kTLSAlert,      // the TLS peer sent an alert (it refused the handshake or our certificate)
  kCertMismatch,  // the peer's certificate is not the pinned one (ErrOtherCertificate)
  kClosedByPeer,  // the peer ended the stream (ErrEOF)
  kNoResources,   // the system is short of descriptors, buffers or memory for now
};

// The sentinels that typed errors wrap, one per kind (kClosedByPeer's is
// ErrEOF, in conn.h; a pinned certificate that does not match is
// ErrOtherCertificate, in ws.h).
const Error& ErrConnRefused();   // "connection refused"
const Error& ErrConnReset();     // "connection reset by peer"
const Error& ErrConnTimedOut();  // "connection timed out"
const Error& ErrUnreachable();   // "no route to host"
const Error& ErrTLSAlert();      // "tls alert"
const Error& ErrNoResources();   // "out of system resources"

// The kind of system error number `code`: an errno value or a WSA code.
NetKind KindOfCode(int code);

// The errno value of system error number `code`: a WSA code's errno twin,
// any other code itself.
int ErrnoOfCode(int code);

// The text of system error number `code`: for the errno values of the
// kinds above and their WSA twins, the same lower-case words on every
// system ("connection refused"); otherwise the system's own text (of the
// twin, for a WSA code).
std::string CodeText(int code);

// CodeText's own words for `code` (the table of Linux's texts), or "" when
// it has none and the system's text is used.
std::string KnownCodeText(int code);

// The error for system error number `code`: CodeText(code) as its message,
// wrapping the sentinel of its kind (none for kOther).
Error CodeError(int code);

// `message` as an error that wraps the sentinel of `kind` (none for kOther).
Error KindError(NetKind kind, std::string message);

// The kind an error carries, at any depth of wrapping; kOther when none.
// A passed deadline (ErrTimeout) counts as kTimedOut.
NetKind KindOf(const Error& e);

}  // namespace tx::netutil

#endif  // TX_NETUTIL_NETERR_H_
