#include "cli/diagnose.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "bench/engine/engine_checks.h"
#include "bench/engine/engine_fixes.h"
#include "bench/engine/managed_venv.h"
#include "core/env.h"
#include "core/files.h"
#include "core/process.h"
#include "core/run_streamed.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "domain/model_source.h"
#include "hardware/visible.h"
#include "models/model.h"

namespace korvanta::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGreen = "\033[32m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kBoldCyan = "\033[1m\033[36m";
constexpr const char* kBoldGreen = "\033[1m\033[32m";
constexpr const char* kBoldYellow = "\033[1m\033[33m";
constexpr const char* kBoldRed = "\033[1m\033[31m";
constexpr const char* kReset = "\033[0m";
constexpr const char* kRule = "======================================";

constexpr const char* kPythonDownloads = "https://www.python.org/downloads/";
constexpr const char* kLlamaCppReleases = "https://github.com/ggml-org/llama.cpp/releases";
constexpr const char* kOllamaSite = "https://ollama.com/download";
constexpr const char* kLlamaCppWingetID = "ggml.llamacpp";

// One finding: three blanks, the coloured marker, the text.
void line(std::ostream& w, const char* colour, std::string_view marker, std::string_view text) {
  w << "   " << colour << marker << kReset << " " << text << "\n";
}
void pass(std::ostream& w, std::string_view text) { line(w, kGreen, "[✓]", text); }
void failLine(std::ostream& w, std::string_view text) { line(w, kRed, "[✗]", text); }
void warn(std::ostream& w, std::string_view text) { line(w, kYellow, "[!]", text); }
void optionalMissing(std::ostream& w, std::string_view text) { line(w, kYellow, "[-]", text); }

void heading(std::ostream& w, std::string_view emoji, std::string_view title) {
  w << "\n" << kBold << emoji << " " << title << ":" << kReset << "\n";
}

struct ProbeOutcome {
  std::string output;  // trimmed
  core::Status status;
};

// Engine probes import whole frameworks and may take a while, but they run
// under the command's context: an interrupt ends them like everything else.
ProbeOutcome probe(const core::Context& ctx, const core::Command& cmd) {
  auto out = core::run(ctx, cmd);
  return {core::trim(out.out), out.status};
}

// Runs the engine's execution probe with the repairs that make common broken
// environments start; the failure is "run error: output".
core::Status probeEngine(const core::Context& ctx, std::ostream& w, const std::string& engine,
                         const std::string& exe, const hardware::Host& host) {
  const auto bin = fs::path(exe).parent_path();
  const auto pip = (bin / "pip").string();
  ProbeOutcome result;
  if (engine == "vllm") {
    auto vllmProbe = [&](bool cpu) {
      core::Command cmd = commandFor(exe, {"--help"});
      cmd.combineOutput = true;
      cmd.envOverrides = preferVenvNCCLLibrary(exe);
      if (cpu) {
        auto env = vllmCPUEnvironment();
        cmd.envOverrides.insert(cmd.envOverrides.end(), env.begin(), env.end());
      }
      return probe(ctx, cmd);
    };
    const bool cpu = host.GPUCount == 0;
    result = vllmProbe(cpu);
    if (!result.status && cpu) {
      (void)bench::FixVllmCpuMetadata(ctx, pip);
      result = vllmProbe(true);
    }
    if (!result.status && core::containsAny(result.output, {"ImportError", "ValueError"}) &&
        core::containsAny(result.output,
                          {"NamespaceTool", "openai", "aimv2", "Transformers config"})) {
      w << "   [→] Detected broken OpenAI or Transformers package compatibility in vLLM venv. "
           "Attempting automatic repair...\n";
      if (bench::FixVllmOpenAICompat(ctx, pip)) result = vllmProbe(cpu);
    }
  } else if (engine == "sglang") {
    auto python = bin / "python3";
    if (!core::isFile(python)) python = bin / "python";
    core::Command cmd;
    if (core::isFile(python)) {
      cmd = commandFor(python.string(), {"-c", "import sglang.launch_server"});
    } else {
      cmd = commandFor(exe, {"version"});
    }
    cmd.combineOutput = true;
    cmd.envOverrides = preferVenvNCCLLibrary(exe);
    result = probe(ctx, cmd);
    if (!result.status &&
        core::containsAny(result.output, {"ModuleNotFoundError", "ImportError", "openai"})) {
      w << "   [→] Detected broken OpenAI package compatibility in SGLang venv. Attempting "
           "automatic repair...\n";
      if (bench::FixSGLangOpenAICompat(ctx, pip)) result = probe(ctx, cmd);
    }
  } else {
    return {};
  }
  if (result.status) return {};
  const auto& runErr = result.status.error();
  return core::fail(
      core::Error(fmt::format("{}: {}", runErr.message(), result.output)).withCause(runErr));
}

}  // namespace

void printGPURuntimeGuidance(std::ostream& w, const hardware::Host& host) {
  const auto& vendor = host.PhysicalGPUVendor;
  if (host.OS == "linux" && core::contains(vendor, "NVIDIA")) {
    w << "       Fix: install/repair the NVIDIA driver (Ubuntu: sudo ubuntu-drivers install), "
         "reboot, then verify nvidia-smi succeeds.\n";
  } else if (host.OS == "linux" && core::contains(vendor, "AMD")) {
    w << "       Fix: install a ROCm release supported by this GPU and distribution, then verify "
         "rocm-smi succeeds.\n";
  } else if (host.OS == "windows" && core::contains(vendor, "NVIDIA")) {
    w << "       Fix: install the current NVIDIA driver, reboot, and verify nvidia-smi; run "
         "vLLM/SGLang under WSL2 or Docker.\n";
  } else {
    w << "       Fix: install the GPU vendor driver/runtime and verify its management tool works "
         "before installing the engine.\n";
  }
}

namespace {

// One run of the check: the request with its words classified once, and the
// findings the later sections and the summary depend on.
struct Diagnosis {
  explicit Diagnosis(const DiagnoseRequest& r)
      : req(r),
        engine(core::toLower(r.engineType)),
        kind(domain::parseEngineKind(r.engineType)),
        source(domain::parseModelSourceFold(r.modelSource)),
        llama(kind == domain::EngineKind::LlamaCpp),
        pythonEngine(kind && domain::isPythonEngine(*kind)),
        ollama(kind == domain::EngineKind::Ollama),
        haveEndpoint(!r.endpoint.empty()) {}

  const DiagnoseRequest& req;
  const std::string engine;  // as typed, lower-cased: how the report names it
  const std::optional<domain::EngineKind> kind;
  const std::optional<domain::ModelSource> source;
  const bool llama;
  const bool pythonEngine;
  const bool ollama;
  const bool haveEndpoint;

  bool verdict = true;
  bool warnings = false;
  std::string python;  // the working interpreter; empty when none was needed or found
  bool engineFound = true;
  bool modelscopeFound = false;
  bool hfCLIFound = false;
  Reachability hf;
  Reachability ms;
  bool otherSourceWorks = false;  // the selected source fails but the other one works
};

void writeTitle(std::ostream& w) {
  w << "\n" << kBoldCyan << "🔍 Korvanta Environment Diagnostic Check" << kReset << "\n";
  w << kRule << "\n";
}

// Several GPUs: one total when they are all alike, else one line per kind.
void describeGPUGroups(std::ostream& w, const hardware::Host& host) {
  struct Group {
    std::string model;
    double vram;
    std::vector<int> indices;
  };
  std::vector<Group> groups;
  for (const auto& g : host.GPUs) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
      return x.model == g.Model && x.vram == g.VRAMGB;
    });
    if (it == groups.end()) {
      groups.push_back({g.Model, g.VRAMGB, {g.Index}});
    } else {
      it->indices.push_back(g.Index);
    }
  }
  if (groups.size() == 1) {
    w << fmt::format("       - Total VRAM: {:.2f} GB across {} identical GPUs ({:.2f} GB each)\n",
                     host.TotalVRAMGB, host.GPUCount, host.VRAMGBPerGPU);
    return;
  }
  w << "       " << kBold << "Mixed GPU Configuration Breakdown:" << kReset << "\n";
  for (const auto& g : groups) {
    w << fmt::format("       - [GPU {}] {}x {} ({:.2f} GB VRAM per GPU)\n",
                     formatIndexRange(g.indices), g.indices.size(), g.model, g.vram);
  }
}

