/*
 * Checks which texts turn a switch off: 0, or false in upper, lower or mixed case, with
 * surrounding whitespace ignored.
 */
#include "vornex/settings.h"

#include <gtest/gtest.h>

namespace korvanta::vornex {
namespace {

TEST(VornexSwitch, OnlyFalseOrZeroDisables) {
  // Empty text leaves the switch on, and so does 00, which is not read as a number.
  struct Case {
    const char* setting;
    bool enabled;
  } cases[] = {
      {"true", true},   {"", true},   {"no", true},    {"  FALSE \t", false},
      {"False", false}, {"0", false}, {" 0\n", false}, {"00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(switchEnabled(c.setting), c.enabled);
  }
}

}  // namespace
}  // namespace korvanta::vornex
