// The web folder's packer, run by the build:
//   tx_webpack OUT.cc PATH SOURCE [PATH SOURCE]...
// packs each SOURCE under the served PATH into the C++ table that
// web/packed.h declares. Sources ending in ".html" are assembled first
// (their "@include" lines are replaced by the named pieces).
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "web/tools/assemble.h"

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: tx_webpack OUT.cc PATH SOURCE [PATH SOURCE]...\n");
    return 2;
  }
  std::vector<tx::web::PackedFile> files;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string source = argv[i + 1];
    auto bytes =
        tx::EndsWith(source, ".html") ? tx::web::Assemble(source) : tx::fs::ReadFile(source);
    if (!bytes) {
      std::fprintf(stderr, "tx_webpack: %s\n", bytes.error().message().c_str());
      return 1;
    }
    files.push_back({argv[i], std::move(*bytes)});
  }
  auto table = tx::web::GenerateTable(std::move(files));
  if (!table) {
    std::fprintf(stderr, "tx_webpack: %s\n", table.error().message().c_str());
    return 1;
  }
  if (auto ok = tx::fs::WriteFile(argv[1], *table, 0644); !ok) {
    std::fprintf(stderr, "tx_webpack: %s\n", ok.error().message().c_str());
    return 1;
  }
  return 0;
}
