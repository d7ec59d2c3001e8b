// TCP connections: keep-alive as the kernel shows it.
#include "netutil/conn.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "netutil/sock.h"

namespace tx::netutil {
namespace {

// The timer column ("tr:tm->when") of the /proc/net/tcp line whose local
// address is 127.0.0.1:port, or "" when there is none.
std::string TcpTimer(int local_port) {
  auto text = fs::ReadFile("/proc/net/tcp");
  if (!text) return "";
  std::string want = fmt::format("0100007F:{:04X}", local_port);
  for (const std::string& line : Split(*text, "\n")) {
    std::vector<std::string> f;
    for (const std::string& w : Split(std::string(TrimSpace(line)), " ")) {
      if (!w.empty()) f.push_back(w);
    }
    if (f.size() > 5 && f[1] == want) return f[5];
  }
  return "";
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(ConnTest, KeepAliveArmsTheKernelTimer) {
  Fd server(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  ASSERT_TRUE(MakeSockaddrV4("127.0.0.1", 0, &addr));
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(server.get(), 4), 0);
  int port = LocalPort(server.get());

  auto conn = DialTCP(Context(), "127.0.0.1", port, 2s);
  ASSERT_TRUE(conn) << conn.error().message();
  Fd accepted(accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.ok());
  // The dialled side is the one that is not the listener's port.
  int peer_port = 0;
  {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&a), &len);
    peer_port = ntohs(a.sin_port);
  }
  EXPECT_TRUE(TcpTimer(peer_port).starts_with("00:")) << TcpTimer(peer_port);
  ASSERT_TRUE((*conn)->SetKeepAlive(30s));
  // "02" is the keep-alive timer, due within the period.
  std::string timer = TcpTimer(peer_port);
  EXPECT_TRUE(timer.starts_with("02:")) << timer;
}

}  // namespace
}  // namespace tx::netutil
