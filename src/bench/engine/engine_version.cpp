#include "bench/engine/engine_version.h"

#include <re2/re2.h>

#include <filesystem>

#include "bench/engine/path_checks.h"
#include "bench/engine/server_env.h"
#include "core/process.h"
#include "core/strings.h"

namespace korvanta::bench {

namespace fs = std::filesystem;

std::string parseVersionOutput(std::string_view output) {
  static const RE2 re(R"(\bv?([0-9]+\.[0-9]+(?:\.[0-9]+)?(?:[+._-][0-9A-Za-z._-]+)?)\b)");
  std::string version;
  if (RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), re, &version)) {
    return version;
  }
  return core::trim(output);
}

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
    if (isRegularFile(candidate)) return candidate;
  }
  return "";
}

std::string detectCommandVersion(const std::string& engine, const ExecutableLookup& lookup,
                                 const std::function<core::Result<hardware::Host>()>& scanHost) {
  return detectCommandVersion(core::Context::background(), engine, lookup, scanHost);
}

std::string detectCommandVersion(const core::Context& ctx, const std::string& engine,
                                 const ExecutableLookup& lookup,
                                 const std::function<core::Result<hardware::Host>()>& scanHost) {
  auto exe = lookPathWithVLLMMetalFallback(engine, lookup);
  if (!exe) return "";
  core::Command cmd;
  if (engine == "vllm") {
    std::string python = engineEnvironmentPython(*exe);
    EnvList env = processEnvironment();
    if (!python.empty() && isRegularFile(python)) {
      env = PreferVenvNCCLLibrary(std::move(env), *exe);
    } else {
      auto system = lookup ? lookup("python3") : systemLookPath("python3");
      if (!system) return "";
      python = *system;
    }
    envReplace(env, "VLLM_CONFIGURE_LOGGING", "0");
    if (scanHost) {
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
  cmd.args = {engine == "sglang" ? "version" : "--version"};
  cmd.combineOutput = true;
  auto out = core::run(ctx, cmd);
  if (!out.ok()) return "";
  return parseVersionOutput(out.out);
}

}  // namespace korvanta::bench
