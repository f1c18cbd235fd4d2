/*
 * Checks a Python engine environment by running that environment's own interpreter, so the answers
 * describe its packages. The probes cover pip's dependency report, loading torchcodec and the
 * FlashInfer package versions. A version mismatch can be worked around in a server's environment
 * list, and the text helpers at the end turn raw probe output into short error messages.
 */
#include "bench/engine/engine_checks.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/env.h"
#include "core/process.h"
#include "core/strings.h"

namespace korvanta::bench {

namespace fs = std::filesystem;

namespace {

// Exit status 3 is reserved for "not installed"; a failing import ends with Python's usual status
// 1, so CheckTorchCodecRuntime can tell the two apart.
constexpr std::string_view kTorchCodecScript =
    "import importlib.util, sys\n"
    "if importlib.util.find_spec('torchcodec') is None:\n"
    "    sys.exit(3)\n"
    "import torchcodec\n";

// Tries the names in order and prints an empty string when none is installed, so a missing package
// is not a failure of the script.
constexpr std::string_view kFlashInferVersionScript =
    "import json\n"
    "from importlib import metadata\n"
    "def version(*names):\n"
    "    for name in names:\n"
    "        try:\n"
    "            return metadata.version(name)\n"
    "        except Exception:\n"
    "            pass\n"
    "    return ''\n"
    "print(json.dumps({'flashinfer': version('flashinfer-python', 'flashinfer'),\n"
    "                  'cubin': version('flashinfer-cubin')}))\n";

constexpr std::string_view kDisableVersionCheck = "FLASHINFER_DISABLE_VERSION_CHECK";

// The engine environment's own NCCL library goes first on the library path, so the
// probe loads the same NCCL the server will.
std::vector<std::pair<std::string, std::string>> ncclLibraryOverride(const std::string& python) {
  // Goes from /v/bin/python to /v, where a match looks like
  // /v/lib/python3.11/site-packages/nvidia/nccl/lib.
  const fs::path root = fs::path(python).parent_path().parent_path();
  std::vector<std::string> dirs;
  for (const char* lib : {"lib", "lib64"}) {
    std::error_code ec;
    std::vector<std::string> found;
    // With the error code, a missing lib or lib64 gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator(root / lib, ec)) {
      if (!entry.path().filename().string().starts_with("python")) continue;
      const fs::path nccl = entry.path() / "site-packages" / "nvidia" / "nccl" / "lib";
      if (fs::is_directory(nccl, ec)) found.push_back(nccl.string());
    }
    // Directory order is unspecified; sorting makes the path the same on each run.
    std::sort(found.begin(), found.end());
    dirs.insert(dirs.end(), found.begin(), found.end());
  }
  if (dirs.empty()) return {};
  // The inherited path goes last, so its folders are still listed but searched after the
  // environment's own.
  if (const std::string old = core::getEnv("LD_LIBRARY_PATH"); !old.empty()) dirs.push_back(old);
  return {{"LD_LIBRARY_PATH", core::join(dirs, ":")}};
}

// The limit does not include the dots: a cut at 300 returns 303 bytes.
std::string cutBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

}  // namespace

// Matches pip's wording for a wrong version, such as "vllm 1.0 has requirement
// flashinfer-python==2.0, but you have flashinfer-python 2.1".
bool isFlashInferDependencyConflict(std::string_view line) {
  const std::string lower = core::toLower(line);
  return core::contains(lower, "flashinfer") && core::contains(lower, "but you have");
}

// Only problems that pip lists for vllm itself count, and FlashInfer version conflicts are left
// out of them. An empty interpreter path returns a default result without running anything.
ProbeResult CheckVllmDependencies(const core::Context& ctx, const std::string& python) {
  if (python.empty()) return {};
  core::Command cmd = core::command(python, {"-m", "pip", "check"});
  cmd.envOverrides = ncclLibraryOverride(python);
  cmd.combineOutput = true;
  core::CommandOutput out = core::run(ctx, cmd);
  bool vllmProblem = false;
  for (const auto& line : core::split(out.out, "\n")) {
    const std::string l = core::toLower(core::trim(line));
    // The space after the name keeps packages such as vllm-metal from matching.
    if (l.starts_with("vllm ") && !isFlashInferDependencyConflict(l)) vllmProblem = true;
  }
  // pip also exits with 1 for problems of unrelated packages, so its status is dropped when no
  // vllm line was found.
  if (!vllmProblem) return {.output = out.out, .status = {}};
  // pip reports problems with exit status 1; a listing without one still fails.
  core::Status status = out.status;
  if (status) status = core::fail(core::Error("pip check reported vllm dependency problems"));
  return {.output = out.out, .status = status};
}

TorchCodecRuntime CheckTorchCodecRuntime(const core::Context& ctx, const std::string& python) {
  core::Command cmd = core::command(python, {"-c", std::string(kTorchCodecScript)});
  cmd.combineOutput = true;
  core::CommandOutput out = core::run(ctx, cmd);
  // The default result means not installed. Any other outcome is reported as installed, with the
  // status telling whether the import worked.
  if (out.exitCode == 3) return {};
  return {.installed = true, .output = core::trim(out.out), .status = out.status};
}

