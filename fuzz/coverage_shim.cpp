// g++ reports coverage through -fsanitize-coverage=trace-pc, one call per basic
// block, which libFuzzer no longer takes. This hook folds each calling address
// into a table of 8-bit counters and hands the table to libFuzzer as if it were
// inline counters; collisions only blur coverage a little.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kCounters];

}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 15)) & (kCounters - 1)];
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has
// no hooks for; they carry nothing it could use.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

__attribute__((constructor)) static void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}
