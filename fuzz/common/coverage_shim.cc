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
// Every program of the fuzz tree links this file, the build's own tools
// too: for a program without libFuzzer, the registration is skipped and weak
// no-op hooks stand in for libFuzzer's comparison hooks, which win wherever
// libFuzzer is linked.
//
// This file is compiled without coverage (it would call itself).
//
// Thread safety: the hooks run on every thread; like libFuzzer's own
// counters, concurrent increments may be lost, which only blurs coverage.
#include <cstddef>
#include <cstdint>

extern "C" {
__attribute__((weak)) void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
__attribute__((weak)) void __sanitizer_cov_pcs_init(const uintptr_t* pcs_beg,
                                                    const uintptr_t* pcs_end);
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
  if (__sanitizer_cov_8bit_counters_init == nullptr || __sanitizer_cov_pcs_init == nullptr) return;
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

// Stand-ins for libFuzzer's own hooks, for programs without it.
#define TX_FUZZ_WEAK __attribute__((weak, no_sanitize_coverage))
TX_FUZZ_WEAK void __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) {}
TX_FUZZ_WEAK void __sanitizer_cov_trace_cmp2(uint16_t, uint16_t) {}
TX_FUZZ_WEAK void __sanitizer_cov_trace_cmp4(uint32_t, uint32_t) {}
TX_FUZZ_WEAK void __sanitizer_cov_trace_cmp8(uint64_t, uint64_t) {}
TX_FUZZ_WEAK void __sanitizer_cov_trace_const_cmp1(uint8_t, uint8_t) {}
TX_FUZZ_WEAK void __sanitizer_cov_trace_const_cmp2(uint16_t, uint16_t) {}
TX_FUZZ_WEAK void __sanitizer_cov_trace_const_cmp4(uint32_t, uint32_t) {}
TX_FUZZ_WEAK void __sanitizer_cov_trace_const_cmp8(uint64_t, uint64_t) {}
TX_FUZZ_WEAK void __sanitizer_cov_trace_switch(uint64_t, uint64_t*) {}
#undef TX_FUZZ_WEAK

}  // extern "C"
