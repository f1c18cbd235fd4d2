/*
 * Finds the version of an installed engine, or the options it accepts, by running it and reading
 * what it prints. A version probe resolves the executable, runs a command under the caller's
 * context and hands the captured text to a parser that goes from the most specific pattern to the
 * loosest. vLLM is asked through a Python interpreter instead of its own command line. The probes
 * turn a failed lookup or run into an empty string, so callers cannot tell the causes apart.
 */
#include "bench/engine/engine_version.h"

#include <re2/re2.h>

#include <filesystem>

#include "bench/engine/server_env.h"
#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "domain/engine.h"

namespace korvanta::bench {

namespace fs = std::filesystem;

std::string parseVersionOutput(std::string_view output) {
  const re2::StringPiece text(output.data(), output.size());
  // llama.cpp names its own build on a "version: N (COMMIT)" line; the lines
  // around it carry other tools' numbers (the compiler's, a GPU's compute
  // capability). Its releases are tagged bN; the commit is kept beside it.
  static const RE2 llamaBuild(R"((?m)^\s*version:\s*b?([0-9]+)(?:\s*\(([0-9A-Za-z._+-]+)\))?)");
  std::string build, commit;
  // "version: 4748 (c392e5094)" becomes "b4748 (c392e5094)". When the bracketed part is absent,
  // RE2 leaves commit empty and the result is just "b4748".
  if (RE2::PartialMatch(text, llamaBuild, &build, &commit)) {
    if (commit.empty() || commit == "unknown") return "b" + build;
    return "b" + build + " (" + commit + ")";
  }
  // Ollama: the server's version, else (no server running) the client's,
  // which follows a warning line.
  static const RE2 ollamaServer(R"((?m)\bollama version is\s+v?([0-9][0-9A-Za-z._+-]*))");
  static const RE2 ollamaClient(R"((?m)\bclient version is\s+v?([0-9][0-9A-Za-z._+-]*))");
  std::string version;
  // The server pattern is tried over the whole text first, so its version wins wherever the
  // client's line stands.
  if (RE2::PartialMatch(text, ollamaServer, &version) ||
      RE2::PartialMatch(text, ollamaClient, &version)) {
    return version;
  }
  // Python packages print the bare version, possibly after log lines: a line
  // that is only a version wins over a number inside another line.
  static const RE2 bareLine(
      R"((?m)^\s*v?([0-9]+\.[0-9]+(?:\.[0-9]+)?(?:[+._-]?[0-9A-Za-z._+-]+)?)\s*$)");
  // For a log line "loaded 3.12" followed by a line "0.9.1" this gives 0.9.1; the looser pattern
  // below would stop at 3.12.
  if (RE2::PartialMatch(text, bareLine, &version)) return version;
  static const RE2 re(R"(\bv?([0-9]+\.[0-9]+(?:\.[0-9]+)?(?:[+._-][0-9A-Za-z._-]+)?)\b)");
  if (RE2::PartialMatch(text, re, &version)) return version;
  return core::trim(output);
}

// The separators are normalised only for the suffix tests. Each replacement is one character for
// one, so lengths still fit the original string: 4 is "vllm" and 8 is "vllm.exe". "/v/bin/vllm"
// gives "/v/bin/python" without checking that it exists, so the caller must check; the directory
// search further down does check.
std::string engineEnvironmentPython(const std::string& executable) {
  const std::string slashed = core::replaceAll(executable, "\\", "/");
  if (slashed.ends_with("bin/vllm")) {
    return executable.substr(0, executable.size() - 4) + "python";
  }
  if (slashed.ends_with("Scripts/vllm.exe")) {
    return executable.substr(0, executable.size() - 8) + "python.exe";
  }
  const fs::path dir = fs::path(executable).parent_path();
  for (const char* name : {"python", "python.exe"}) {
    const std::string candidate = (dir / name).string();
    if (core::isFile(candidate)) return candidate;
  }
  return "";
}

std::string detectCommandVersion(const std::string& engine, const core::LookPathFunc& lookup,
                                 const hardware::HostScanFunc& scanHost) {
  return detectCommandVersion(core::Context::background(), engine, lookup, scanHost);
}

std::string detectCommandVersion(const core::Context& ctx, const std::string& engine,
                                 const core::LookPathFunc& lookup,
                                 const hardware::HostScanFunc& scanHost) {
  auto exe = lookPathWithVLLMMetalFallback(engine, lookup);
  if (!exe) return "";
  const auto kind = domain::engineServedBy(engine);
  core::Command cmd;
  if (kind == domain::EngineKind::VLLM) {
    std::string python = engineEnvironmentPython(*exe);
    EnvList env = processEnvironment();
    if (!python.empty() && core::isFile(python)) {
      env = PreferVenvNCCLLibrary(std::move(env), *exe);
    } else {
      // With no usable interpreter beside the executable, the answer comes from whichever vllm the
      // system python3 can import.
      auto system = lookup ? lookup("python3") : core::systemLookPath("python3");
      if (!system) return "";
      python = *system;
    }
    // Keeps vLLM from setting up its own logging, whose lines could mix with the printed version.
    envReplace(env, "VLLM_CONFIGURE_LOGGING", "0");
    if (scanHost) {
      // Only a successful scan that counts zero GPUs switches to the CPU settings; a failed scan
      // leaves the environment alone. The empty CUDA_VISIBLE_DEVICES hides all CUDA devices from
      // the child.
      if (auto host = scanHost(); host && host->GPUCount == 0) {
        envReplace(env, "VLLM_TARGET_DEVICE", "cpu");
        envReplace(env, "CUDA_VISIBLE_DEVICES", "");
        envReplace(env, "VLLM_LOGGING_LEVEL", "DEBUG");
        envReplace(env, "VLLM_SHM_BROADCAST_TIMEOUT_MS", "240000");
      }
    }
    cmd = commandWithEnv({python, "-c", "import vllm; print(vllm.__version__)"}, env);
    auto out = core::run(ctx, cmd);
    if (!out.ok()) return "";
    return parseVersionOutput(out.out);
  }
  cmd.program = *exe;
  // SGLang takes its version request as a subcommand, not as an option.
  cmd.args = {kind == domain::EngineKind::SGLang ? "version" : "--version"};
  cmd.combineOutput = true;
  auto out = core::run(ctx, cmd);
  if (!out.ok()) return "";
  return parseVersionOutput(out.out);
}

std::string detectCommandHelp(const core::Context& ctx, const std::string& engine,
                              const core::LookPathFunc& lookup) {
  constexpr auto kHelpTimeout = std::chrono::seconds(20);
  constexpr size_t kHelpLimit = 256 * 1024;
  auto exe = lookPathWithVLLMMetalFallback(engine, lookup);
  if (!exe) return "";
  core::Command cmd;
  cmd.program = *exe;
  cmd.args = {"--help"};
  cmd.combineOutput = true;
  std::string text;
  // Text past the limit is dropped while the run continues. With 10 bytes of room left, a
  // 4096-byte chunk adds its first 10.
  cmd.onStdout = [&text](std::string_view chunk) {
    if (text.size() < kHelpLimit) text.append(chunk.substr(0, kHelpLimit - text.size()));
  };
  // The time limit is layered on the caller's context. A failed run returns "" even if some text
  // had already been collected.
  auto out = core::run(core::Context::withTimeout(ctx, kHelpTimeout), cmd);
  if (!out.ok()) return "";
  return text;
}

}  // namespace korvanta::bench
