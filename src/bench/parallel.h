// Multi-GPU vLLM layouts (GPU counts and tensor/pipeline splits, with a quick
// probe that starts the engine once per layout) and the rules used around any
// engine start: GPU-memory fraction planning, memory-exhaustion recognition and
// stopping a managed server until its port is free again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/engine/launch_args.h"
#include "bench/engine/readiness.h"
#include "bench/input/input.h"
#include "bench/runner.h"
#include "bench/tuning.h"
#include "core/error.h"

namespace korvanta::bench {

using parallelPlan = ParallelPlan;

// Profiles rewritten for the input's selected plan, or for every GPU count the
// model fits (smallest first); empty when there is no count to try.
std::vector<serverConfig> adaptiveVLLMTuningConfigs(
    std::string_view configPath, int modelMaxContext, const Input& in,
    const ArgsEnv& env = defaultArgsEnv(), const FitEstimator& fit = defaultFitEstimator());
// GPU counts every model dimension divides and the model fits, ascending.
std::vector<int> adaptiveVLLMGPUCounts(std::string_view configPath, const Input& in,
                                       const ArgsEnv& env = defaultArgsEnv(),
                                       const FitEstimator& fit = defaultFitEstimator());
// Layouts in probe order.
std::vector<parallelPlan> adaptiveVLLMParallelPlans(
    std::string_view configPath, const Input& in, const ArgsEnv& env = defaultArgsEnv(),
    const FitEstimator& fit = defaultFitEstimator());

// What stopping a server waits on. Tests replace the members so that no real
// port or clock is needed.
struct PortWaiter {
  // Whether the engine could bind "host:port" right now (portFreeForEngine).
  std::function<bool(const std::string& address)> canListen;
  // Whether something still accepts connections there; empty: assumed while
  // the port is not free.
  std::function<bool(const std::string& address)> answers;
  std::function<void(std::chrono::milliseconds)> sleep;
};
const PortWaiter& defaultPortWaiter();

// The port of "host:port" ("[v6]:port" for IPv6); nullopt when it does not parse.
std::optional<std::string> portOf(std::string_view address);

// Stops a server (the stop function ends its process group, escalating to
// SIGKILL, and reaps it) and waits, for at most 15 s, until the engine could
// bind its address again; then a second more for the engine's children to
// release the GPU. The wait ends early once nothing listens there any more
// and only the stopped server's lingering connections hold the port: those
// last a minute, and the next start moves to a free port instead.
void stopManagedServer(const StopFunc& stop, std::string_view address,
                       const PortWaiter& waiter = defaultPortWaiter());

// What the layout probe needs besides the runner's operations.
struct ProbeEnv {
  ArgsEnv args = defaultArgsEnv();
  // Waits until base (ending in "/v1") serves the model list; empty means the
  // readiness poll with the input's start-up time limit.
  std::function<core::Status(const Input&, const std::string& base, const OutputSource&)> waitReady;
  PortWaiter ports = defaultPortWaiter();
};

// Starts vLLM once per plan, runs concurrency 1 and 2, and returns the fastest
// plan (the earlier on ties); nullopt for an empty plan list.
core::Result<std::optional<parallelPlan>> probeVLLMParallelPlans(
    const Runner& runner, const std::string& address, std::string_view configPath,
    const std::vector<parallelPlan>& plans, const Input& in, const ProbeEnv& env = {});

// GPU-memory fractions to try, highest first, for the free and total GiB.
core::Result<std::vector<double>> planVLLMGPUUtilizationRetries(double requested, double freeGiB,
                                                                double totalGiB);

// vLLM's start-up rejection for too little free memory, found in the start error
// followed by the server's recent output.
std::optional<VLLMMemoryRejection> parseVLLMStartupMemoryError(std::string_view text);

std::optional<double> gpuUtilizationFromArgs(const std::vector<std::string>& args);
std::vector<std::string> setGPUUtilizationArg(const std::vector<std::string>& args,
                                              double fraction);

// The engine ran out of GPU or host memory.
bool isResourceExhaustion(const core::Error& err);
bool isResourceExhaustion(const std::optional<core::Error>& err);

}  // namespace korvanta::bench
