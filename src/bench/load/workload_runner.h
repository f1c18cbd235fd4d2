// One measurement: a fixed number of streaming requests driven through a fixed
// number of logical workers, reduced into one Metrics record.
//
// All workers live on one event loop over epoll:
// at a thousand concurrent streams on a small machine, a thread per worker
// would make the scheduler, not the server, decide when a chunk is seen. Each
// worker still sends its requests one after another, so multi-turn history and
// the per-index prompt trace work as if each had its own thread.
#pragma once

#include <functional>
#include <string>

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
};

// The default RunWorkload operation of the bench Runner.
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
};

struct WorkloadOutcome {
  std::vector<completionSample> Samples;  // in completion order
  std::vector<core::Error> Errors;        // in completion order
  std::vector<std::string> Trace;         // one entry per request index
};

// Runs the plan to the end, or until ctx ends (in-flight requests are
// abandoned and requests not yet sent record the context's error).
WorkloadOutcome driveWorkload(const core::Context& ctx, const WorkloadPlan& plan);

}  // namespace korvanta::bench
