// The economics block a result carries, built the same way by the bench command
// and the dashboard run.
#pragma once

#include <optional>
#include <string_view>

#include "result/result.h"

namespace korvanta::econ {

// Absent unless a price or the GPU cost is positive. The block records the
// prices, the GPU cost, the utilization as given and a 5 % fee; revenue and
// profit are estimated only when the GPU cost and at least one price are
// positive, and stay 0 otherwise.
std::optional<result::Economics> BuildEconomics(std::string_view inputOutputRatio,
                                                double outputTokensPerSecond,
                                                double inputPricePer1M, double outputPricePer1M,
                                                double gpuCostPerHour, double utilization);

}  // namespace korvanta::econ
