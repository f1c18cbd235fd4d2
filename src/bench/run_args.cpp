/*
 * Hands install and pull requests unchanged to the command builders, whose errors pass through, so
 * callers need only the internal header.
 */
#include "bench/args.h"
#include "bench/run_internal.h"

namespace korvanta::bench::runargs {

std::vector<std::string> vllmInstallCommand() { return BuildVLLMInstallCommand(); }
std::vector<std::string> sglangInstallCommand() { return BuildSGLangInstallCommand(); }
core::Result<std::vector<std::string>> modelPullCommand(const Input& in) {
  return BuildModelPullCommand(in);
}

}  // namespace korvanta::bench::runargs
