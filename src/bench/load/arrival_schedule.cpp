#include "bench/load/arrival_schedule.h"

#include <algorithm>
#include <cmath>

#include "bench/load/workload.h"

namespace korvanta::bench {
namespace {

// Keeps the arrival draws apart from the prompt draws of the same seed.
constexpr std::uint64_t kArrivalStream = 0xA0761D6478BD642FULL;

// Uniform in [0, 1) from the top 53 bits: exact in a double on every platform.
double unit(PromptRNG& rng) { return static_cast<double>(rng.next() >> 11) * 0x1.0p-53; }

}  // namespace

std::vector<std::chrono::nanoseconds> arrivalSchedule(Arrivals pattern, double rate, int requests,
                                                      std::uint64_t seed) {
  std::vector<std::chrono::nanoseconds> at;
  if (!(rate > 0) || !std::isfinite(rate) || requests <= 0) return at;
  at.reserve(static_cast<size_t>(requests));
  PromptRNG rng(seed ^ kArrivalStream);
  double seconds = 0;
  for (int i = 0; i < requests; ++i) {
    if (i > 0) {
      // An exponential gap: -ln(1 - u) / rate, u in [0, 1), so never ln(0).
      seconds += pattern == Arrivals::Constant ? 1.0 / rate : -std::log1p(-unit(rng)) / rate;
    }
    // A billion seconds bounds the conversion; no run lasts that long.
    at.push_back(std::chrono::nanoseconds(std::llround(std::min(seconds, 1e9) * 1e9)));
  }
  return at;
}

OpenLoopBudget openLoopBudget(double rate, bool quickTest) {
  const double window = static_cast<double>(kOpenLoopWindow.count()) * (quickTest ? 0.1 : 1.0);
  const int floor = quickTest ? 8 : 32;
  constexpr int kCeiling = 4096;
  const double wanted = std::ceil(std::clamp(rate, 0.0, 1e9) * window);
  OpenLoopBudget b;
  b.Requests = std::clamp(static_cast<int>(std::min(wanted, double{kCeiling})), floor, kCeiling);
  b.MaxOutputTokens = 256;
  return b;
}

}  // namespace korvanta::bench
