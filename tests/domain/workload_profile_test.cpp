/*
 * Pins the text forms of the workload profiles through two parsers and the name function. Both
 * parsers ignore case; they part over surrounding whitespace, which parseWorkloadProfile strips
 * and parseWorkloadProfileFold refuses. Hyphens inside a word count for both, so no_cache and
 * multiturn give no profile.
 */
#include "domain/workload_profile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace korvanta::domain {
namespace {

TEST(WorkloadProfile, FourProfilesTrimmedInAnyCaseNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<WorkloadProfile> want;
    std::optional<WorkloadProfile> fold;  // case ignored, space kept
  };
  const Case cases[] = {
      {"natural", WorkloadProfile::Natural, WorkloadProfile::Natural},
      {"no-cache", WorkloadProfile::NoCache, WorkloadProfile::NoCache},
      {"shared-prefix", WorkloadProfile::SharedPrefix, WorkloadProfile::SharedPrefix},
      {"multi-turn", WorkloadProfile::MultiTurn, WorkloadProfile::MultiTurn},
      {"Multi-Turn", WorkloadProfile::MultiTurn, WorkloadProfile::MultiTurn},
      {" Multi-Turn\t", WorkloadProfile::MultiTurn, std::nullopt},
      {"NATURAL", WorkloadProfile::Natural, WorkloadProfile::Natural},
      {"\nshared-prefix ", WorkloadProfile::SharedPrefix, std::nullopt},
      // An absent profile is the caller's default, not a spelling.
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"bursty", std::nullopt, std::nullopt},
      {"no_cache", std::nullopt, std::nullopt},
      {"multiturn", std::nullopt, std::nullopt},
      {"natural,no-cache", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseWorkloadProfile(c.text), c.want);
    // The folding parser is the stricter one here: Multi-Turn with a leading space and a trailing
    // tab gives MultiTurn in the check above and nullopt in this one, while NATURAL passes both.
    EXPECT_EQ(parseWorkloadProfileFold(c.text), c.fold);
  }
}

TEST(WorkloadProfile, NamesReadBackAsTheSameProfile) {
  struct Case {
    WorkloadProfile profile;
    std::string_view name;
  };
  const Case cases[] = {
      {WorkloadProfile::Natural, "natural"},
      {WorkloadProfile::NoCache, "no-cache"},
      {WorkloadProfile::SharedPrefix, "shared-prefix"},
      {WorkloadProfile::MultiTurn, "multi-turn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workloadProfileName(c.profile), c.name);
    // Once the check above holds, c.name is what workloadProfileName returns, so parsing it
    // completes the round trip.
    EXPECT_EQ(parseWorkloadProfile(c.name), c.profile);
  }
}

}  // namespace
}  // namespace korvanta::domain
