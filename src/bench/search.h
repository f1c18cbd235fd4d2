// Concurrency search for one tuning profile whose server is running: a coarse
// sweep over doubling client concurrencies, a binary refinement between the best
// level and its better neighbour, and a repeat of the two best candidates when
// they are too close to call. Latency limits stop the sweep and disqualify
// refined measurements.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/input/input.h"
#include "bench/input/log.h"
#include "bench/input/metrics.h"
#include "bench/tuning.h"
#include "core/context.h"
#include "core/error.h"
#include "hardware/host.h"

namespace korvanta::bench {

// One workload run at the concurrency in the input's Metrics (Runner::RunWorkload).
using WorkloadFunc =
    std::function<core::Result<Metrics>(const std::string& endpoint, const Input& in)>;
// Appends a trial for the current profile; phase "coarse", "binary" or "confirmation".
using TrialRecorder = std::function<void(std::string_view phase,
                                         const std::optional<core::Error>& err, const Metrics& m)>;
// Every measured concurrency of one profile.
using MeasuredTable = std::map<int, Metrics>;

// The logger for the input's mode and writer. Without a writer the log is
// dropped: the caller decides where the benchmark log goes.
benchLogger inputLogger(const Input& in);

// Steady-state rate when the steady window lasted at least 2 s and is positive,
// else the overall rate. Every "better" in the benchmark compares this.
double measurementScore(const Metrics& m);
// Above a positive TTFT P95 or latency P95 limit; exactly at a limit passes.
bool violatesSLO(const Metrics& m, const Input& in);
// Adaptive concurrency on and not a quick test.
bool searchMode(const Input& in);
// The input's fixed levels, ascending and each once, values below 1 dropped;
// empty when the sweep decides.
std::vector<int> fixedConcurrencyLevels(const Input& in);
// Whether the best measurement is run again before it is reported: after a
// search or a fixed list of levels, never in a quick test.
bool validatesWinner(const Input& in);

// 1, 2, 4, ... up to the ceiling, plus the ceiling itself when it is not a
// power of two; "1" for a ceiling below 2.
std::vector<int> doublingConcurrencies(int ceiling);
// The doubling levels up to 32 per GPU (2 per CPU core without GPUs).
std::vector<int> computeDynamicConcurrencies(const hardware::Host& host);
// The coarse levels for a profile: the fixed list when there is one; 1 in a
// quick test; else doubling up to the input's MaxConcurrency when set, or in
// search mode the profile's own limit, or the host's levels.
std::vector<int> coarseConcurrencyLevels(const serverConfig& profile, const Input& in);

// One unrecorded run at concurrency 1 so that the first measurement does not pay
// for compilation and cache warm-up. Its error means the profile is abandoned.
core::Status warmUpEngine(const std::string& endpoint, const WorkloadFunc& run, const Input& in);

struct CoarseSweep {
  std::vector<Metrics> measurements;  // kept measurements, in level order
  std::optional<Metrics> best;
  bool failed = false;  // a run failed; no refinement follows
};
// Runs the levels in order. The error is the context's, after cancellation.
// A fixed list runs every level: a latency limit only keeps a level from
// winning while another one stays within it.
core::Result<CoarseSweep> runCoarseSweep(const std::string& endpoint,
                                         const std::vector<int>& levels, const WorkloadFunc& run,
                                         const Input& in, const TrialRecorder& record);

// Binary refinement of the coarse peak. Returns the best measurement; an error
// only after cancellation.
core::Result<Metrics> adaptiveConcurrencySearch(const core::Context& ctx,
                                                const std::string& endpoint,
                                                const std::vector<Metrics>& coarse,
                                                const WorkloadFunc& run, const Input& in,
                                                const TrialRecorder& record = {});

// Repeats the two best measured concurrencies when they are within 3 % and keeps
// the better average; otherwise returns best unchanged.
Metrics confirmCloseCandidates(const std::string& endpoint, const MeasuredTable& measured,
                               const WorkloadFunc& run, const TrialRecorder& record,
                               const Input& in, const Metrics& best);

void logSLOViolation(const Metrics& m, const Input& in);

// Explains two engine start-up failures that need system packages.
void checkAndLogRuntimeCompilationErrors(const core::Error& err, std::ostream& errOut);

// The whole search for one profile over its coarse levels: warm-up (search
// mode, or a fixed list outside a quick test), coarse sweep and, when it ended
// well, the refinement (search mode only). A sweep whose best level is its
// last, highest one says so: the server may take more than it was given.
struct ProfileSearch {
  std::optional<Metrics> best;  // none when nothing was measured
  bool warmUpFailed = false;    // the profile is to be skipped
};
// The error is the context's, after cancellation; the caller stops the server.
core::Result<ProfileSearch> searchProfileConcurrency(const std::string& endpoint,
                                                     const std::vector<int>& levels,
                                                     const WorkloadFunc& run, const Input& in,
                                                     const TrialRecorder& record);

}  // namespace korvanta::bench
