// What an hour of measured throughput would earn at market token prices, and
// what is left after the platform fee and the GPU's cost.
#pragma once

#include <string_view>

namespace korvanta::econ {

inline constexpr double kDefaultUtilization = 0.6;
inline constexpr double kPlatformFeePercent = 5;

struct Shares {
  double input = 0.5;
  double output = 0.5;
};

// "3:1" gives 0.75 and 0.25; anything that is not two numbers with a positive
// sum gives equal shares.
Shares ratioShares(std::string_view ratio);

struct Estimation {
  double RevenuePerHour = 0;
  double ProfitPerHour = 0;
  double ProfitPerDay = 0;
};

// Prices are US dollars per million tokens; utilization is a fraction (0 means
// 0.6), the fee a percentage (0 means 5). All outputs are rounded to 5 places.
Estimation Estimate(std::string_view inputOutputRatio, double outputTokensPerSecond,
                    double inputPricePer1M, double outputPricePer1M, double gpuCostPerHour,
                    double utilization, double platformFeePercent);

}  // namespace korvanta::econ
