/*
 * Checks when an economics record exists at all and when it also carries revenue and profit. The
 * first test varies which prices and costs are known, the second compares the figures with a
 * worked estimate.
 */
#include "econ/economics.h"

#include <gtest/gtest.h>

namespace korvanta::econ {
namespace {

TEST(BuildEconomics, AttachedOnlyWithAPriceOrACostAndEstimatedOnlyWithBoth) {
  struct Case {
    std::string name;
    double in, out, cost;
    bool present, estimated;
  };
  const Case cases[] = {
      {"nothing known", 0, 0, 0, false, false}, {"cost only", 0, 0, 0.5, true, false},
      {"prices only", 1, 2, 0, true, false},    {"output price and cost", 0, 2, 0.5, true, true},
      {"everything", 1, 2, 0.5, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = BuildEconomics("1:1", 100, c.in, c.out, c.cost, 0.6);
    ASSERT_EQ(e.has_value(), c.present);
    // The row with nothing known has no record to read.
    if (!e) continue;
    EXPECT_EQ(e->InputPricePer1M, c.in);
    EXPECT_EQ(e->OutputPricePer1M, c.out);
    EXPECT_EQ(e->GPUCostPerHour, c.cost);
    EXPECT_EQ(e->Utilization, 0.6);
    EXPECT_EQ(e->PlatformFeePercent, 5);
    EXPECT_EQ(e->RevenuePerHour != 0, c.estimated);
    // With a cost of 0.5 and no price an estimate would give -12 a day, so 0 shows that none was
    // made.
    EXPECT_EQ(e->ProfitPerDay != 0, c.estimated);
  }
}

TEST(BuildEconomics, UsesTheEstimate) {
  auto e = BuildEconomics("1:1", 100, 1, 2, 0.5, 0.6);
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->RevenuePerHour, 0.324);
  EXPECT_DOUBLE_EQ(e->ProfitPerHour, -0.1922);
  EXPECT_DOUBLE_EQ(e->ProfitPerDay, -4.6128);
}

}  // namespace
}  // namespace korvanta::econ
