// Fuzz target: the debug-bridge client's whole exchange with a TV: the
// handshake (CNXN, AUTH tokens), one shell command's stream (OKAY, WRTE,
// CLSE, packets of other streams) and the readers of its output. The input
// is what the TV sends, over an in-memory connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "drivers/androidtv/client.h"
#include "drivers/androidtv/key.h"
#include "fuzz/adb_shell/read_shell.h"
#include "fuzz/common/fuzz.h"
#include "fuzz/common/memory_peer.h"

namespace {

std::filesystem::path adb_key_dir;

void RemoveKeyDir() {
  std::error_code ec;
  std::filesystem::remove_all(adb_key_dir, ec);
}

}  // namespace

// The hub's key is made once, in a folder of its own removed at exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/tx-fuzz-adb-XXXXXX";
  if (::mkdtemp(dir) != nullptr) {
    adb_key_dir = dir;
    tx::androidtv::SetKeyDir(dir);
    std::atexit(RemoveKeyDir);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = tx::fuzz::Text(data, size);
  // A command that failed before its stream opened is sent again on a new
  // connection: each connection gets the same bytes.
  std::vector<std::unique_ptr<tx::fuzz::MemoryPeer>> peers;
  tx::androidtv::ClientOptions opt;
  opt.dial = [&](const tx::Context&, const std::string&, int,
                 tx::Duration) -> tx::Result<std::unique_ptr<tx::netutil::Conn>> {
    peers.push_back(std::make_unique<tx::fuzz::MemoryPeer>(bytes));
    std::unique_ptr<tx::netutil::Conn> conn = peers.back()->TakeConn();
    if (!conn) return tx::Fail(tx::Error("no socket pair"));
    return conn;
  };
  {
    tx::androidtv::Client client(opt);
    if (tx::Result<std::string> out = client.Shell("127.0.0.10:5555", "dumpsys power")) {
      tx::fuzz::ReadShellOutput(*out);
    }
    client.Reset();
  }
  return 0;
}
