// One measurement: a fixed number of streaming requests driven through a fixed
// number of logical workers, reduced into one Metrics record.
//
// All workers live on one event loop over epoll:
// at a thousand concurrent streams on a small machine, a thread per worker
// would make the scheduler, not the server, decide when a chunk is seen. Each
// worker still sends its requests one after another, so multi-turn history and
// the per-index prompt trace work as if each had its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/input/input.h"
#include "bench/input/metrics.h"
#include "bench/load/completion.h"
#include "bench/load/workload.h"
#include "bench/power/power.h"
#include "core/error.h"

namespace korvanta::bench {

// Replaceable parts of a run, for tests; empty members take the defaults.
struct WorkloadRunOptions {
  std::function<PowerSampler(const core::Context&)> SystemPower;
  std::function<PowerSampler(const core::Context&)> GPUPower;
  // A forward proxy is configured for plain HTTP (Settings::httpProxyConfigured).
  bool HTTPProxyConfigured = false;
  // Open loop: a positive count replaces the budget's number of requests
  // (short runs in tests and benchmarks).
  int Requests = 0;
};

// The default RunWorkload operation of the bench Runner. With a positive
// Metrics.OfferedRequestRate the run is open-loop: requests are due at that
// rate (Input::Arrivals), at most MaxConcurrency in flight when it is set.
core::Result<Metrics> runConcurrentWorkloadWith(const std::string& endpoint, const Input& in,
                                                const WorkloadRunOptions& options);

}  // namespace korvanta::bench

namespace korvanta::bench {

// What the event loop drives: Requests prompts spread over Workers workers
// (worker w sends w, w + Workers, ...), each streamed to Model at Endpoint.
struct WorkloadPlan {
  std::string Endpoint;
  std::string Model;
  int Workers = 1;
  int Requests = 0;
  int MaxOutputTokens = 0;
  std::string Profile;
  std::uint64_t Seed = DefaultWorkloadSeed;
  std::chrono::milliseconds RequestTimeout{0};
  // libcurl even where our own connections would do (comparison runs, tests).
  bool Libcurl = false;
  // A forward proxy is configured: only this machine is reached by our own
  // connections, anything else goes through libcurl, which knows the proxy rules.
  bool HTTPProxyConfigured = false;
  // Open loop: when each request is due, from the start of the run
  // (ascending, one per request). Workers is then the most requests in
  // flight: a due request waits for a free one, and its clock (TTFT,
  // latency) starts when it was due, not when it went out. Prompts do not
  // depend on which worker sends them. Empty: closed loop.
  std::vector<std::chrono::nanoseconds> Arrivals;
};

struct WorkloadOutcome {
  std::vector<completionSample> Samples;  // in completion order
  std::vector<core::Error> Errors;        // in completion order
  std::vector<std::string> Trace;         // one entry per request index
  // Open loop: the moment the schedule started and when each request went
  // out (index order; none for a request never sent).
  CompletionClock::time_point Start{};
  std::vector<std::optional<CompletionClock::time_point>> SentAt;
  // Most requests on the wire at once (a request waiting for a worker is not).
  int PeakInFlight = 0;
};

// Runs the plan to the end, or until ctx ends (in-flight requests are
// abandoned and requests not yet sent record the context's error).
WorkloadOutcome driveWorkload(const core::Context& ctx, const WorkloadPlan& plan);

}  // namespace korvanta::bench
