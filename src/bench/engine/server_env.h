// The environment of engine processes, edited as a NAME=value list before the
// start: the engine environment's NCCL library, CUDA, PATH, and the variables
// engines need on this host. A user's own setting always wins.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/engine/engine_checks.h"
#include "core/process.h"
#include "domain/engine.h"

namespace korvanta::bench {

// This program's environment.
EnvList processEnvironment();
// The value of name in env; nullopt when absent.
std::optional<std::string> envValue(const EnvList& env, std::string_view name);
// Replaces the entry for name, or appends one.
void envReplace(EnvList& env, std::string_view name, std::string_view value);
// Adds name=value only when the environment has no entry for name.
void envDefault(EnvList& env, std::string_view name, std::string_view value);
// Puts dir in front of the child's PATH (the program's PATH when the child has
// none) unless it is already there.
void prependPath(EnvList& env, const std::string& dir);
// The Command for an argument list with the environment entries that differ
// from ours set explicitly.
core::Command commandWithEnv(const std::vector<std::string>& line, const EnvList& env);

// The environment with the engine environment's NCCL library first on
// LD_LIBRARY_PATH (unchanged when that environment has none).
EnvList PreferVenvNCCLLibrary(EnvList env, const std::string& executable);

// What the child environment of a server depends on.
struct ServerEnvFacts {
  domain::EngineKind kind = domain::EngineKind::VLLM;
  std::string executable;
  bool hasInterpreter = false;
  std::optional<std::string> cudaHome;
  std::optional<std::string> fallbackCUDADir;
  // GPUs of a successful host scan; nullopt when the scan failed.
  std::optional<int> gpuCount;
  // The FlashInfer version-mismatch workaround (vLLM and SGLang with an
  // interpreter); absent = nothing to do.
  std::function<FlashInferWorkaround(EnvList)> flashInfer;
  std::function<bool(const std::string&)> isDir;
};

// The server's environment built from base. Variables are only added where
// absent, so a user's own setting wins; PATH and LD_LIBRARY_PATH are extended.
// Notes for the user (FlashInfer) are written to notes.
EnvList serverEnvironment(EnvList base, const ServerEnvFacts& facts, std::ostream& notes);

}  // namespace korvanta::bench
