// Turning a finished benchmark input and its measurements into stored records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/input/input.h"
#include "bench/input/metrics.h"
#include "core/error.h"
#include "hardware/host.h"
#include "models/model.h"
#include "result/result.h"

namespace korvanta::bench {

// The longest context the fit estimator allows for a quantization on a host's
// GPU memory, without a model configuration file or KV-cache data type, at a
// memory fraction of 0.9.
using MaxContextFunc =
    std::function<int(std::string_view quantization, const models::Model&, const hardware::Host&)>;
MaxContextFunc defaultMaxContext();

// The result of a finished benchmark: the winner in in.Metrics, its start
// command, endpoint and every trial. Economics and reason stay empty.
result::BenchmarkResult BuildResult(const Input& in);
result::BenchmarkResult BuildResult(const Input& in, const MaxContextFunc& maxContext);

// The benchmark block for one measurement, filling gaps with conservative
// stand-ins so that a thin measurement still yields a usable record.
result::Benchmark benchmarkFromMetrics(double maxTTFTP95MS, double maxLatencyP95MS,
                                       const Metrics& m);

result::BenchmarkTrial buildBenchmarkTrial(std::string_view profile, std::string_view phase,
                                           const std::vector<std::string>& startCommand,
                                           const std::optional<core::Error>& err, const Metrics& m,
                                           const Input& in);

}  // namespace korvanta::bench
