#include "bench/default_runner.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "bench/engine_fixes.h"
#include "bench/environment.h"
#include "bench/managed.h"
#include "bench/run.h"
#include "bench/run_internal.h"
#include "bench/workload_runner.h"
#include "core/env.h"
#include "core/process.h"
#include "core/strings.h"
#include "hardware/scan.h"

extern char** environ;

namespace korvanta::bench {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view kScriptsDir = "Scripts";
constexpr std::string_view kExeSuffix = ".exe";
constexpr char kListSeparator = ';';
#else
constexpr std::string_view kScriptsDir = "bin";
constexpr std::string_view kExeSuffix = "";
constexpr char kListSeparator = ':';
#endif

bool isRegularFile(const std::string& path) {
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

EnvList processEnvironment() {
  EnvList env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::optional<std::string> envValue(const EnvList& env, std::string_view name) {
  for (const auto& kv : env) {
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
        kv[name.size()] == '=') {
      return kv.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Replaces the entry for name, or appends one.
void envReplace(EnvList& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& kv : env) {
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
        kv[name.size()] == '=') {
      kv = entry;
      return;
    }
  }
  env.push_back(std::move(entry));
}

// Adds name=value only when the environment has no entry for name.
void envDefault(EnvList& env, std::string_view name, std::string_view value) {
  if (!envValue(env, name)) env.push_back(std::string(name) + "=" + std::string(value));
}

bool listContains(std::string_view list, std::string_view dir) {
  for (const auto& part : core::split(list, std::string_view(&kListSeparator, 1))) {
    if (part == dir) return true;
  }
  return false;
}

// Puts dir in front of the child's PATH (the program's PATH when the child has
// none) unless it is already there.
void prependPath(EnvList& env, const std::string& dir) {
  std::string old = envValue(env, "PATH").value_or(core::getEnv("PATH"));
  if (listContains(old, dir)) return;
  envReplace(env, "PATH", dir + kListSeparator + old);
}

std::string pythonBeside(const std::string& binDir) {
  if (binDir.empty()) return "";
  for (const char* name : {"python3", "python"}) {
    std::string candidate = (fs::path(binDir) / name).string();
    if (isRegularFile(candidate)) return candidate;
  }
  return "";
}

// The Command for an argument list with the environment entries that differ
// from ours set explicitly.
core::Command commandWithEnv(const std::vector<std::string>& line, const EnvList& env) {
  core::Command cmd;
  cmd.program = line.front();
  cmd.args.assign(line.begin() + 1, line.end());
  EnvList base = processEnvironment();
  for (const auto& kv : env) {
    if (std::find(base.begin(), base.end(), kv) != base.end()) continue;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    cmd.envOverrides.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (const auto& kv : base) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (!envValue(env, name)) cmd.envUnset.push_back(name);
  }
  return cmd;
}

core::Status commandFailure(const std::vector<std::string>& cmd, std::string output,
                            const core::Error& err) {
  return core::fail(CommandError{cmd, std::move(output), err}.error());
}

// Copies a child's output to a stream from its reader thread.
struct lockedSink {
  std::mutex mu;
  std::string captured;
};

}  // namespace

core::Result<std::string> systemLookPath(const std::string& name) {
  std::string path = core::lookPath(name);
  if (path.empty()) {
    return core::fail(
        core::errorf("exec: {}: executable file not found in $PATH", core::quote(name)));
  }
  return path;
}

std::vector<std::string> fallbackExecutableCandidates(
    std::string_view name, const std::string& home,
    const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  std::vector<std::string> out;
  auto in = [&](std::string_view venv, std::string_view exe) {
    return (fs::path(home) / venv / kScriptsDir / (std::string(exe) + std::string(kExeSuffix)))
        .string();
  };
  if (name == "huggingface-cli" || name == "modelscope") {
    out.push_back(in(".venv-model-tools", name));
    if (name == "huggingface-cli") out.push_back(in(".venv-model-tools", "hf"));
  }
  if (name == "vllm") {
    out.push_back(in(".venv-vllm", "vllm"));
  } else if (name == "llama-server") {
    out.push_back(in(".venv-model-tools", "llama-server"));
  } else if (name == "ollama") {
#ifdef _WIN32
    if (auto local = getenv ? getenv("LOCALAPPDATA") : std::nullopt; local && !local->empty()) {
      out.push_back((fs::path(*local) / "Programs" / "Ollama" / "ollama.exe").string());
    }
    std::string programFiles = "C:\\Program Files";
    if (auto pf = getenv ? getenv("ProgramFiles") : std::nullopt; pf && !pf->empty()) {
      programFiles = *pf;
    }
    out.push_back((fs::path(programFiles) / "Ollama" / "ollama.exe").string());
#else
    (void)getenv;
#endif
    out.push_back(in(".venv-vllm", "ollama"));
  } else if (name == "huggingface-cli") {
    out.push_back(in(".venv-vllm", "hf"));
    out.push_back(in(".venv-vllm", "huggingface-cli"));
  } else if (name == "modelscope") {
    out.push_back(in(".venv-vllm", "modelscope"));
  } else if (name == "sglang") {
    out.push_back(in(".venv-sglang", "sglang"));
  }
  return out;
}

core::Result<std::string> lookPathWithVLLMMetalFallback(const std::string& name,
                                                        const ExecutableLookup& given) {
  const ExecutableLookup lookup = given ? given : ExecutableLookup(systemLookPath);
  if (name == "huggingface-cli") {
    if (auto hf = lookup("hf"); hf && !hf->empty()) return *hf;
  }
  core::Error firstErr;
  auto found = lookup(name);
  if (found) {
    const std::string venv = fs::path(*found).parent_path().parent_path().filename().string();
    if (name == "sglang" && venv.starts_with(".venv-vllm")) {
      firstErr = core::errorf(
          "sglang in shared vLLM environment {} is unsupported; run korvanta doctor "
          "--auto-fix-deps --engine-type=sglang",
          core::quote(fs::path(*found).parent_path().parent_path().string()));
    } else {
      return *found;
    }
  } else {
    firstErr = found.error();
  }
  const std::string home = core::homeDir();
  if (!home.empty()) {
    auto getenv = [](std::string_view n) { return core::lookupEnv(n); };
    for (const auto& candidate : fallbackExecutableCandidates(name, home, getenv)) {
      if (isRegularFile(candidate)) return candidate;
    }
  }
  return core::fail(firstErr);
}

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
  auto exe = lookPathWithVLLMMetalFallback(engine, lookup);
  if (!exe) return "";
  const auto ctx = core::Context::background();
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

EnvList PreferVenvNCCLLibrary(EnvList env, const std::string& executable) {
  const fs::path root = fs::path(executable).parent_path().parent_path();
  std::vector<std::string> found;
  for (const char* lib : {"lib", "lib64"}) {
    std::error_code ec;
    std::vector<fs::path> pythons;
    for (fs::directory_iterator it(root / lib, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("python")) pythons.push_back(it->path());
    }
    std::sort(pythons.begin(), pythons.end());
    for (const auto& py : pythons) {
      const fs::path nccl = py / "site-packages" / "nvidia" / "nccl" / "lib";
      if (isDirectory(nccl.string())) found.push_back(nccl.string());
    }
  }
  if (found.empty()) return env;
  std::string value = core::join(found, std::string_view(&kListSeparator, 1));
  if (auto old = envValue(env, "LD_LIBRARY_PATH"); old && !old->empty()) {
    value += kListSeparator + *old;
  }
  envReplace(env, "LD_LIBRARY_PATH", value);
  return env;
}

std::optional<std::string> DetectCUDAHome() {
  for (const char* name : {"CUDA_HOME", "CUDA_PATH"}) {
    if (auto v = core::lookupEnv(name); v && isDirectory(*v)) return *v;
  }
  if (std::string nvcc = core::lookPath("nvcc"); !nvcc.empty()) {
    std::string home = fs::path(nvcc).parent_path().parent_path().string();
    if (isDirectory(home)) return home;
  }
  for (const char* dir :
       {"/usr/local/cuda", "/usr/local/cuda-12.8", "/usr/local/cuda-12.6", "/usr/local/cuda-12.4",
        "/usr/local/cuda-12.3", "/usr/local/cuda-12.2", "/usr/local/cuda-12.1",
        "/usr/local/cuda-12.0", "/usr/local/cuda-12", "/usr/local/cuda-11.8",
        "/usr/local/cuda-11.7", "/usr/local/cuda-11.6", "/usr/local/cuda-11.5",
        "/usr/local/cuda-11", "/usr/lib/nvidia-cuda-toolkit", "/opt/cuda"}) {
    if (!isDirectory(dir)) continue;
    if (isRegularFile(std::string(dir) + "/bin/nvcc") ||
        isRegularFile(std::string(dir) + "/include/cuda.h")) {
      return std::string(dir);
    }
  }
  return std::nullopt;
}

std::optional<std::string> findFallbackCUDADir() {
  for (const char* dir : {"/usr/local/cuda", "/usr/local/cuda-12", "/usr/local/cuda-11",
                          "/usr/lib/nvidia-cuda-toolkit", "/usr"}) {
    if (isDirectory(dir)) return std::string(dir);
  }
  return std::nullopt;
}

core::Status runCommand(const core::Context& ctx, const std::vector<std::string>& cmd,
                        std::ostream& err) {
  if (cmd.empty()) return core::fail(core::Error("empty command"));
  return runCommandWithContextAndOutputMode(ctx, cmd, &err, false);
}

core::Status runCommandWithContextAndOutputMode(const core::Context& ctx,
                                                const std::vector<std::string>& line,
                                                std::ostream* w, bool progress) {
  if (line.empty()) return core::fail(core::Error("empty command"));
  core::Command cmd;
  cmd.program = line.front();
  cmd.args.assign(line.begin() + 1, line.end());
  cmd.combineOutput = true;
  if (progress) {
    cmd.envOverrides = {{"HF_HUB_DISABLE_PROGRESS_BARS", "0"},
                        {"MODELSCOPE_DISABLE_PROGRESS_BAR", "0"}};
  }
  auto sink = std::make_shared<lockedSink>();
  cmd.onStdout = [sink, w](std::string_view chunk) {
    std::lock_guard lock(sink->mu);
    sink->captured.append(chunk);
    if (w != nullptr) {
      w->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      w->flush();
    }
  };
  auto out = core::run(ctx, cmd);
  if (out.ok()) return {};
  std::lock_guard lock(sink->mu);
  return commandFailure(line, sink->captured, out.status.error());
}

std::vector<std::string> withBreakSystemPackages(std::vector<std::string> cmd) {
  if (cmd.empty()) return cmd;
  cmd.insert(cmd.end() - 1, "--break-system-packages");
  return cmd;
}

bool isExternallyManagedPython(std::string_view output) {
  const std::string text = core::toLower(output);
  return core::contains(text, "externally managed") || core::contains(text, "pep 668") ||
         core::contains(text, "externally-managed");
}

core::Result<serverLaunch> selectServerEngine(const std::vector<std::string>& args) {
  if (args.empty()) return core::fail(core::Error("empty server arguments"));
  const std::string& first = args.front();
  if (first == "serve") return serverLaunch{"vllm", args};
  if (first == "--model") return serverLaunch{"llama-server", args};
  if (first == "ollama-serve") return serverLaunch{"ollama", {"serve"}};
  if (first == "launch_server") return serverLaunch{"sglang", args};
  return serverLaunch{"vllm", args};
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

EnvList serverEnvironment(EnvList env, const serverEnvFacts& f, std::ostream& notes) {
  const bool vllm = f.engine == "vllm";
  const bool pythonEngine = vllm || f.engine == "sglang";
  envDefault(env, "VLLM_HOST_IP", "127.0.0.1");
  env = PreferVenvNCCLLibrary(std::move(env), f.executable);
  envDefault(env, "PYTORCH_CUDA_ALLOC_CONF", "expandable_segments:True");
  if (pythonEngine && f.hasInterpreter && f.flashInfer) {
    auto fixed = f.flashInfer(env);
    env = std::move(fixed.env);
    if (!fixed.detail.empty()) {
      notes << fmt::format(
          "[SYSTEM] Detected {}; setting FLASHINFER_DISABLE_VERSION_CHECK=1 for this managed {} "
          "process.\n",
          fixed.detail, f.engine);
      notes.flush();
    }
  }
  const std::string binDir = fs::path(f.executable).parent_path().string();
  if (!binDir.empty() && binDir != ".") prependPath(env, binDir);

  const auto isDir = f.isDir ? f.isDir : [](const std::string& p) { return isDirectory(p); };
  const bool hasGPUs = f.gpuCount && *f.gpuCount > 0;
  if (f.cudaHome) {
    envDefault(env, "CUDA_HOME", *f.cudaHome);
    envDefault(env, "CUDA_PATH", *f.cudaHome);
    const std::string bin = (fs::path(*f.cudaHome) / "bin").string();
    if (isDir(bin)) prependPath(env, bin);
  } else if (hasGPUs) {
    envDefault(env, "VLLM_ATTENTION_BACKEND", "FLASH_ATTN");
    envDefault(env, "FLASHINFER_DISABLE", "1");
    envDefault(env, "VLLM_USE_DEEP_GEMM", "0");
    envDefault(env, "DEEP_GEMM_DISABLE", "1");
    if (f.fallbackCUDADir) {
      envDefault(env, "CUDA_HOME", *f.fallbackCUDADir);
      envDefault(env, "CUDA_PATH", *f.fallbackCUDADir);
    }
  }
  if (vllm) {
    envDefault(env, "VLLM_ALLOW_LONG_MAX_MODEL_LEN", "1");
    if (f.gpuCount) {
      if (*f.gpuCount > 0) {
        envDefault(env, "VLLM_ATTENTION_BACKEND", "FLASH_ATTN");
        envDefault(env, "FLASHINFER_DISABLE", "1");
        envDefault(env, "VLLM_USE_FLASHINFER_SAMPLER", "0");
        envDefault(env, "VLLM_USE_DEEP_GEMM", "0");
        envDefault(env, "DEEP_GEMM_DISABLE", "1");
      } else {
        envDefault(env, "VLLM_TARGET_DEVICE", "cpu");
        envDefault(env, "VLLM_DEVICE_TYPE", "cpu");
        envDefault(env, "CUDA_VISIBLE_DEVICES", "");
        envDefault(env, "VLLM_SHM_BROADCAST_TIMEOUT_MS", "240000");
      }
    }
  }
  return env;
}

namespace {

// State shared by the closures of one table.
struct runnerState {
  std::ostream* err = nullptr;
  std::function<core::Result<hardware::Host>()> scanHost;
  std::shared_mutex echoMu;
  std::ostream* echo = nullptr;  // null: server output is discarded
  std::shared_ptr<std::mutex> echoWriteMu = std::make_shared<std::mutex>();
  synchronizedBuffer output;
};

// The child's output goes to the buffer and the echo writer chosen now. The
// sink keeps the state alive: a server may outlive its table.
OutputSink serverSink(const std::shared_ptr<runnerState>& st) {
  std::ostream* w;
  {
    std::shared_lock lock(st->echoMu);
    w = st->echo;
  }
  return [st, w](std::string_view chunk) {
    st->output.write(chunk);
    if (w != nullptr) {
      std::lock_guard lock(*st->echoWriteMu);
      w->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      w->flush();
    }
  };
}

core::Result<std::vector<std::string>> installEngine(runnerState& st, bool vllm,
                                                     std::vector<std::string> cmd) {
  const auto ctx = core::Context::background();
  if (cmd.empty()) {
    return core::fail(
        core::errorf("no Python or uv executable found to install {}", vllm ? "vllm" : "sglang"));
  }
  auto fix = [&](const std::vector<std::string>& ran) {
    if (vllm) (void)FixVllmCpuMetadata(ctx, ran.front());
  };
  auto status = runCommand(ctx, cmd, *st.err);
  if (status) {
    fix(cmd);
    return cmd;
  }
  const auto* failed = core::as<CommandError>(status.error());
  if (failed == nullptr || !isExternallyManagedPython(failed->Output)) {
    return core::fail(status.error());
  }
  *st.err << "[SYSTEM] PEP 668 externally managed Python detected. Retrying install with "
             "--break-system-packages...\n";
  st.err->flush();
  cmd = withBreakSystemPackages(std::move(cmd));
  status = runCommand(ctx, cmd, *st.err);
  if (!status) return core::fail(status.error());
  fix(cmd);
  return cmd;
}

core::Result<StopFunc> startServer(const std::shared_ptr<runnerState>& state,
                                   const std::vector<std::string>& given) {
  runnerState& st = *state;
  auto launch = selectServerEngine(given);
  if (!launch) return core::fail(launch.error());
  const std::string& engine = launch->engine;
  auto exe = lookPathWithVLLMMetalFallback(engine);
  if (!exe) return core::fail(exe.error());
  const std::string binDir = fs::path(*exe).parent_path().string();
  const std::string python = pythonBeside(binDir);
  const auto ctx = core::Context::background();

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
      *st.err << fmt::format(
          "[SYSTEM] TorchCodec is installed but its FFmpeg runtime cannot load: {}\n"
          "[SYSTEM] Video inputs may fail. Run: korvanta doctor --auto-fix-deps "
          "--engine-type={}\n",
          SummarizeRuntimeOutput(codec.output), engine);
      st.err->flush();
    }
    if (!ok) return core::fail(engineDependencyError(engine, binDir, output));
  }

  serverEnvFacts facts;
  facts.engine = engine;
  facts.executable = *exe;
  facts.hasInterpreter = !python.empty();
  facts.cudaHome = DetectCUDAHome();
  facts.fallbackCUDADir = findFallbackCUDADir();
  if (st.scanHost) {
    if (auto host = st.scanHost()) facts.gpuCount = host->GPUCount;
  }
  facts.flashInfer = [&](EnvList env) {
    return applyFlashInferVersionMismatchWorkaround(ctx, std::move(env), python);
  };
  EnvList env = serverEnvironment(processEnvironment(), facts, *st.err);
  core::Command cmd = commandWithEnv(serverCommandLine(engine, *exe, python, launch->args), env);
  st.output.reset();
  return startManagedCommand(std::move(cmd), serverSink(state));
}

}  // namespace

Runner DefaultRunner(std::ostream& err) {
  DefaultRunnerOptions o;
  o.err = &err;
  return DefaultRunner(o);
}

Runner DefaultRunner(const DefaultRunnerOptions& options) {
  auto st = std::make_shared<runnerState>();
  st->err = options.err;
  if (st->err == nullptr) {
    static std::ostringstream discard;
    st->err = &discard;
  }
  st->scanHost = options.scanHost ? options.scanHost : [] { return hardware::ScanHost(); };
  st->echo = st->err;

  Runner r;
  r.LookPath = [](const std::string& name) { return lookPathWithVLLMMetalFallback(name); };
  r.DetectEngineVersion = [st](const std::string& engine) {
    return detectCommandVersion(engine, {}, st->scanHost);
  };
  r.InstallVLLM = [st] { return installEngine(*st, true, runargs::vllmInstallCommand()); };
  r.InstallSGLang = [st] { return installEngine(*st, false, runargs::sglangInstallCommand()); };
  r.PullModel = [st](const Input& in) -> core::Result<std::vector<std::string>> {
    auto cmd = runargs::modelPullCommand(in);
    if (!cmd) return core::fail(cmd.error());
    if (auto path = lookPathWithVLLMMetalFallback(cmd->front())) cmd->front() = *path;
    std::ostream* w = in.LogWriter != nullptr ? in.LogWriter : st->err;
    auto status = runCommandWithContextAndOutputMode(in.Ctx, *cmd, w, true);
    if (!status) return core::fail(status.error());
    return *cmd;
  };
  r.StartServer = [st](const std::vector<std::string>& args) { return startServer(st, args); };
  r.StartCustomServer = [st](const std::string& line) -> core::Result<StopFunc> {
    core::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", line};
    st->output.reset();
    return startManagedCommand(std::move(cmd), serverSink(st));
  };
  r.RunWorkload = [](const std::string& endpoint, const Input& in) {
    return runConcurrentWorkload(endpoint, in);
  };
  r.ResolveServerAddr = [](const std::string& preferred) {
    return findAvailableLoopbackAddr(preferred);
  };
  r.ProbeGPUMemory = [](const core::Context& ctx) { return probeNVIDIAMemory(ctx); };
  r.LastServerOutput = [st] { return st->output.str(); };
  r.ConfigureLogging = [st](LogMode mode, std::ostream* w) {
    std::unique_lock lock(st->echoMu);
    st->echo = mode == LogMode::Detail ? (w != nullptr ? w : st->err) : nullptr;
  };
  r.Stderr = st->err;
  return r;
}

}  // namespace korvanta::bench
