// Winsock's error codes and the POSIX errno value each one stands for: the
// one table that both the Windows socket calls (winposix.h, which set errno
// from it) and the toolkit's error kinds and texts (netutil/neterr.cc, which
// read a Winsock code as its errno twin) go by, so a code means the same
// wherever it turns up. Unlike the rest of this folder it needs no Windows
// header, so its tests run on Linux too.
//
// Thread safety: constants and pure functions.
#ifndef TX_WINPOSIX_WSA_CODES_H_
#define TX_WINPOSIX_WSA_CODES_H_

#include <cerrno>

namespace tx::winposix {

struct WsaCode {
  int wsa;          // Winsock's code (winerror.h)
  int errno_value;  // the errno value for the same failure
};

// Windows' C library has no EHOSTDOWN; a host that is down is one without a
// route there.
#ifdef EHOSTDOWN
inline constexpr int kHostDown = EHOSTDOWN;
#else
inline constexpr int kHostDown = EHOSTUNREACH;
#endif

inline constexpr WsaCode kWsaCodes[] = {
    {10004, EINTR},          // WSAEINTR
    {10013, EACCES},         // WSAEACCES
    {10022, EINVAL},         // WSAEINVAL
    {10024, EMFILE},         // WSAEMFILE
    {10035, EAGAIN},         // WSAEWOULDBLOCK (after a connect: EINPROGRESS)
    {10036, EINPROGRESS},    // WSAEINPROGRESS
    {10037, EALREADY},       // WSAEALREADY
    {10038, ENOTSOCK},       // WSAENOTSOCK
    {10040, EMSGSIZE},       // WSAEMSGSIZE
    {10048, EADDRINUSE},     // WSAEADDRINUSE
    {10049, EADDRNOTAVAIL},  // WSAEADDRNOTAVAIL
    {10050, ENETDOWN},       // WSAENETDOWN
    {10051, ENETUNREACH},    // WSAENETUNREACH
    {10052, ENETRESET},      // WSAENETRESET (keep-alive found the peer gone)
    {10053, ECONNABORTED},   // WSAECONNABORTED
    {10054, ECONNRESET},     // WSAECONNRESET
    {10055, ENOBUFS},        // WSAENOBUFS
    {10056, EISCONN},        // WSAEISCONN
    {10057, ENOTCONN},       // WSAENOTCONN
    {10058, EPIPE},          // WSAESHUTDOWN (a write after the socket was shut)
    {10060, ETIMEDOUT},      // WSAETIMEDOUT
    {10061, ECONNREFUSED},   // WSAECONNREFUSED
    {10064, kHostDown},      // WSAEHOSTDOWN
    {10065, EHOSTUNREACH},   // WSAEHOSTUNREACH
};

// The errno value that Winsock code `wsa` stands for; `otherwise` for a
// code the table does not hold (an errno value among them: Winsock's codes
// lie above every errno value).
constexpr int ErrnoOfWsa(int wsa, int otherwise) {
  for (const WsaCode& c : kWsaCodes) {
    if (c.wsa == wsa) return c.errno_value;
  }
  return otherwise;
}

}  // namespace tx::winposix

#endif  // TX_WINPOSIX_WSA_CODES_H_