// Informational only: without a toolkit vLLM falls back by itself.
void checkCUDAToolkit(std::ostream& w) {
  if (auto cuda = detectCUDAHome(); !cuda.empty()) {
    pass(w, fmt::format("CUDA Toolkit (CUDA_HOME): Present ({})", cuda));
    return;
  }
  warn(w,
       "CUDA Compiler (nvcc) / Toolkit (CUDA_HOME): Not found on PATH (vLLM will "
       "auto-fallback to FLASHINFER_DISABLE=1)");
  w << "       " << kBoldCyan
    << "💡 Tip: You can auto-install CUDA Toolkit using: 'korvanta doctor --auto-fix-deps'" << kReset
    << "\n";
}

void checkGPUs(std::ostream& w, Diagnosis& d) {
  const auto& host = d.req.host;
  pass(w, fmt::format("GPUs: {} (Driver: {})", hardware::FormattedGPUSummary(host),
                      host.DriverVersion));
  auto visible = hardware::VisibleGPUCount(host.GPUCount, d.req.settings.cudaVisibleDevices);
  if (!visible) {
    failLine(w, fmt::format("CUDA_VISIBLE_DEVICES: {}", visible.error().message()));
    d.verdict = false;
  } else if (*visible != host.GPUCount) {
    pass(w, fmt::format("CUDA_VISIBLE_DEVICES: {} of {} GPU(s) visible to inference engines",
                        *visible, host.GPUCount));
  }
  if (host.GPUs.size() > 1) describeGPUGroups(w, host);
  checkCUDAToolkit(w);
}

