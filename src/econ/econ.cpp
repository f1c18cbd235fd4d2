/*
 * Splits an hour's token count by the input-to-output ratio, prices both parts, then takes off the
 * fee and the GPU cost.
 */
#include "econ/econ.h"

#include "core/strings.h"

namespace korvanta::econ {

Shares ratioShares(std::string_view ratio) {
  auto parts = core::split(ratio, ":");
  if (parts.size() != 2) return {};
  auto in = core::parseDouble(core::trim(parts[0]));
  auto out = core::parseDouble(core::trim(parts[1]));
  if (!in || !out) return {};
  double sum = *in + *out;
  // The negated test also sends a NaN sum to equal shares.
  if (!(sum > 0)) return {};
  return {*in / sum, *out / sum};
}

Estimation Estimate(std::string_view inputOutputRatio, double outputTokensPerSecond,
                    double inputPricePer1M, double outputPricePer1M, double gpuCostPerHour,
                    double utilization, double platformFeePercent) {
  if (utilization == 0) utilization = kDefaultUtilization;
  if (platformFeePercent == 0) platformFeePercent = kPlatformFeePercent;
  Shares s = ratioShares(inputOutputRatio);
  double tokensPerHour = utilization * 3600 * outputTokensPerSecond;
  // At 100 tokens per second and 0.6 utilization an hour holds 216,000 tokens, which a 3:1 ratio
  // splits into 162,000 and 54,000.
  double revenue = s.input * tokensPerHour / 1'000'000 * inputPricePer1M +
                   s.output * tokensPerHour / 1'000'000 * outputPricePer1M;
  double profit = revenue - platformFeePercent * revenue / 100 - gpuCostPerHour;
  // The daily figure comes from the unrounded hourly profit, so rounding error isn't multiplied by
  // 24.
  return {core::roundTo(revenue, 5), core::roundTo(profit, 5), core::roundTo(24 * profit, 5)};
}

}  // namespace korvanta::econ
