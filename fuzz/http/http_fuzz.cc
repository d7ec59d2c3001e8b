// Fuzz target: the HTTP server and the API's own routes (hub information,
// pairing by code, tokens, the web files, the cross-origin rules) over a
// raw connection: the input is every byte a client sends before it ends
// its side. A streaming route answers with one event and ends, as an event
// stream does when its token goes.
//
// The server listens on 127.0.0.1 with a port of its own; scripts/fuzz and
// the test command run the target in a network namespace that has only
// loopback (scripts/isolated), so nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "api/http.h"
#include "api/server.h"
#include "api/web.h"
#include "core/store.h"
#include "fuzz/common/fuzz.h"

namespace {

struct Hub {
  std::filesystem::path dir;
  std::unique_ptr<tx::core::Store> store;
  std::unique_ptr<tx::api::Server> api;
  std::unique_ptr<tx::api::HttpServer> http;
  std::jthread serving;
};
Hub* the_hub = nullptr;

void StopHub() {
  if (the_hub == nullptr) return;
  the_hub->http->Stop();
  if (the_hub->serving.joinable()) the_hub->serving.join();
  // The server's handler threads end with it.
  the_hub->http.reset();
  the_hub->api.reset();
  the_hub->store.reset();
  std::error_code ec;
  std::filesystem::remove_all(the_hub->dir, ec);
}

// Sends `input`, half-closes, and reads the answers until the server closes
// or two seconds pass (a stream the server keeps open).
void Exchange(int port, std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t sent = 0;
  bool ended = false;
  char sink[8192];
  while (std::chrono::steady_clock::now() < until) {
    if (!ended && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      ended = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (ended ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (p.revents & POLLIN) {
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      break;
    }
    if (!ended && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
  }
  ::close(fd);
}

}  // namespace

// OpenSSL keeps a random-number and error state per thread that drew
// random bytes (the pairing code is drawn on a handler thread) and does not
// free it when the thread ends; the leak check would report it at exit.
// The stacks of those allocations end inside libcrypto, which the fast
// unwinder cannot walk, so only the library can be named.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/tx-fuzz-http-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  auto* hub = new Hub;
  hub->dir = dir;
  auto store = tx::core::Store::Open(dir);
  if (!store) std::abort();
  hub->store = std::move(*store);
  hub->api = std::make_unique<tx::api::Server>(tx::api::ServerOptions{
      .wrong_code_delay = std::chrono::milliseconds(0), .host_name = "den-pc"});
  hub->api->store = hub->store.get();
  hub->api->version = "dev";
  hub->api->site_origins = {"https://tarnix.example"};
  hub->api->web = &tx::api::PackedWebFiles();
  hub->api->on_pair_code = [](const std::string&, const std::string&) {};
  hub->api->handlers.events = [](tx::api::Request&, tx::api::Response& res,
                                 const tx::api::Caller&) {
    res.SetHeader("Content-Type", "text/event-stream");
    res.stream = [](std::shared_ptr<tx::api::StreamSink> sink) {
      sink->OnEnd([](tx::api::StreamEnd) {});
      sink->Write("event: hello\ndata: {}\n\n");
      sink->End();
    };
  };
  hub->http = std::make_unique<tx::api::HttpServer>(hub->api->Handler());
  if (!hub->http->Listen("127.0.0.1:0")) std::abort();
  tx::api::HttpServer* http = hub->http.get();
  hub->serving = std::jthread([http] { (void)http->Serve(); });
  while (!http->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  the_hub = hub;
  std::atexit(StopHub);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Exchange(the_hub->http->port(), tx::fuzz::Text(data, size));
  return 0;
}
