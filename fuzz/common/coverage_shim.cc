// Maps GCC's edge coverage onto libFuzzer. GCC instruments each basic block
// with a call to __sanitizer_cov_trace_pc (-fsanitize-coverage=trace-pc) and
// each comparison with __sanitizer_cov_trace_cmp* (trace-cmp); libFuzzer 14
// reads coverage only from inline 8-bit counters, which GCC cannot emit.
// This file hashes each caller's address onto a fixed table of counters
// registered with libFuzzer as one module, with a matching PC table so that
// libFuzzer's "cov:" counts the distinct blocks seen. It takes the
// comparisons of floating-point values GCC also reports (libFuzzer has no
// use for them). The libFuzzer archive's own trace-pc stub, which aborts, is
// made weak when the build copies the archive, so this one wins.
//
// This file is compiled without coverage (it would call itself).
//
// Thread safety: the hooks run on every thread; like libFuzzer's own
// counters, concurrent increments may be lost, which only blurs coverage.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* pcs_beg, const uintptr_t* pcs_end);
}

namespace {

// 2^16 counters, as AFL's map: libFuzzer scans and clears the whole table
// around each input, which costs about 25 us at this size (four times that
// at 2^18), while the blocks a parser reaches collide seldom.
constexpr int kSlotBits = 16;
constexpr size_t kSlots = size_t{1} << kSlotBits;

alignas(64) uint8_t tx_fuzz_counters[kSlots];
// libFuzzer's PC table: (pc, flags) pairs, one per counter. The pc of a slot
// is the last block seen to land there, for libFuzzer's coverage printout.
uintptr_t tx_fuzz_pcs[2 * kSlots];

__attribute__((constructor, no_sanitize_coverage)) void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(tx_fuzz_counters, tx_fuzz_counters + kSlots);
  __sanitizer_cov_pcs_init(tx_fuzz_pcs, tx_fuzz_pcs + 2 * kSlots);
}

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  size_t slot = static_cast<size_t>((pc * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  tx_fuzz_counters[slot]++;
  tx_fuzz_pcs[2 * slot] = pc;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
