// Command-line builders as the default runner uses them.
// A separate door because the builders' own header declares a lookup type that
// clashes with the environment checks' one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bench/input.h"
#include "core/error.h"

namespace korvanta::bench::runargs {

std::vector<std::string> vllmInstallCommand();
std::vector<std::string> sglangInstallCommand();
core::Result<std::vector<std::string>> modelPullCommand(const Input& in);

}  // namespace korvanta::bench::runargs

// Environment checks and evidence, behind the same door (their header declares
// the other lookup type).
#include <functional>
#include <optional>

#include "core/context.h"

namespace korvanta::bench::runenv {

using Lookup = std::function<core::Result<std::string>(const std::string& name)>;

struct issue {
  std::string tool, status, detail, fix;
};
// The environment error for these issues (plus the pull-tool issues when asked).
core::Error environmentFailure(std::optional<core::Error> cause, std::vector<issue> issues,
                               bool withPullTools, const Input& in, const Lookup& lookup);
std::string classifyInstallFailure(const core::Error& err);
core::Status checkPullEnvironment(const Input& in, const Lookup& lookup);
Input applyModelSourceDefaults(Input in);
core::Status populateReproducibilityEvidence(const core::Context& ctx, Input* in,
                                             const Lookup& lookup);
bool isAppleSiliconHost(const Input& in);

}  // namespace korvanta::bench::runenv
