/* A Windows program for the Wine test (scripts/windows-e2e): tries to bind
 * a TCP socket to 127.0.0.1 and the port given as its one argument, first
 * with no option, then with SO_REUSEADDR, and prints Winsock's code for
 * each on one line ("0" when the bind took), as in "10013 10013". A port
 * that another socket holds exclusively refuses both with WSAEACCES
 * (10013).
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int try_bind(int port, int reuse) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  int one = 1;
  if (reuse && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char*)&one, sizeof one) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    return e;
  }
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((u_short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int code = bind(s, (struct sockaddr*)&a, sizeof a) == 0 ? 0 : WSAGetLastError();
  closesocket(s);
  return code;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int port = atoi(argv[1]);
  WSADATA d;
  if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return 1;
  int plain = try_bind(port, 0);
  int reuse = try_bind(port, 1);
  printf("%d %d\n", plain, reuse);
  WSACleanup();
  return 0;
}
