/*
 * Converts between workload profiles and their names. Both parsers compare against
 * workloadProfileName, so the spellings live in that one function.
 */
#include "domain/workload_profile.h"

#include <string>

#include "core/strings.h"

namespace korvanta::domain {

namespace {

// The parsers search this list, so a profile left out of it would have a name but could not be
// parsed.
constexpr WorkloadProfile kProfiles[] = {WorkloadProfile::Natural, WorkloadProfile::NoCache,
                                         WorkloadProfile::SharedPrefix, WorkloadProfile::MultiTurn};

}  // namespace

std::optional<WorkloadProfile> parseWorkloadProfile(std::string_view text) {
  // Only the trim differs: " No-Cache " is accepted here, while parseWorkloadProfileFold refuses
  // it.
  return parseWorkloadProfileFold(core::trimView(text));
}

std::optional<WorkloadProfile> parseWorkloadProfileFold(std::string_view text) {
  const std::string name = core::toLower(text);
  for (WorkloadProfile p : kProfiles) {
    if (name == workloadProfileName(p)) return p;
  }
  return std::nullopt;
}

std::string_view workloadProfileName(WorkloadProfile profile) {
  switch (profile) {
    case WorkloadProfile::NoCache:
      return "no-cache";
    case WorkloadProfile::SharedPrefix:
      return "shared-prefix";
    case WorkloadProfile::MultiTurn:
      return "multi-turn";
    case WorkloadProfile::Natural:
      break;
  }
  return "natural";
}

}  // namespace korvanta::domain