core::Result<flashInferVersions> detectFlashInferVersions(const core::Context& ctx,
                                                          const std::string& python) {
  // Output is not combined here, because stdout alone has to parse as JSON; stderr is used only in
  // the error message.
  core::Command cmd = core::command(python, {"-c", std::string(kFlashInferVersionScript)});
  core::CommandOutput out = core::run(ctx, cmd);
  if (!out.ok()) {
    return core::fail(core::Error(fmt::format("inspect FlashInfer package versions: {}: {}",
                                              out.status.error().message(),
                                              SummarizeRuntimeOutput(out.out + "\n" + out.err)))
                          .withCause(out.status.error()));
  }
  try {
    const auto doc = nlohmann::json::parse(core::trim(out.out));
    if (!doc.is_object()) {
      return core::fail(core::Error("decode FlashInfer package versions: not a JSON object"));
    }
    flashInferVersions v;
    // A missing or non-string entry stays empty, which the workaround below treats as unknown.
    if (doc.contains("flashinfer") && doc["flashinfer"].is_string()) {
      v.flashinfer = core::trim(doc["flashinfer"].get<std::string>());
    }
    if (doc.contains("cubin") && doc["cubin"].is_string()) {
      v.cubin = core::trim(doc["cubin"].get<std::string>());
    }
    return v;
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::errorf("decode FlashInfer package versions: {}", e.what()));
  }
}

// Takes the list by value and returns it, changed or not. A non-empty detail is the sign that the
// version check was switched off.
FlashInferWorkaround applyFlashInferVersionMismatchWorkaround(const core::Context& ctx, EnvList env,
                                                              const std::string& python) {
  const std::string prefix = std::string(kDisableVersionCheck) + "=";
  // Searches from the end, so the last of several entries for the variable decides.
  auto existing = std::find_if(env.rbegin(), env.rend(),
                               [&](const std::string& e) { return e.starts_with(prefix); });
  // Already disabled, so the interpreter need not be started.
  if (existing != env.rend() && existing->substr(prefix.size()) == "1") {
    return {.env = std::move(env), .detail = ""};
  }
  auto versions = detectFlashInferVersions(ctx, python);
  // Acts only when both versions are known and differ. The comparison is exact, so 0.4.0 and
  // 0.4.0.post1 count as different.
  if (!versions || versions->flashinfer.empty() || versions->cubin.empty() ||
      versions->flashinfer == versions->cubin) {
    return {.env = std::move(env), .detail = ""};
  }
  // Rewrites the entry in place to avoid adding a duplicate. The iterator is still valid because
  // env has not changed since the search.
  if (existing != env.rend()) {
    *existing = prefix + "1";
  } else {
    env.push_back(prefix + "1");
  }
  return {.env = std::move(env),
          .detail = fmt::format("flashinfer {} does not match flashinfer-cubin {}",
                                versions->flashinfer, versions->cubin)};
}

std::string SummarizeRuntimeOutput(std::string_view output) {
  const auto lines = core::split(core::trimView(output), "\n");
  // Takes the last non-blank line, since a Python traceback ends with the exception itself.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = core::trim(*it);
    if (!line.empty()) return cutBytes(line, 300);
  }
  return "native runtime load failed";
}

// Tests the output as a whole, so the words may stand on different lines. The detail text built by
// the workaround above matches too.
bool isFlashInferVersionMismatch(std::string_view output) {
  const std::string lower = core::toLower(output);
  return core::contains(lower, "flashinfer") && core::contains(lower, "flashinfer-cubin") &&
         core::contains(lower, "does not match");
}

std::string flashInferVersionMismatchDetail(std::string_view output) {
  const auto lines = core::split(output, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string lower = core::toLower(*it);
    if (core::contains(lower, "flashinfer-cubin") && core::contains(lower, "does not match")) {
      return core::trim(*it);
    }
  }
  // Used when no single line holds both phrases.
  return SummarizeRuntimeOutput(output);
}

// A FlashInfer mismatch gets its own advice because it can be bypassed for one process; anything
// else points to repairing the environment.
core::Error engineDependencyError(std::string_view engine, std::string_view binDir,
                                  std::string_view output) {
  if (isFlashInferVersionMismatch(output)) {
    return core::errorf(
        "{} dependency check failed: {}; install matching flashinfer-python and flashinfer-cubin "
        "versions in {}, or use a managed vLLM launch so Korvanta can apply "
        "FLASHINFER_DISABLE_VERSION_CHECK=1 only to the affected child process",
        engine, flashInferVersionMismatchDetail(output), binDir);
  }
  return core::errorf(
      "{} dependency check failed: {}; repair the engine environment or run korvanta doctor "
      "--auto-fix-deps --engine-type={}",
      engine, SummarizeRuntimeOutput(output), engine);
}

}  // namespace korvanta::bench
