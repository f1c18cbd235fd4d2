// When each request of an open-loop run is due, as an offset from the run's
// start. The first request is due at once. Poisson gaps are drawn from the
// workload's seed, so a run is repeated request for request, and the same seed
// gives every rate the same pattern, only stretched: levels differ in rate
// alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/input/arrivals.h"

namespace korvanta::bench {

// requests offsets, ascending; empty unless rate is positive and finite.
std::vector<std::chrono::nanoseconds> arrivalSchedule(Arrivals pattern, double rate, int requests,
                                                      std::uint64_t seed);

struct OpenLoopBudget {
  int Requests = 0;
  int MaxOutputTokens = 0;
};
// About kOpenLoopWindow of arrivals at the rate (a tenth of it in a quick
// test), never fewer than a few dozen requests nor more than the loop follows
// comfortably.
inline constexpr std::chrono::seconds kOpenLoopWindow{30};
OpenLoopBudget openLoopBudget(double rate, bool quickTest);

}  // namespace korvanta::bench
