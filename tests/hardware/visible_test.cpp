/*
 * Checks how a CUDA_VISIBLE_DEVICES value and the number of physical GPUs combine into the number
 * of usable ones. One table holds selections that yield a count, the other those that must be
 * refused, with the exact message for each.
 */
#include "hardware/visible.h"

#include <gtest/gtest.h>

namespace korvanta::hardware {
namespace {

TEST(VisibleGPUCount, CountsSelectedDevices) {
  struct Case {
    std::optional<std::string> value;
    int physical;
    int want;
  };
  // An unset variable exposes all devices, while one that is set but empty exposes none. Keywords
  // match in any case, and blanks around entries are ignored, so " 0 , 1 " counts as 2.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 4, 4},
           {"  ALL ", 3, 3},
           {"", 2, 0},
           {"-1", 2, 0},
           {"None", 2, 0},
           {"void", 0, 0},
           {"1", 2, 1},
           {" 0 , 1 ", 2, 2},
           {"GPU-8f6a1c2e-1b2d-4c5e-9f00-123456789abc", 1, 1},
       }) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto n = VisibleGPUCount(c.physical, c.value);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
}

TEST(VisibleGPUCount, RejectsInconsistentSelections) {
  struct Case {
    const char* value;
    int physical;
    const char* message;
  };
  // With 2 GPUs the valid indexes are 0 and 1, so "0,1,2" fails on index 2. UUID entries have no
  // index to check, so for them the number of entries is compared with the physical count.
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0, "CUDA_VISIBLE_DEVICES selects GPUs, but no physical CUDA GPUs were detected"},
           {"0,,1", 2, "CUDA_VISIBLE_DEVICES contains an empty device entry"},
           {"1, 1", 2, "CUDA_VISIBLE_DEVICES contains duplicate device \"1\""},
           {"0,1,2", 2,
            "CUDA_VISIBLE_DEVICES references GPU 2, but only 2 physical GPU(s) were detected"},
           {"GPU-a,GPU-b", 1,
            "CUDA_VISIBLE_DEVICES exposes 2 devices, but only 1 physical GPU(s) were detected"},
       }) {
    SCOPED_TRACE(c.value);
    auto n = VisibleGPUCount(c.physical, std::string(c.value));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), c.message);
  }
}

}  // namespace
}  // namespace korvanta::hardware
