// What one workload run measured is the result's measurement record
// (result::Benchmark, described once in result/measurement.h); the benchmark
// calls it Metrics while it is still being measured and compared.
#pragma once

#include "result/result.h"

namespace korvanta::bench {

using Metrics = result::Benchmark;

}  // namespace korvanta::bench
