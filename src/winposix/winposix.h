// The Windows tree's stand-in for the few POSIX socket and process calls the
// toolkit makes, over Winsock 2. Only the Windows build puts this folder on
// its include path: the POSIX header names in it (sys/socket.h, poll.h,
// netdb.h, ...) all lead here, so the socket code keeps one form for both
// systems.
//
// What differs from POSIX and how it is met:
//  - sockets are SOCKET handles; the toolkit keeps them as int (handles are
//    small numbers) and closes them through netutil's Fd;
//  - Winsock reports errors through WSAGetLastError, not errno: the calls
//    here set errno to the code's errno twin from wsa_codes.h
//    (WSAEWOULDBLOCK reads as EAGAIN, and as EINPROGRESS after connect);
//  - SOCK_NONBLOCK / SOCK_CLOEXEC are flags of the socket() overload here,
//    which sets FIONBIO; MSG_DONTWAIT makes the socket non-blocking (it
//    stays so) and is taken out of the flags Winsock sees; MSG_NOSIGNAL is
//    0 (Winsock raises no SIGPIPE);
//  - poll is WSAPoll, for sockets only.
//
// Thread safety: every function may be called from any thread.
#ifndef TX_WINPOSIX_WINPOSIX_H_
#define TX_WINPOSIX_WINPOSIX_H_

#ifndef _WIN32
#error "winposix is the Windows tree's only"
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h brings windows.h; the order of these matters.
#include <iphlpapi.h>
// windows.h's name for ReplaceFileW would rename fs::ReplaceFile.
#undef ReplaceFile

#include <sys/types.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "winposix/wsa_codes.h"

// MSG_DONTWAIT is a flag of the calls here only: they put the socket in
// non-blocking mode (it stays so, which Asio's own calls also handle) and
// pass the rest of the flags to Winsock, which knows no such flag.
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0x40000000
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
// Windows 10 1709 and later know the keep-alive times per socket.
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
// Windows 10 1703 and later: how many keep-alive probes go unanswered.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
// How long, in seconds, sent data may go unacknowledged before the
// connection ends (Vista and later).
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
// Windows has no such option: setting it fails, and its one caller takes
// the acknowledgement as a hint.
#ifndef TCP_QUICKACK
#define TCP_QUICKACK 0x7fff
#endif
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#define SHUT_WR SD_SEND
#define SHUT_RD SD_RECEIVE
#endif

// Socket type flags. They have a type of their own so that
// `SOCK_STREAM | SOCK_NONBLOCK` picks the socket() below, which applies them.
enum tx_sock_flag : int { SOCK_NONBLOCK = 0x40000000, SOCK_CLOEXEC = 0x20000000 };
struct tx_sock_type {
  int type;
  int flags;
};
constexpr tx_sock_type operator|(int type, tx_sock_flag f) { return {type, f}; }
constexpr tx_sock_type operator|(tx_sock_type t, tx_sock_flag f) {
  return {t.type, t.flags | static_cast<int>(f)};
}

// errno for Winsock error `wsa`, by the one table of Winsock's codes (EIO
// for a code it lacks); `connecting` reads WSAEWOULDBLOCK as EINPROGRESS.
inline int tx_wsa_errno(int wsa, bool connecting = false) {
  if (wsa == WSAEWOULDBLOCK && connecting) return EINPROGRESS;
  return tx::winposix::ErrnoOfWsa(wsa, EIO);
}
inline int tx_wsa_fail(bool connecting = false) {
  errno = tx_wsa_errno(WSAGetLastError(), connecting);
  return -1;
}

// The flags for Winsock: MSG_DONTWAIT taken out, the socket made
// non-blocking when it was there.
inline int tx_wsa_flags(SOCKET s, int flags) {
  if (flags & MSG_DONTWAIT) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
  }
  return flags & ~MSG_DONTWAIT;
}

// Starts Winsock once for the process.
inline void tx_wsa_start() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

inline int tx_socket_fd(SOCKET s) {
  if (s == INVALID_SOCKET) return tx_wsa_fail();
  return static_cast<int>(s);
}

// socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol).
inline int socket(int family, tx_sock_type t, int protocol) {
  tx_wsa_start();
  SOCKET s = ::WSASocketW(family, t.type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  int fd = tx_socket_fd(s);
  if (fd >= 0 && (t.flags & SOCK_NONBLOCK)) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
  }
  return fd;
}

