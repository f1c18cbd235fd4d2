/*
 * Stands between the runner and the environment checks. Most functions pass their arguments
 * straight on; environmentFailure also copies the plain issue records into the checks' own type
 * before it builds the error.
 */
#include "bench/environment.h"
#include "bench/evidence.h"
#include "bench/input.h"
#include "bench/run_internal.h"

namespace korvanta::bench::runenv {

core::Error environmentFailure(std::optional<core::Error> cause, std::vector<issue> issues,
                               bool withPullTools, const Input& in, const Lookup& lookup) {
  std::vector<EnvironmentIssue> list;
  for (auto& i : issues) list.push_back({i.tool, i.status, i.detail, i.fix});
  // Pull-tool issues are appended, so the caller's own findings stay first in the list.
  if (withPullTools) {
    for (auto& i : missingPullToolIssues(in, lookup)) list.push_back(i);
  }
  return environmentError(std::move(cause), std::move(list), in).error();
}

std::string classifyInstallFailure(const core::Error& err) {
  // The bench:: prefix matters here and in the forwards below: unqualified, the name would find
  // this wrapper and recurse.
  return bench::classifyInstallFailure(err);
}

core::Status checkPullEnvironment(const Input& in, const Lookup& lookup) {
  return bench::checkPullEnvironment(in, lookup);
}

Input applyModelSourceDefaults(Input in) { return bench::applyModelSourceDefaults(std::move(in)); }

core::Status populateReproducibilityEvidence(const core::Context& ctx, Input* in,
                                             const Lookup& lookup) {
  return bench::populateReproducibilityEvidence(ctx, in, lookup);
}

bool isAppleSiliconHost(const Input& in) { return bench::isAppleSiliconHost(in); }

}  // namespace korvanta::bench::runenv
