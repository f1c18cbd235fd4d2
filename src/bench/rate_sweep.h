// Open-loop load for one tuning profile whose server is running: the input's
// request rates in turn, each one a trial, in place of the concurrency search.
// A closed loop sends a request only when another has ended, so a server that
// slows down slows its client with it and the queue a real stream of users
// would build never forms; here requests fall due on a schedule whatever the
// server does, and each is timed from when it was due.
#pragma once

#include <string>
#include <vector>

#include "bench/input/input.h"
#include "bench/search.h"
#include "core/error.h"

namespace korvanta::bench {

// Whether the input asks for open-loop load.
bool openLoop(const Input& in);
// The input's rates, ascending and each once; values that are not positive
// and finite dropped.
std::vector<double> requestRateLevels(const Input& in);

// Warm-up (outside a quick test), then one run per rate. The best is the
// highest score among the rates within the latency limits, or among all when
// none is. A failed run ends the sweep with what it has. The error is the
// context's, after cancellation; the caller stops the server.
core::Result<ProfileSearch> searchProfileRates(const std::string& endpoint, const WorkloadFunc& run,
                                               const Input& in, const TrialRecorder& record);

}  // namespace korvanta::bench
