// Winsock's error codes (WSAECONNRESET and the rest) as MinGW-w64's headers
// define them, for tests on Linux that hold the project's own numbers
// against the system's. TX_HAVE_WINSOCK_CODES is 1 when the build found the
// header (scripts/install-deps installs it with the MinGW-w64 compiler).
//
// Thread safety: macros only.
#ifndef TX_TESTING_WINSOCK_WINSOCK_CODES_H_
#define TX_TESTING_WINSOCK_WINSOCK_CODES_H_

#ifdef TX_MINGW_WSA_ERRNOS
// Keeps out the header's h_errno and resolver names, which Linux's netdb.h
// defines too.
#define __WSA_ERR_MACROS_DEFINED
#include TX_MINGW_WSA_ERRNOS
#define TX_HAVE_WINSOCK_CODES 1
#else
#define TX_HAVE_WINSOCK_CODES 0
#endif

#endif  // TX_TESTING_WINSOCK_WINSOCK_CODES_H_
