/*
 * Turns an argument list into a running engine server. startEngineServer picks the engine, finds
 * its executable and the interpreter beside it, tries the imports of a Python engine, collects
 * facts about the host, and builds the child's environment and command line from them. The steps
 * run in that order and a failing one returns its error, so the process is started last, by
 * startManagedCommand.
 */
#include "bench/engine/server_launch.h"

#include <fmt/core.h>

#include <filesystem>

#include "bench/engine/cuda.h"
#include "bench/engine/engine_checks.h"
#include "bench/engine/executables.h"
#include "bench/engine/server_env.h"
#include "core/files.h"
#include "core/process.h"

namespace korvanta::bench {

namespace fs = std::filesystem;

namespace {

// Prefers python3 over python and returns the full path. The check for an empty binDir keeps the
// search from falling back to the working directory; "" tells the callers to use the engine's
// executable instead.
std::string pythonBeside(const std::string& binDir) {
  if (binDir.empty()) return "";
  for (const char* name : {"python3", "python"}) {
    std::string candidate = (fs::path(binDir) / name).string();
    if (core::isFile(candidate)) return candidate;
  }
  return "";
}

}  // namespace

// The first argument selects the engine and stays in the list, except for Ollama, where the whole
// list is replaced by {"serve"}. An unknown first argument means vLLM with the list unchanged.
core::Result<ServerLaunch> selectServerEngine(const std::vector<std::string>& args) {
  if (args.empty()) return core::fail(core::Error("empty server arguments"));
  const std::string& first = args.front();
  using domain::EngineKind;
  if (first == "serve") return ServerLaunch{EngineKind::VLLM, args};
  if (first == "--model") return ServerLaunch{EngineKind::LlamaCpp, args};
  if (first == "ollama-serve") return ServerLaunch{EngineKind::Ollama, {"serve"}};
  if (first == "launch_server") return ServerLaunch{EngineKind::SGLang, args};
  return ServerLaunch{EngineKind::VLLM, args};
}

std::vector<std::string> serverCommandLine(domain::EngineKind kind, const std::string& executable,
                                           const std::string& python,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> line;
  if (kind == domain::EngineKind::SGLang) {
    if (!python.empty()) {
      line = {python, "-m", "sglang.launch_server"};
    } else {
      line = {executable, "serve"};
    }
    // Drops the selector at index 0, because the line already holds its equivalent:
    // {"launch_server", "--port", "30000"} becomes python -m sglang.launch_server --port 30000. An
    // empty list has no element to skip.
    if (!args.empty()) line.insert(line.end(), args.begin() + 1, args.end());
    return line;
  }
  if (kind == domain::EngineKind::VLLM && !python.empty()) {
    // Python places the arguments after the script text in sys.argv behind "-c"; the script then
    // puts 'vllm' in that first slot.
    line = {python, "-c", std::string(kVLLMLauncherScript)};
  } else {
    line = {executable};
  }
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

core::Result<StopFunc> startEngineServer(const std::vector<std::string>& given, const EnvList& env,
                                         const hardware::HostScanFunc& scanHost, std::ostream& err,
                                         const std::function<OutputSink()>& sinkAtStart,
                                         const core::Context& ctx, ExitSink onExit) {
  auto launch = selectServerEngine(given);
  if (!launch) return core::fail(launch.error());
  const domain::EngineKind kind = launch->kind;
  const bool vllm = kind == domain::EngineKind::VLLM;
  const std::string_view engine = domain::engineName(kind);
  auto exe = lookPathWithVLLMMetalFallback(std::string(domain::engineExecutable(kind)));
  if (!exe) return core::fail(exe.error());
  const std::string binDir = fs::path(*exe).parent_path().string();
  const std::string python = pythonBeside(binDir);
  if (domain::isPythonEngine(kind) && !python.empty()) {
    std::string output;
    // Starts as true because SGLang has no dependency check at this point and goes straight to the
    // import probe.
    bool ok = true;
    if (vllm) {
      auto deps = CheckVllmDependencies(ctx, python);
      output = deps.output;
      ok = deps.status.has_value();
    }
    // Skipped after a failed dependency check, so output keeps the text of the first failure for
    // the error below.
    if (ok) {
      // The import runs with the same NCCL library path the server will get, so that it meets the
      // library the server would load.
      core::Command probe =
          commandWithEnv({python, "-c", vllm ? "import vllm" : "import sglang.launch_server"},
                         PreferVenvNCCLLibrary(processEnvironment(), *exe));
      probe.combineOutput = true;
      auto res = core::run(ctx, probe);
      output = res.out;
      ok = res.ok();
    }
    // Runs even when ok is false: the note about TorchCodec is written before the dependency error
    // returns, and does not itself prevent the start.
    auto codec = CheckTorchCodecRuntime(ctx, python);
    if (codec.installed && !codec.status) {
      err << fmt::format(
          "[SYSTEM] TorchCodec is installed but its FFmpeg runtime cannot load: {}\n"
          "[SYSTEM] Video inputs may fail. Run: korvanta doctor --auto-fix-deps "
          "--engine-type={}\n",
          SummarizeRuntimeOutput(codec.output), engine);
      err.flush();
    }
    if (!ok) return core::fail(engineDependencyError(engine, binDir, output));
  }

  ServerEnvFacts facts;
  facts.kind = kind;
  facts.executable = *exe;
  facts.hasInterpreter = !python.empty();
  facts.cudaHome = DetectCUDAHome();
  facts.fallbackCUDADir = findFallbackCUDADir();
  if (scanHost) {
    if (auto host = scanHost()) facts.gpuCount = host->GPUCount;
  }
  // Captures ctx and python by reference, which holds because serverEnvironment calls it before
  // this function returns; it must not be kept longer.
  facts.flashInfer = [&](EnvList env) {
    return applyFlashInferVersionMismatchWorkaround(ctx, std::move(env), python);
  };
  // The caller's entries go in before serverEnvironment runs, so its defaults see them as set: a
  // given CUDA_HOME=/x beats the detected one. Splitting at the first '=' turns "A=b=c" into A
  // with value "b=c".
  EnvList base = processEnvironment();
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) envReplace(base, entry.substr(0, eq), entry.substr(eq + 1));
  }
  core::Command cmd = commandWithEnv(serverCommandLine(kind, *exe, python, launch->args),
                                     serverEnvironment(std::move(base), facts, err));
  // The probes can take long enough for the caller to cancel meanwhile; this stops a server from
  // being started for a cancelled run.
  if (auto e = ctx.err()) return core::fail(*e);
  cmd.onExit = std::move(onExit);
  // sinkAtStart is called after the last early return, so no output sink is requested for a start
  // that failed its checks.
  return startManagedCommand(std::move(cmd), sinkAtStart());
}

}  // namespace korvanta::bench
