/*
 * Decides whether a result gets an economics block, copies the inputs into it and lets Estimate
 * fill in the earnings when there is enough to go on.
 */
#include "econ/economics.h"

#include "econ/econ.h"

namespace korvanta::econ {

std::optional<result::Economics> BuildEconomics(std::string_view inputOutputRatio,
                                                double outputTokensPerSecond,
                                                double inputPricePer1M, double outputPricePer1M,
                                                double gpuCostPerHour, double utilization) {
  bool anyPrice = inputPricePer1M > 0 || outputPricePer1M > 0;
  if (!anyPrice && !(gpuCostPerHour > 0)) return std::nullopt;
  result::Economics e;
  e.InputPricePer1M = inputPricePer1M;
  e.OutputPricePer1M = outputPricePer1M;
  e.GPUCostPerHour = gpuCostPerHour;
  // Stored as given: a 0 stays 0 here, although Estimate then calculates with 0.6.
  e.Utilization = utilization;
  e.PlatformFeePercent = kPlatformFeePercent;
  if (gpuCostPerHour > 0 && anyPrice) {
    // Passing the same constant that was recorded above keeps the block's fee and its profit
    // consistent.
    Estimation est = Estimate(inputOutputRatio, outputTokensPerSecond, inputPricePer1M,
                              outputPricePer1M, gpuCostPerHour, utilization, kPlatformFeePercent);
    e.RevenuePerHour = est.RevenuePerHour;
    e.ProfitPerHour = est.ProfitPerHour;
    e.ProfitPerDay = est.ProfitPerDay;
  }
  return e;
}

}  // namespace korvanta::econ