void checkHardware(std::ostream& w, Diagnosis& d) {
  const auto& host = d.req.host;
  heading(w, "💻", "Operating System & Hardware");
  pass(w, fmt::format("OS: {}", host.OS));
  pass(w, fmt::format("CPU: {} ({} cores)", host.CPUModel, host.CPUCores));
  pass(w, fmt::format("Memory: {}", hardware::FormattedMemorySummary(host)));
  if (host.GPUCount > 0) {
    checkGPUs(w, d);
  } else if (host.PhysicalGPUCount < 1) {
    pass(w, "GPU: None detected (Using CPU/Unified System Memory)");
  } else {
    failLine(w, fmt::format("Physical GPUs: {} {} GPU(s) detected, but the driver/runtime is "
                            "unusable",
                            host.PhysicalGPUCount, host.PhysicalGPUVendor));
    w << "       Runtime error: " << host.GPURuntimeError << "\n";
    printGPURuntimeGuidance(w, host);
    d.verdict = false;
  }
}

// No version line at all when the interpreter cannot even report one.
void checkPythonVersion(const core::Context& ctx, std::ostream& w, Diagnosis& d) {
  auto version = core::run(ctx, commandFor(d.python, {"--version"}));
  if (!version.ok()) return;
  auto text = core::trim(version.out);
  auto [ok, reason] = checkPythonVersionMin(text);
  if (ok) {
    pass(w, fmt::format("Python Version: {}", text));
  } else {
    failLine(w, fmt::format("Python Version: {} ({})", text, reason));
    d.verdict = false;
  }
}

// The user's own active environment, else the managed one, created when
// missing and allowed.
void checkVirtualEnv(const core::Context& ctx, std::ostream& w, Diagnosis& d,
                     const std::string& managed) {
  const auto& host = d.req.host;
  const std::string managedPython = managed.empty() ? "" : venvPython(managed, host.OS);
  if (auto venv = core::getEnv("VIRTUAL_ENV"); !venv.empty()) {
    pass(w, fmt::format("Virtual Environment: Active ({})", fs::path(venv).filename().string()));
  } else if (!managedPython.empty() && core::isFile(managedPython)) {
    pass(w, fmt::format("Virtual Environment: Active (Managed: {})", managed));
  } else if (managed.empty() || (d.pythonEngine && host.GPUCount < 1 && !d.req.cpuOnlyAllowed)) {
    // A server the user already runs needs no engine environment here, so
    // the missing CPU-only environment cannot block its benchmark.
    if (d.pythonEngine && host.GPUCount == 0 && !d.haveEndpoint) {
      failLine(w,
               "CPU-only environment initialization blocked; rerun doctor with --allow-cpu-only "
               "to approve it");
      d.verdict = false;
    } else {
      warn(w, "Virtual Environment: Not active");
    }
  } else {
    w << fmt::format("   [→] Virtual environment not found. Automatically creating one at: {}...\n",
                     managed);
    auto created = core::runStreamed(ctx, commandFor(d.python, {"-m", "venv", managed}), &w).status;
    if (created) {
      pass(w, fmt::format("Virtual Environment: Created and Active (Managed: {})", managed));
    } else {
      warn(w, fmt::format("Virtual Environment: Failed to auto-create at {}: {}", managed,
                          created.error().message()));
    }
  }
}

