// The request patterns a benchmark can send, which decide the prompts and the
// prefix-cache hit rate the run aims for. Validated here, in one place, for the
// command line and for inputs built by other callers.
#pragma once

#include <optional>
#include <string_view>

namespace korvanta::domain {

enum class WorkloadProfile { Natural, NoCache, SharedPrefix, MultiTurn };

// "natural", "no-cache", "shared-prefix" or "multi-turn", ignoring surrounding
// white space and ASCII case. Anything else, the empty text included, is
// nullopt (where an absent profile means "natural" the caller says so).
std::optional<WorkloadProfile> parseWorkloadProfile(std::string_view text);

// The same names ignoring ASCII case only: surrounding space makes the text
// unknown. For places that decide on a profile the run has already settled.
std::optional<WorkloadProfile> parseWorkloadProfileFold(std::string_view text);

// "natural", "no-cache", "shared-prefix", "multi-turn".
std::string_view workloadProfileName(WorkloadProfile profile);

}  // namespace korvanta::domain
