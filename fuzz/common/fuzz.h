// Small helpers shared by the fuzz targets.
//
// Thread safety: pure functions.
#ifndef TX_FUZZ_COMMON_FUZZ_H_
#define TX_FUZZ_COMMON_FUZZ_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tx::fuzz {

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Stops the run as a finding when `ok` is false: for properties a parser
// must keep (what it writes reads back), which no sanitizer would see.
inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace tx::fuzz

#endif  // TX_FUZZ_COMMON_FUZZ_H_