// What vLLM and SGLang compile against at run time.
void checkPythonBuildTools(std::ostream& w, Diagnosis& d, const std::string& managed) {
  const auto& host = d.req.host;
  if (auto [found, header] = checkPythonDevHeaders(d.python); found) {
    pass(w, fmt::format("Python C/C++ Headers (Python.h): Present ({})", header));
  }
  if (host.GPUCount > 0 && (host.OS == "linux" || host.OS == "windows")) {
    if (auto [ninja, found] = detectNinjaPath(managed, host.OS); found) {
      pass(w, fmt::format("Ninja Build System: Present ({})", ninja));
    } else {
      failLine(w,
               "Ninja Build System: Missing (required for vLLM/FlashInfer runtime JIT CUDA "
               "compilation)");
      d.verdict = false;
    }
  }
}

void checkPython(const core::Context& ctx, std::ostream& w, Diagnosis& d) {
  heading(w, "🐍", "Python Environment");
  if (d.ollama) {
    pass(w, "Python: Not required by Ollama (models use ollama pull)");
    return;
  }
  if (d.llama && !d.req.downloadsExpected) {
    pass(w, "Python: Not required when using a local llama.cpp model");
    return;
  }
  auto found = resolveWorkingPython(d.req.host.OS);
  if (!found) {
    failLine(w, "Python: Not found on PATH");
    if (!d.haveEndpoint) d.verdict = false;
    return;
  }
  d.python = *found;
  pass(w, fmt::format("Python: Found ({})", d.python));
  checkPythonVersion(ctx, w, d);
  const auto home = core::homeDir();
  const std::string managed = home.empty() ? "" : bench::managedVenvDir(home, d.engine, d.req.host);
  checkVirtualEnv(ctx, w, d, managed);
  if (d.pythonEngine) checkPythonBuildTools(w, d, managed);
}

// Video inputs need TorchCodec; without it only such models suffer.
void checkTorchCodec(const core::Context& ctx, std::ostream& w, Diagnosis& d,
                     const std::string& exe) {
  auto codec = bench::CheckTorchCodecRuntime(ctx, enginePythonPath(exe));
  if (!codec.installed) {
    optionalMissing(w, "TorchCodec: not installed (optional unless the model accepts video)");
  } else if (codec.status) {
    pass(w, "TorchCodec/FFmpeg: available for multimodal video inputs");
  } else {
    warn(w, fmt::format("TorchCodec/FFmpeg: unavailable ({}); video inputs may fail",
                        bench::SummarizeRuntimeOutput(codec.output)));
    d.warnings = true;
  }
}

// Only the selected engine, and only when no endpoint stands in for it.
void checkEngine(const core::Context& ctx, std::ostream& w, Diagnosis& d) {
  if (d.haveEndpoint) return;
  const auto& engine = d.engine;
  heading(w, "🤖", fmt::format("Inference Engine ({})", d.llama ? "llama.cpp" : engine));
  // A known engine is looked up by its executable ("sg-lang" by sglang); an
  // unknown name by itself.
  const std::string exeName = d.kind ? std::string(domain::engineExecutable(*d.kind)) : engine;
  auto path = lookUpEngineExecutable(exeName);
  if (!path) {
    d.engineFound = false;
    failLine(w, fmt::format("{}: Not found{}", engine, " [selected, required]"));
    d.verdict = false;
    return;
  }
  if (auto probed = probeEngine(ctx, w, exeName, *path, d.req.host); !probed) {
    failLine(w, fmt::format("{}: Found ({}) but execution failed: {}{}", engine, *path,
                            probed.error().message(), " [selected]"));
    d.verdict = false;
    return;
  }
  auto version = detectEngineVersionLocally(ctx, exeName, d.req.host);
  if (!version.empty()) {
    pass(w, fmt::format("{}: Found version {} ({}){}", engine, version, *path, " [selected]"));
  } else {
    pass(w, fmt::format("{}: Found ({}){}", engine, *path, " [selected]"));
  }
  if (d.kind && domain::isPythonEngine(*d.kind)) checkTorchCodec(ctx, w, d, *path);
}

