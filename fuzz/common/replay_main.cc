// The replay program of a fuzz target: feeds every file of the folders (or
// the files) named on the command line to LLVMFuzzerTestOneInput once, in
// name order, so that the ordinary sanitizer trees run a target's seeds and
// saved crash inputs as a plain test. A folder that does not exist is
// skipped (a target has no crashes/ until it has a finding); the run fails
// when it found no input at all. Each input's path is printed before it runs,
// so a sanitizer report names the input that caused it.
//
// Thread safety: single-threaded.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The regular files under `path` (itself when it is a file), sorted.
std::vector<std::filesystem::path> InputsAt(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    out.push_back(path);
    return out;
  }
  if (!std::filesystem::is_directory(path, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec)) {
    if (e.is_regular_file(ec)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  size_t count = 0;
  for (int i = 1; i < argc; i++) {
    for (const std::filesystem::path& p : InputsAt(argv[i])) {
      std::ifstream in(p, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return 1;
      }
      std::printf("input: %s (%zu bytes)\n", p.c_str(), bytes.size());
      std::fflush(stdout);
      // A copy of exactly the input's size, so that a read past its end is
      // caught as it is under the fuzzer.
      std::vector<uint8_t> data(bytes.begin(), bytes.end());
      LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
      count++;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
