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

std::string pythonBeside(const std::string& binDir) {
  if (binDir.empty()) return "";
  for (const char* name : {"python3", "python"}) {
    std::string candidate = (fs::path(binDir) / name).string();
    if (core::isFile(candidate)) return candidate;
  }
  return "";
}

}  // namespace

core::Result<ServerLaunch> selectServerEngine(const std::vector<std::string>& args) {
  if (args.empty()) return core::fail(core::Error("empty server arguments"));
  const std::string& first = args.front();
  if (first == "serve") return ServerLaunch{"vllm", args};
  if (first == "--model") return ServerLaunch{"llama-server", args};
  if (first == "ollama-serve") return ServerLaunch{"ollama", {"serve"}};
  if (first == "launch_server") return ServerLaunch{"sglang", args};
  return ServerLaunch{"vllm", args};
}

std::vector<std::string> serverCommandLine(const std::string& engine, const std::string& executable,
                                           const std::string& python,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> line;
  if (engine == "sglang") {
    if (!python.empty()) {
      line = {python, "-m", "sglang.launch_server"};
    } else {
      line = {executable, "serve"};
    }
    if (!args.empty()) line.insert(line.end(), args.begin() + 1, args.end());
    return line;
  }
  if (engine == "vllm" && !python.empty()) {
    line = {python, "-c", std::string(kVLLMLauncherScript)};
  } else {
    line = {executable};
  }
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

core::Result<StopFunc> startEngineServer(const std::vector<std::string>& given,
                                         const hardware::HostScanFunc& scanHost, std::ostream& err,
                                         const std::function<OutputSink()>& sinkAtStart,
                                         const core::Context& ctx, ExitSink onExit) {
  auto launch = selectServerEngine(given);
  if (!launch) return core::fail(launch.error());
  const std::string& engine = launch->engine;
  auto exe = lookPathWithVLLMMetalFallback(engine);
  if (!exe) return core::fail(exe.error());
  const std::string binDir = fs::path(*exe).parent_path().string();
  const std::string python = pythonBeside(binDir);
  if ((engine == "vllm" || engine == "sglang") && !python.empty()) {
    std::string output;
    bool ok = true;
    if (engine == "vllm") {
      auto deps = CheckVllmDependencies(ctx, python);
      output = deps.output;
      ok = deps.status.has_value();
    }
    if (ok) {
      core::Command probe = commandWithEnv(
          {python, "-c", engine == "vllm" ? "import vllm" : "import sglang.launch_server"},
          PreferVenvNCCLLibrary(processEnvironment(), *exe));
      probe.combineOutput = true;
      auto res = core::run(ctx, probe);
      output = res.out;
      ok = res.ok();
    }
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
  facts.engine = engine;
  facts.executable = *exe;
  facts.hasInterpreter = !python.empty();
  facts.cudaHome = DetectCUDAHome();
  facts.fallbackCUDADir = findFallbackCUDADir();
  if (scanHost) {
    if (auto host = scanHost()) facts.gpuCount = host->GPUCount;
  }
  facts.flashInfer = [&](EnvList env) {
    return applyFlashInferVersionMismatchWorkaround(ctx, std::move(env), python);
  };
  EnvList env = serverEnvironment(processEnvironment(), facts, err);
  core::Command cmd = commandWithEnv(serverCommandLine(engine, *exe, python, launch->args), env);
  if (auto e = ctx.err()) return core::fail(*e);
  cmd.onExit = std::move(onExit);
  return startManagedCommand(std::move(cmd), sinkAtStart());
}

}  // namespace korvanta::bench