void checkDownloadTools(std::ostream& w, Diagnosis& d) {
  if (!d.req.downloadsExpected) return;
  heading(w, "📥", "Model Download Tools");
  if (d.ollama) {
    pass(w, "Model downloads: Handled by ollama pull");
    return;
  }
  const auto& source = d.req.modelSource;
  if (auto p = lookUpEngineExecutable(
          std::string(domain::modelSourceTool(domain::ModelSource::ModelScope)))) {
    d.modelscopeFound = true;
    pass(w, fmt::format("modelscope CLI: Found ({})", *p));
  } else if (d.source == domain::ModelSource::ModelScope) {
    failLine(w, "modelscope CLI: Not found (Required for ModelScope downloads)");
  } else {
    optionalMissing(w,
                    fmt::format("modelscope CLI: Not found (Optional since source is {})", source));
  }
  if (auto p = lookUpEngineExecutable(
          std::string(domain::modelSourceTool(domain::ModelSource::HuggingFace)))) {
    d.hfCLIFound = true;
    pass(w, fmt::format("huggingface-cli: Found ({})", *p));
  } else if (d.source == domain::ModelSource::HuggingFace) {
    failLine(w, "huggingface-cli: Not found (Required for Hugging Face downloads)");
  } else {
    optionalMissing(
        w, fmt::format("huggingface-cli: Not found (Optional since source is {})", source));
  }
}

void checkHubs(std::ostream& w, Diagnosis& d) {
  heading(w, "🌐", "Network Connectivity");
  const auto hubs = models::HubOptions::fromSettings(d.req.settings);
  d.hf = checkHostConnectivity(probeAddress(hubs.huggingFace));
  if (d.hf.reachable) {
    pass(w, fmt::format("HuggingFace Hub: Connected (Latency: {})", d.hf.latency));
  } else {
    failLine(w, "HuggingFace Hub: Connection failed");
  }
  d.ms = checkHostConnectivity(probeAddress(hubs.modelScope));
  if (d.ms.reachable) {
    pass(w, fmt::format("ModelScope Hub: Connected (Latency: {})", d.ms.latency));
  } else {
    failLine(w, "ModelScope Hub: Connection failed");
  }
}

// A source is operational when its download tool and its hub both work; a
// broken selected source is only a warning while the other one works.
void judgeModelSource(Diagnosis& d) {
  if (!d.req.downloadsExpected) return;
  const bool hf = d.source == domain::ModelSource::HuggingFace;
  const bool hfOperational = d.hfCLIFound && d.hf.reachable;
  const bool msOperational = d.modelscopeFound && d.ms.reachable;
  const bool operational = d.ollama || (hf && hfOperational) ||
                           (d.source == domain::ModelSource::ModelScope && msOperational);
  if (operational) return;
  if ((hf && msOperational) || (d.source == domain::ModelSource::ModelScope && hfOperational)) {
    d.warnings = true;
    d.otherSourceWorks = true;
  } else {
    d.verdict = false;
  }
}

// An address that names no host is skipped without a word.
void checkResultsService(std::ostream& w, Diagnosis& d) {
  if (d.req.resultsServiceURL.empty()) return;
  auto addr = probeAddress(d.req.resultsServiceURL);
  if (addr.empty()) return;
  auto r = checkHostConnectivity(addr);
  if (r.reachable) {
    pass(w, fmt::format("Korvanta Server: Connected (Latency: {})", r.latency));
  } else {
    failLine(w, fmt::format("Korvanta Server: Connection failed ({})", addr));
    d.verdict = false;
  }
}

// How to get the selected engine that the check did not find.
void writeEngineTips(std::ostream& w, const Diagnosis& d) {
  const std::string& os = d.req.host.OS;
  if (d.kind == domain::EngineKind::VLLM) {
    if (os == "darwin") {
      w << "   - On Apple Silicon, install vLLM-Metal inside the `.venv-vllm-metal` "
           "environment:\n"
           "     python3 -m venv ~/.venv-vllm-metal && source ~/.venv-vllm-metal/bin/activate "
           "&& pip install vllm\n";
    } else if (os == "windows") {
      w << "   - Note: vLLM is not natively supported on Windows. Setup WSL2 or Docker to run "
           "locally,\n"
           "     or configure an external endpoint: korvanta bench --endpoint "
           "http://host:port/v1\n";
    } else {
      w << "   - Install vLLM using pip: pip install vllm\n";
    }
  }
  if (d.kind == domain::EngineKind::SGLang) {
    if (os == "darwin") {
      w << "   - On Apple Silicon, install SGLang inside the `.venv-vllm-metal` "
           "environment:\n"
           "     python3 -m venv ~/.venv-vllm-metal && source ~/.venv-vllm-metal/bin/activate "
           "&& pip install \"sglang[all]\"\n";
    } else if (os == "windows") {
      w << "   - Note: SGLang is not natively supported on Windows. Setup WSL2 or Docker to "
           "run locally,\n"
           "     or configure an external endpoint: korvanta bench --endpoint "
           "http://host:port/v1\n";
    } else {
      w << "   - Install SGLang using pip: pip install \"sglang[all]\"\n";
    }
  }
  if (d.llama) {
    if (os == "darwin") {
      w << "   - Install llama.cpp server via brew: brew install llama.cpp\n";
    } else if (os == "windows") {
      w << "   - Install llama.cpp server via winget: winget install " << kLlamaCppWingetID << "\n";
    } else {
      w << "   - Build or download llama-server from " << kLlamaCppReleases << "\n";
    }
  }
  if (d.ollama) w << "   - Download and install Ollama from " << kOllamaSite << "\n";
}

