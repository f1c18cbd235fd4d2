// Probes run with an engine environment's interpreter before a server starts, and
// the texts that explain engine dependency failures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace korvanta::bench {

// What a probe printed (standard output and error) and how it ended.
struct ProbeResult {
  std::string output;
  core::Status status;
};

// "pip check" in the engine environment. Fails only when pip reports a problem
// with vllm itself that is not a FlashInfer version conflict. Nothing to do for an
// empty interpreter path.
ProbeResult CheckVllmDependencies(const core::Context& ctx, const std::string& python);

struct TorchCodecRuntime {
  bool installed = false;
  std::string output;  // trimmed
  // Set when the module is installed but its native FFmpeg runtime fails to load.
  core::Status status;
};
TorchCodecRuntime CheckTorchCodecRuntime(const core::Context& ctx, const std::string& python);

struct flashInferVersions {
  std::string flashinfer;
  std::string cubin;
};
core::Result<flashInferVersions> detectFlashInferVersions(const core::Context& ctx,
                                                          const std::string& python);

// A child environment as "NAME=value" entries.
using EnvList = std::vector<std::string>;

struct FlashInferWorkaround {
  EnvList env;
  std::string detail;  // empty when nothing was changed
};
// Sets FLASHINFER_DISABLE_VERSION_CHECK=1 in env when the installed flashinfer and
// flashinfer-cubin versions differ; an environment that already disables the check
// is not probed.
FlashInferWorkaround applyFlashInferVersionMismatchWorkaround(const core::Context& ctx, EnvList env,
                                                              const std::string& python);

// Last non-blank line of the output, at most 300 bytes (+ "...").
std::string SummarizeRuntimeOutput(std::string_view output);
bool isFlashInferVersionMismatch(std::string_view output);
std::string flashInferVersionMismatchDetail(std::string_view output);
// A pip check line about FlashInfer packages at the wrong version.
bool isFlashInferDependencyConflict(std::string_view line);

core::Error engineDependencyError(std::string_view engine, std::string_view binDir,
                                  std::string_view output);

}  // namespace korvanta::bench
