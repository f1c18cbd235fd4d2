/*
 * Checks how a traffic ratio splits into input and output shares, and how throughput, prices, GPU
 * cost, utilization and platform fee become hourly revenue and hourly and daily profit. Both tests
 * walk a table and name the row in any failure. The profit rows build on the split, since the
 * ratio weights the two prices.
 */
#include "econ/econ.h"

#include <gtest/gtest.h>

namespace korvanta::econ {
namespace {

TEST(RatioShares, SplitsByTheRatioOrFallsBackToEqualShares) {
  struct Case {
    std::string ratio;
    double in, out;
  };
  // Blanks around the numbers are accepted and one side may be 0. A sum of 0, a negative part or
  // anything but two numbers gives equal shares.
  const Case cases[] = {
      {"1:1", 0.5, 0.5},  {"3:1", 0.75, 0.25}, {" 1 : 3 ", 0.25, 0.75}, {"0:2", 0, 1},
      {"0:0", 0.5, 0.5},  {"abc", 0.5, 0.5},   {"1:2:3", 0.5, 0.5},     {"", 0.5, 0.5},
      {"-1:1", 0.5, 0.5}, {"2:", 0.5, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    Shares s = ratioShares(c.ratio);
    EXPECT_DOUBLE_EQ(s.input, c.in);
    EXPECT_DOUBLE_EQ(s.output, c.out);
  }
}

TEST(Estimate, WorkedExamples) {
  struct Case {
    std::string name, ratio;
    double tps, inPrice, outPrice, gpuCost, util, fee;
    Estimation want;
  };
  // In the first row 0.324 less the 5 % fee is 0.3078, less the GPU cost of 0.5 is -0.1922 an
  // hour, and 24 hours make -4.6128.
  const Case cases[] = {
      // 216 000 tokens an hour at an average of 1.5 $/M.
      {"equal shares", "1:1", 100, 1, 2, 0.5, 0.6, 5, {0.324, -0.1922, -4.6128}},
      {"defaults for zero utilization and fee",
       "1:1",
       100,
       1,
       2,
       0.5,
       0,
       0,
       {0.324, -0.1922, -4.6128}},
      // 3:1 weights the cheaper input: 0.75*0.216*1 + 0.25*0.216*2 = 0.27.
      {"input heavy", "3:1", 100, 1, 2, 0, 0.6, 5, {0.27, 0.2565, 6.156}},
      {"custom fee", "0:1", 1000, 0, 10, 1, 1, 10, {36, 31.4, 753.6}},
      // Day profit comes from the unrounded hour: 24 * 0.0000015 rounds to
      // 0.00004, while 24 * the rounded hour (0.00000) would be 0.
      {"day from unrounded hour",
       "0:1",
       1,
       0,
       1.0 / 3600 / 0.95 * 0.0000015 * 1e6,
       0,
       1,
       5,
       {0.00000, 0.00000, 0.00004}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Estimation e = Estimate(c.ratio, c.tps, c.inPrice, c.outPrice, c.gpuCost, c.util, c.fee);
    EXPECT_DOUBLE_EQ(e.RevenuePerHour, c.want.RevenuePerHour);
    EXPECT_DOUBLE_EQ(e.ProfitPerHour, c.want.ProfitPerHour);
    EXPECT_DOUBLE_EQ(e.ProfitPerDay, c.want.ProfitPerDay);
  }
}

}  // namespace
}  // namespace korvanta::econ