// Install hints for what the check found missing; only the download tool when
// an endpoint stands in for the local engine.
void writeFailureTips(std::ostream& w, const Diagnosis& d) {
  if (!d.haveEndpoint) {
    if (d.python.empty() && d.pythonEngine) {
      w << "   - Install Python 3 (" << kPythonDownloads << ")\n";
    }
    if (!d.engineFound) writeEngineTips(w, d);
  }
  if (d.req.downloadsExpected && d.source == domain::ModelSource::ModelScope &&
      !d.modelscopeFound) {
    w << "   - Install modelscope CLI: pip install modelscope\n";
  }
}

void writeSummary(std::ostream& w, const Diagnosis& d) {
  w << "\n" << kRule << "\n";
  if (d.verdict && !d.warnings) {
    w << kBoldGreen << "👉 Status: Ready to Benchmark!" << kReset << "\n";
    if (d.source == domain::ModelSource::ModelScope) {
      w << "   Configured to use ModelScope. Local dependencies and hubs are fully operational.\n";
    } else {
      w << "   Configured to use HuggingFace. Local dependencies and hubs are fully operational.\n";
    }
  } else if (d.verdict) {
    w << kBoldYellow << "⚠️ Status: Ready with Warnings!" << kReset << "\n";
    if (d.req.downloadsExpected && d.otherSourceWorks) {
      const std::string other(domain::modelSourceName(d.source == domain::ModelSource::ModelScope
                                                          ? domain::ModelSource::HuggingFace
                                                          : domain::ModelSource::ModelScope));
      w << fmt::format(
          "   Local dependencies are functional, but the selected model source {} is not "
          "operational.\n",
          core::quote(d.req.modelSource));
      w << fmt::format("   However, the other model source {} is fully operational.\n",
                       core::quote(other));
      w << "   You can run the benchmark by specifying the working model source:\n";
      w << fmt::format("     korvanta bench --model-source={}\n", other);
    } else {
      w << "   Local dependencies are functional with warning conditions.\n";
    }
  } else {
    w << kBoldRed << "🚨 Status: Environment check failed!" << kReset << "\n";
    w << "   Please review the failures above and resolve them before running a benchmark.\n";
    w << "   Tips to prepare your environment:\n";
    writeFailureTips(w, d);
  }
}

// Whatever the verdict: a Hugging Face hub out of reach next to a reachable
// ModelScope hub usually means the other source is the one to use.
void writeHubTip(std::ostream& w, const Diagnosis& d) {
  if (d.hf.reachable || !d.ms.reachable || d.source != domain::ModelSource::HuggingFace) return;
  w << "\n   " << kBoldYellow
    << "💡 Tip: HuggingFace Hub connection failed, but ModelScope Hub is connected." << kReset
    << "\n";
  w << "      It seems you are in China Mainland. We recommend using ModelScope as the model "
       "source:\n";
  w << "      korvanta bench --model-source=modelscope\n";
}

}  // namespace

// Every section runs whatever the earlier ones found; each failure only turns
// the verdict.
bool diagnose(const core::Context& ctx, std::ostream& w, const DiagnoseRequest& request) {
  Diagnosis d(request);
  writeTitle(w);
  checkHardware(w, d);
  checkPython(ctx, w, d);
  checkEngine(ctx, w, d);
  checkDownloadTools(w, d);
  checkHubs(w, d);
  judgeModelSource(d);
  checkResultsService(w, d);
  // A cancelled check was cut short: its probes failed for that reason, not
  // for the environment's, so there is no verdict to give.
  if (ctx.cancelled()) return false;
  writeSummary(w, d);
  writeHubTip(w, d);
  w << "\n";
  return d.verdict;
}

}  // namespace korvanta::cli