template <class N>
inline int tx_io_len(N n) {
  return static_cast<size_t>(n) > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

// The calls below take the descriptor as int and any buffer pointer, so
// that they, not Winsock's own, are chosen for the toolkit's calls; calls on
// a SOCKET (Asio's) keep Winsock's own.
template <class F>
concept tx_int_fd = std::is_same_v<F, int>;
template <tx_int_fd F, class A, class L>
inline int connect(F fd, const A* addr, L len) {
  if (::connect(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(addr),
                static_cast<socklen_t>(len)) != 0) {
    return tx_wsa_fail(true);
  }
  return 0;
}
template <tx_int_fd F, class A, class L>
inline int bind(F fd, const A* addr, L len) {
  if (::bind(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(addr),
             static_cast<socklen_t>(len)) != 0) {
    return tx_wsa_fail();
  }
  return 0;
}
template <tx_int_fd F, class A>
inline int getsockname(F fd, A* addr, socklen_t* len) {
  if (::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(addr), len) != 0) {
    return tx_wsa_fail();
  }
  return 0;
}
template <tx_int_fd F, class T, class L>
inline int setsockopt(F fd, int level, int name, const T* value, L len) {
  if (::setsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<const char*>(value),
                   static_cast<socklen_t>(len)) != 0) {
    return tx_wsa_fail();
  }
  return 0;
}
template <tx_int_fd F, class T>
inline int getsockopt(F fd, int level, int name, T* value, socklen_t* len) {
  if (::getsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<char*>(value), len) !=
      0) {
    return tx_wsa_fail();
  }
  return 0;
}
template <tx_int_fd F, class T, class N>
inline ssize_t send(F fd, const T* data, N n, int flags) {
  int r = ::send(static_cast<SOCKET>(fd), reinterpret_cast<const char*>(data), tx_io_len(n),
                 tx_wsa_flags(static_cast<SOCKET>(fd), flags));
  return r == SOCKET_ERROR ? tx_wsa_fail() : r;
}
template <tx_int_fd F, class T, class N>
inline ssize_t recv(F fd, T* data, N n, int flags) {
  int r = ::recv(static_cast<SOCKET>(fd), reinterpret_cast<char*>(data), tx_io_len(n),
                 tx_wsa_flags(static_cast<SOCKET>(fd), flags));
  return r == SOCKET_ERROR ? tx_wsa_fail() : r;
}
template <tx_int_fd F, class T, class N, class A, class L>
inline ssize_t sendto(F fd, const T* data, N n, int flags, const A* to, L len) {
  int r = ::sendto(static_cast<SOCKET>(fd), reinterpret_cast<const char*>(data), tx_io_len(n),
                   tx_wsa_flags(static_cast<SOCKET>(fd), flags),
                   reinterpret_cast<const sockaddr*>(to), static_cast<socklen_t>(len));
  return r == SOCKET_ERROR ? tx_wsa_fail() : r;
}
template <tx_int_fd F, class T, class N, class A>
inline ssize_t recvfrom(F fd, T* data, N n, int flags, A* from, socklen_t* len) {
  int r = ::recvfrom(static_cast<SOCKET>(fd), reinterpret_cast<char*>(data), tx_io_len(n),
                     tx_wsa_flags(static_cast<SOCKET>(fd), flags),
                     reinterpret_cast<sockaddr*>(from), len);
  return r == SOCKET_ERROR ? tx_wsa_fail() : r;
}

// poll over sockets.
typedef unsigned long nfds_t;
inline int poll(pollfd* fds, nfds_t n, int timeout_ms) {
  int r = ::WSAPoll(fds, n, timeout_ms);
  return r == SOCKET_ERROR ? tx_wsa_fail() : r;
}

// Closes a socket.
inline int tx_close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)) == 0 ? 0 : -1; }

// Gathered writes.
struct iovec {
  void* iov_base;
  size_t iov_len;
};
struct msghdr {
  void* msg_name;
  socklen_t msg_namelen;
  iovec* msg_iov;
  size_t msg_iovlen;
  void* msg_control;
  size_t msg_controllen;
  int msg_flags;
};
inline ssize_t sendmsg(SOCKET fd, const msghdr* msg, int flags) {
  tx_wsa_flags(fd, flags);
  WSABUF bufs[64];
  size_t n = msg->msg_iovlen < 64 ? msg->msg_iovlen : 64;
  for (size_t i = 0; i < n; ++i) {
    bufs[i].buf = static_cast<char*>(msg->msg_iov[i].iov_base);
    bufs[i].len = static_cast<ULONG>(msg->msg_iov[i].iov_len);
  }
  DWORD sent = 0;
  if (::WSASend(fd, bufs, static_cast<DWORD>(n), &sent, 0, nullptr, nullptr) != 0) {
    return tx_wsa_fail();
  }
  return static_cast<ssize_t>(sent);
}

// The computer's name (Winsock's gethostname needs Winsock started).
template <class N>
inline int gethostname(char* name, N len) {
  tx_wsa_start();
  return ::gethostname(name, tx_io_len(len)) == 0 ? 0 : tx_wsa_fail();
}

// The environment.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

#endif  // TX_WINPOSIX_WINPOSIX_H_
