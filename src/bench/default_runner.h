// The production operation table of the benchmark: executable lookup with
// fallbacks into the product's own engine environments, engine versions,
// engine installs, model downloads and managed engine servers.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/engine_checks.h"
#include "bench/runner.h"
#include "core/context.h"
#include "core/error.h"
#include "hardware/host.h"

namespace korvanta::bench {

using ExecutableLookup = std::function<core::Result<std::string>(const std::string& name)>;

// The system search path: the executable's path, or Go's "executable file not
// found in $PATH" error.
core::Result<std::string> systemLookPath(const std::string& name);

// Where the product's own environments keep a tool when it is not on the search
// path, in the order they are tried. getenv reads LOCALAPPDATA / ProgramFiles.
std::vector<std::string> fallbackExecutableCandidates(
    std::string_view name, const std::string& home,
    const std::function<std::optional<std::string>(std::string_view)>& getenv);

// Looks the name up (the system search path unless lookup is given), preferring
// "hf" for "huggingface-cli", refusing SGLang inside a shared vLLM environment,
// then trying the fallback candidates.
core::Result<std::string> lookPathWithVLLMMetalFallback(const std::string& name,
                                                        const ExecutableLookup& lookup = {});

// The version number in a tool's version output, else the whole output trimmed.
std::string parseVersionOutput(std::string_view output);

// The interpreter of the environment an engine executable lives in, "" when the
// environment has none.
std::string engineEnvironmentPython(const std::string& executable);

// The installed engine's version, "" whenever it cannot be determined.
std::string detectCommandVersion(const std::string& engine, const ExecutableLookup& lookup,
                                 const std::function<core::Result<hardware::Host>()>& scanHost);

// The environment with the engine environment's NCCL library first on
// LD_LIBRARY_PATH (unchanged when that environment has none).
EnvList PreferVenvNCCLLibrary(EnvList env, const std::string& executable);

// CUDA_HOME, CUDA_PATH, nvcc's installation, then the usual install folders.
std::optional<std::string> DetectCUDAHome();
// A folder to point CUDA_HOME at when no toolkit was found.
std::optional<std::string> findFallbackCUDADir();

// Runs cmd; its output goes to err and is captured. A failure is a
// CommandError carrying that output.
core::Status runCommand(const core::Context& ctx, const std::vector<std::string>& cmd,
                        std::ostream& err);
// Runs cmd with output to w (discarded when null). The progress flag turns the
// download tools' progress bars on.
core::Status runCommandWithContextAndOutputMode(const core::Context& ctx,
                                                const std::vector<std::string>& cmd,
                                                std::ostream* w, bool progress);

// cmd with "--break-system-packages" before its last argument (the package).
std::vector<std::string> withBreakSystemPackages(std::vector<std::string> cmd);
// Output of an install that pip refused because the Python is externally managed.
bool isExternallyManagedPython(std::string_view output);

// Which engine a StartServer argument list starts, and the arguments it passes.
struct serverLaunch {
  std::string engine;  // "vllm", "sglang", "llama-server" or "ollama"
  std::vector<std::string> args;
};
core::Result<serverLaunch> selectServerEngine(const std::vector<std::string>& args);

// The raised open-file limit, then vLLM's own command-line entry point.
inline constexpr std::string_view kVLLMLauncherScript =
    "import resource, sys; (lambda: [resource.setrlimit(resource.RLIMIT_NOFILE, (10240, 10240)) "
    "if hasattr(resource, 'setrlimit') else None])(); from vllm.entrypoints.cli.main import "
    "main; sys.argv = ['vllm'] + sys.argv[1:]; main()";

// Program and arguments of a server; python is the environment's interpreter
// ("" when it has none).
std::vector<std::string> serverCommandLine(const std::string& engine, const std::string& executable,
                                           const std::string& python,
                                           const std::vector<std::string>& args);

// What the child environment of a server depends on.
struct serverEnvFacts {
  std::string engine;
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
EnvList serverEnvironment(EnvList base, const serverEnvFacts& facts, std::ostream& notes);

// What the production table reaches outside itself.
struct DefaultRunnerOptions {
  // Standard error of the program: install output, notes, default echo writer.
  std::ostream* err = nullptr;
  // The machine (default: a fresh host scan).
  std::function<core::Result<hardware::Host>()> scanHost;
};

Runner DefaultRunner(std::ostream& err);
Runner DefaultRunner(const DefaultRunnerOptions& options);

}  // namespace korvanta::bench
