// The web folder's packer, run by the build:
//   tx_webpack [-s NAME=VALUE | -f NAME=FILE]... OUT.cc PATH SOURCE [PATH SOURCE]...
// packs each SOURCE under the served PATH into the C++ table that
// web/packed.h declares. Sources ending in ".html" are assembled first
// (their "@include" lines are replaced by the named pieces); they and the
// service worker "sw.js" then get the build settings: "@@NAME@@" becomes
// the setting's value as a script string literal, given with -s or read
// from FILE with -f.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "web/tools/assemble.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tx_webpack [-s NAME=VALUE | -f NAME=FILE]... OUT.cc PATH SOURCE "
               "[PATH SOURCE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> settings;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag != "-s" && flag != "-f") break;
    std::string arg = argv[i + 1];
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return Usage();
    std::string value = arg.substr(eq + 1);
    if (flag == "-f") {
      auto text = tx::fs::ReadFile(value);
      if (!text) {
        std::fprintf(stderr, "tx_webpack: %s\n", text.error().message().c_str());
        return 1;
      }
      value = std::move(*text);
    }
    settings[arg.substr(0, eq)] = std::move(value);
  }
  if (argc - i < 3 || (argc - i - 1) % 2 != 0) return Usage();
  const char* out = argv[i];
  std::vector<tx::web::PackedFile> files;
  for (int j = i + 1; j + 1 < argc; j += 2) {
    std::string source = argv[j + 1];
    tx::Result<std::string> bytes =
        tx::EndsWith(source, ".html") ? tx::web::Assemble(source) : tx::fs::ReadFile(source);
    const bool filled = tx::EndsWith(source, ".html") || tx::EndsWith(source, "/sw.js");
    if (bytes && filled) bytes = tx::web::FillSettings(*bytes, settings);
    if (!bytes) {
      std::fprintf(stderr, "tx_webpack: %s: %s\n", source.c_str(), bytes.error().message().c_str());
      return 1;
    }
    files.push_back({argv[j], std::move(*bytes)});
  }
  auto table = tx::web::GenerateTable(std::move(files));
  if (!table) {
    std::fprintf(stderr, "tx_webpack: %s\n", table.error().message().c_str());
    return 1;
  }
  if (auto ok = tx::fs::WriteFile(out, *table, 0644); !ok) {
    std::fprintf(stderr, "tx_webpack: %s\n", ok.error().message().c_str());
    return 1;
  }
  return 0;
}
