/*
 * Pins how a flag's value is looked up in a raw argument list, as text and as an integer. Both
 * tests run a table of argument lists through the lookup. Only a value in the element after the
 * flag counts, and the first occurrence of the flag decides, even when its value is unusable.
 */
#include "core/args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvanta::core {
namespace {

TEST(FlagValue, FirstSeparateValueOnly) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  // An empty value is still a value: `--model "" --model /m` gives the empty string. Nullopt is
  // kept for a flag that is absent, stands last or is joined to its value by `=`.
  const Case cases[] = {
      {{"serve", "--model", "/m"}, "/m"},         {{"--model", "", "--model", "/m"}, ""},
      {{"--model", "/a", "--model", "/b"}, "/a"}, {{"serve", "--model"}, std::nullopt},
      {{"serve", "--model=/m"}, std::nullopt},    {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(flagValue(c.args, "--model"), c.want);
  }
}

TEST(IntFlagValue, OnlySeparateDecimalValuesThatFitTheCallersWidthCount) {
  struct Case {
    std::vector<std::string> args;
    int want;
    std::int64_t want64;
  };
  // 7 is the fallback passed in both calls, so a wanted 7 means the value was refused. 99999999999
  // does not fit an int and falls back there, while the std::int64_t call returns it.
  const Case cases[] = {
      {{"serve", "--max-model-len", "4096"}, 4096, 4096},
      {{"serve", "--max-model-len"}, 7, 7},
      {{"serve", "--max-model-len", "lots"}, 7, 7},
      {{"serve", "--max-model-len", "0.5"}, 7, 7},
      {{"serve", "--max-model-len", ""}, 7, 7},
      {{"serve", "--max-model-len=4096"}, 7, 7},
      {{"--max-model-len", "x", "--max-model-len", "2048"}, 7, 7},
      {{"--max-model-len", "1024", "--max-model-len", "2048"}, 1024, 1024},
      {{"--max-model-len", "99999999999"}, 7, 99999999999},
      {{"--max-model-len", "-3"}, -3, -3},
      {{}, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(intFlagValue(c.args, "--max-model-len", 7), c.want);
    EXPECT_EQ(intFlagValue<std::int64_t>(c.args, "--max-model-len", 7), c.want64);
  }
}

}  // namespace
}  // namespace korvanta::core
