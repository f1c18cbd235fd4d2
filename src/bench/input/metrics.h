// What one workload run measured. The record and the one table of its fields
// live with the stored result they become (result/measurement.h); the benchmark
// calls it Metrics.
#pragma once

#include "result/measurement.h"

namespace korvanta::bench {

using Metrics = result::Metrics;

}  // namespace korvanta::bench
