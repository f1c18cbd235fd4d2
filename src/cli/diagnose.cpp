/*
 * Writes an environment report to a stream, section by section, and returns whether a benchmark
 * may start. The order of sections matters: the Python step may create the managed environment in
 * which Ninja is then looked for, and the download tools and hub probes are judged together only
 * after both have run. Two flags carry the outcome to the summary: verdict starts true and is only
 * cleared, warnings starts false and is only set. A red line alone decides nothing, since some
 * failures are weighed later or do not matter with a running endpoint. The check can also change
 * the machine, by creating an environment or repairing engine packages.
 */
#include "cli/diagnose.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "bench/engine_checks.h"
#include "bench/engine_fixes.h"
#include "core/env.h"
#include "core/process.h"
#include "core/strings.h"
#include "hardware/visible.h"
#include "models/model.h"

namespace korvanta::cli {

namespace fs = std::filesystem;

namespace {

// ANSI escape sequences. Text that starts with one must end with kReset, or the colour runs on
// into whatever is printed next.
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
// Printing a marker does not touch the outcome. Where a finding should count, the caller must also
// clear verdict or set warnings.
void pass(std::ostream& w, std::string_view text) { line(w, kGreen, "[✓]", text); }
void failLine(std::ostream& w, std::string_view text) { line(w, kRed, "[✗]", text); }
void warn(std::ostream& w, std::string_view text) { line(w, kYellow, "[!]", text); }
void optionalMissing(std::ostream& w, std::string_view text) { line(w, kYellow, "[-]", text); }

void heading(std::ostream& w, std::string_view emoji, std::string_view title) {
  w << "\n" << kBold << emoji << " " << title << ":" << kReset << "\n";
}

// The error_code overloads make a path that cannot be examined count as absent instead of
// throwing. Links are followed, and whatever exists without being a directory passes.
bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Compares exact lower-case text, so the source must be lowered first, as diagnose does on entry.
bool isHuggingFaceSource(std::string_view source) {
  return source == "huggingface" || source == "hf";
}

// Keeps the output next to the status, because a failed probe's text is searched for known error
// names and then quoted in the report.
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

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (core::contains(text, n)) return true;
  }
  return false;
}

// Runs the engine's execution probe with the repairs that make common broken
// environments start; the failure is "run error: output".
core::Status probeEngine(const core::Context& ctx, std::ostream& w, const std::string& engine,
                         const std::string& exe, const hardware::Host& host) {
  // pip is taken from the directory of the engine executable, so a repair changes the environment
  // the engine was found in: .venv-vllm/bin/vllm leads to .venv-vllm/bin/pip.
  const auto bin = fs::path(exe).parent_path();
  const auto pip = (bin / "pip").string();
  ProbeOutcome result;
  if (engine == "vllm") {
    auto vllmProbe = [&](bool cpu) {
      core::Command cmd = commandFor(exe, {"--help"});
      // Python writes its tracebacks to stderr. Without the combined output, the error names
      // searched for below would be missing from the text.
      cmd.combineOutput = true;
      cmd.envOverrides = preferVenvNCCLLibrary(exe);
      if (cpu) {
        auto env = vllmCPUEnvironment();
        // The CPU settings are added to the library path override, not put in its place, so a CPU
        // probe runs with both.
        cmd.envOverrides.insert(cmd.envOverrides.end(), env.begin(), env.end());
      }
      return probe(ctx, cmd);
    };
    const bool cpu = host.GPUCount == 0;
    result = vllmProbe(cpu);
    // First repair, for hosts without a usable GPU only. Its own result is dropped because the
    // repeated probe decides, and the output of that second run is what the compatibility test
    // below reads.
    if (!result.status && cpu) {
      (void)bench::FixVllmCpuMetadata(ctx, pip);
      result = vllmProbe(true);
    }
    // Both an error class and a package hint must appear. An ImportError that mentions
    // NamespaceTool starts the repair; one that only names a missing shared library does not, and
    // is reported as it is.
    if (!result.status && containsAny(result.output, {"ImportError", "ValueError"}) &&
        containsAny(result.output, {"NamespaceTool", "openai", "aimv2", "Transformers config"})) {
      w << "   [→] Detected broken OpenAI or Transformers package compatibility in vLLM venv. "
           "Attempting automatic repair...\n";
      // The probe is repeated only after a repair that reports success. Otherwise the earlier
      // failure stays in result and becomes the reported error.
      if (bench::FixVllmOpenAICompat(ctx, pip)) result = vllmProbe(cpu);
    }
  } else if (engine == "sglang") {
    // Looks for the interpreter beside the engine, python3 before python, so that the import test
    // runs with the packages of that same environment.
    auto python = bin / "python3";
    if (!isFile(python)) python = bin / "python";
    core::Command cmd;
    // Importing the server module exercises the dependencies a launch needs without starting a
    // server. With no interpreter beside the executable, the version subcommand is the only test
    // left.
    if (isFile(python)) {
      cmd = commandFor(python.string(), {"-c", "import sglang.launch_server"});
    } else {
      cmd = commandFor(exe, {"version"});
    }
    cmd.combineOutput = true;
    cmd.envOverrides = preferVenvNCCLLibrary(exe);
    result = probe(ctx, cmd);
    // Unlike the vLLM test, a single match is enough here: a ModuleNotFoundError for any package
    // starts the repair. The same command is then run again, with the same environment.
    if (!result.status &&
        containsAny(result.output, {"ModuleNotFoundError", "ImportError", "openai"})) {
      w << "   [→] Detected broken OpenAI package compatibility in SGLang venv. Attempting "
           "automatic repair...\n";
      if (bench::FixSGLangOpenAICompat(ctx, pip)) result = probe(ctx, cmd);
    }
  } else {
    // Engines without a probe, such as ollama and llama-server, succeed here, so for them being
    // found is enough to pass.
    return {};
  }
  if (result.status) return {};
  const auto& runErr = result.status.error();
  return core::fail(
      core::Error(fmt::format("{}: {}", runErr.message(), result.output)).withCause(runErr));
}

}  // namespace

// Lowers the text itself, so diagnose can pass its already lowered name and managedVenvDir
// whatever spelling it was given; LLAMA_CPP matches as well.
bool isLlamaCppEngine(std::string_view engineType) {
  auto e = core::toLower(engineType);
  return e == "llama.cpp" || e == "llama_cpp" || e == "llamacpp";
}

// Selects the engines that live in a Python environment. In diagnose this turns on the header and
// Ninja checks, the approval rule for CPU-only environments and the hint to install Python.
bool isPythonEngine(std::string_view engineType) {
  auto e = core::toLower(engineType);
  return e == "vllm" || e == "sglang" || e == "sg-lang";
}

// Prints advice only; the caller writes the failure line and clears the verdict. The vendor is
// matched as part of a longer text, and combinations without a branch of their own, such as AMD on
// Windows, get the general advice.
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

// Returns true for "Ready with Warnings" too, so a caller that needs the difference has to read
// the report. An empty endpoint means the engine runs on this machine, which turns on the engine
// section and makes a missing Python fatal. An empty resultsServiceURL leaves out the server
// check.
bool diagnose(const core::Context& ctx, std::ostream& w, std::string_view endpoint,
              bool downloadsExpected, std::string_view modelSource,
              std::string_view resultsServiceURL, const hardware::Host& host,
              std::string_view engineType, bool cpuOnlyAllowed) {
  const std::string engine = core::toLower(engineType);
  const std::string source = core::toLower(modelSource);
  const bool llama = isLlamaCppEngine(engine);
  const bool pythonEngine = isPythonEngine(engine);
  const bool ollama = engine == "ollama";
  const bool haveEndpoint = !endpoint.empty();
  bool verdict = true;
  // Set in two cases only: TorchCodec is installed but does not load, or the chosen model source
  // is down while the other one works. Other yellow lines, such as a missing CUDA toolkit or an
  // inactive environment, still end in "Ready to Benchmark".
  bool warnings = false;

  // 1. Title.
  w << "\n" << kBoldCyan << "🔍 Korvanta Environment Diagnostic Check" << kReset << "\n";
  w << kRule << "\n";

  // 2. Operating system and hardware.
  heading(w, "💻", "Operating System & Hardware");
  pass(w, fmt::format("OS: {}", host.OS));
  pass(w, fmt::format("CPU: {} ({} cores)", host.CPUModel, host.CPUCores));
  pass(w, fmt::format("Memory: {}", hardware::FormattedMemorySummary(host)));
  // Three cases follow. Usable GPUs are listed and checked further; a host with no GPU at all
  // passes as a CPU setup; a GPU that is physically there but has no working driver or runtime
  // fails the verdict.
  if (host.GPUCount > 0) {
    pass(w, fmt::format("GPUs: {} (Driver: {})", hardware::FormattedGPUSummary(host),
                        host.DriverVersion));
    // A value that cannot be evaluated fails the check, because the engines would see the same
    // setting. When all GPUs are visible, no line is printed.
    auto visible = hardware::VisibleGPUCount(host.GPUCount);
    if (!visible) {
      failLine(w, fmt::format("CUDA_VISIBLE_DEVICES: {}", visible.error().message()));
      verdict = false;
    } else if (*visible != host.GPUCount) {
      pass(w, fmt::format("CUDA_VISIBLE_DEVICES: {} of {} GPU(s) visible to inference engines",
                          *visible, host.GPUCount));
    }
    if (host.GPUs.size() > 1) {
      struct Group {
        std::string model;
        double vram;
        std::vector<int> indices;
      };
      // Cards are grouped by equal model and equal VRAM, in the order they are first seen. If
      // cards 0 and 2 match and card 1 differs, the groups hold {0, 2} and {1} and are printed as
      // "0,2" and "1".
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
      // A single group means identical cards, so the totals from the scan describe them all. With
      // several groups a per-card figure for the whole host would be wrong, so each group prints
      // its own.
      if (groups.size() == 1) {
        w << fmt::format(
            "       - Total VRAM: {:.2f} GB across {} identical GPUs ({:.2f} GB each)\n",
            host.TotalVRAMGB, host.GPUCount, host.VRAMGBPerGPU);
      } else {
        w << "       " << kBold << "Mixed GPU Configuration Breakdown:" << kReset << "\n";
        for (const auto& g : groups) {
          w << fmt::format("       - [GPU {}] {}x {} ({:.2f} GB VRAM per GPU)\n",
                           formatIndexRange(g.indices), g.indices.size(), g.model, g.vram);
        }
      }
    }
    if (auto cuda = detectCUDAHome(); !cuda.empty()) {
      pass(w, fmt::format("CUDA Toolkit (CUDA_HOME): Present ({})", cuda));
    } else {
      warn(w,
           "CUDA Compiler (nvcc) / Toolkit (CUDA_HOME): Not found on PATH (vLLM will "
           "auto-fallback to FLASHINFER_DISABLE=1)");
      w << "       " << kBoldCyan
        << "💡 Tip: You can auto-install CUDA Toolkit using: 'korvanta doctor --auto-fix-deps'"
        << kReset << "\n";
    }
  } else if (host.PhysicalGPUCount < 1) {
    pass(w, "GPU: None detected (Using CPU/Unified System Memory)");
  } else {
    failLine(w, fmt::format("Physical GPUs: {} {} GPU(s) detected, but the driver/runtime is "
                            "unusable",
                            host.PhysicalGPUCount, host.PhysicalGPUVendor));
    w << "       Runtime error: " << host.GPURuntimeError << "\n";
    printGPURuntimeGuidance(w, host);
    verdict = false;
  }

  // 3. Python environment.
  heading(w, "🐍", "Python Environment");
  // Stays empty when Python is not needed or not found. The summary reads it later to choose the
  // install hint.
  std::string python;
  // Ollama pulls its own models, and llama.cpp with a local model needs no download tools. Both
  // cases skip the interpreter search and, with it, the creation of an environment further down.
  if (ollama) {
    pass(w, "Python: Not required by Ollama (models use ollama pull)");
  } else if (llama && !downloadsExpected) {
    pass(w, "Python: Not required when using a local llama.cpp model");
  } else if (auto found = resolveWorkingPython(host.OS); !found) {
    failLine(w, "Python: Not found on PATH");
    // With an endpoint the engine runs elsewhere, so the line is still red but the verdict holds.
    if (!haveEndpoint) verdict = false;
  } else {
    python = *found;
    pass(w, fmt::format("Python: Found ({})", python));
    // The resolver has already run this interpreter once and accepted its version. This run
    // supplies the text for the report; if it fails, no version line is printed and the verdict is
    // left alone.
    auto version = core::run(ctx, commandFor(python, {"--version"}));
    if (version.ok()) {
      auto text = core::trim(version.out);
      auto [ok, reason] = checkPythonVersionMin(text);
      if (ok) {
        pass(w, fmt::format("Python Version: {}", text));
      } else {
        failLine(w, fmt::format("Python Version: {} ({})", text, reason));
        verdict = false;
      }
    }
    // Without a home directory both managed paths stay empty. That rules out the managed branch
    // and also the automatic creation, which would otherwise have no sensible target.
    const auto home = core::homeDir();
    const std::string managed = home.empty() ? "" : managedVenvDir(home, engine, host);
    const std::string managedPython = managed.empty() ? "" : venvPython(managed, host.OS);
    // An activated environment wins over the managed one, and only its directory name is shown. A
    // managed environment counts as active once its interpreter exists, with no activation needed,
    // because the executable lookup falls back to managed environments.
    if (auto venv = core::getEnv("VIRTUAL_ENV"); !venv.empty()) {
      pass(w, fmt::format("Virtual Environment: Active ({})", fs::path(venv).filename().string()));
    } else if (!managedPython.empty() && isFile(managedPython)) {
      pass(w, fmt::format("Virtual Environment: Active (Managed: {})", managed));
    } else if (managed.empty() || (pythonEngine && host.GPUCount < 1 && !cpuOnlyAllowed)) {
      // A server the user already runs needs no engine environment here, so
      // the missing CPU-only environment cannot block its benchmark.
      if (pythonEngine && host.GPUCount == 0 && !haveEndpoint) {
        failLine(w,
                 "CPU-only environment initialization blocked; rerun doctor with --allow-cpu-only "
                 "to approve it");
        verdict = false;
      } else {
        warn(w, "Virtual Environment: Not active");
      }
    } else {
      w << fmt::format(
          "   [→] Virtual environment not found. Automatically creating one at: {}...\n", managed);
      // Creation writes below the home directory and streams its output into the report. A failure
      // is only a yellow line here; if an engine is missing as a result, the engine section
      // reports that.
      auto created = runCommandWithPrefix(w, python, {"-m", "venv", managed});
      if (created) {
        pass(w, fmt::format("Virtual Environment: Created and Active (Managed: {})", managed));
      } else {
        warn(w, fmt::format("Virtual Environment: Failed to auto-create at {}: {}", managed,
                            created.error().message()));
      }
    }
    if (pythonEngine) {
      // Missing headers are passed over in silence and have no effect on the verdict.
      if (auto [found, header] = checkPythonDevHeaders(python); found) {
        pass(w, fmt::format("Python C/C++ Headers (Python.h): Present ({})", header));
      }
      // Ninja matters only where CUDA code is compiled at run time, so macOS and hosts without
      // usable GPUs skip it. This has to come after the environment step, since the managed
      // environment is the second place searched.
      if (host.GPUCount > 0 && (host.OS == "linux" || host.OS == "windows")) {
        if (auto [ninja, found] = detectNinjaPath(managed, host.OS); found) {
          pass(w, fmt::format("Ninja Build System: Present ({})", ninja));
        } else {
          failLine(w,
                   "Ninja Build System: Missing (required for vLLM/FlashInfer runtime JIT CUDA "
                   "compilation)");
          verdict = false;
        }
      }
    }
  }

  // 4. Inference engine.
  bool engineFound = true;
  // With an endpoint nothing local is looked up, and engineFound keeps its initial true.
  if (!haveEndpoint) {
    heading(w, "🤖", fmt::format("Inference Engine ({})", llama ? "llama.cpp" : engine));
    // "sg-lang" is only a spelling of the engine; its executable is sglang.
    const std::string exeName = llama ? "llama-server" : engine == "sg-lang" ? "sglang" : engine;
    auto path = lookUpEngineExecutable(exeName);
    if (!path) {
      // Cleared only when the executable is absent. An engine that is found but fails its probe
      // leaves it true, so the summary does not advise installing something that is already there.
      engineFound = false;
      failLine(w, fmt::format("{}: Not found{}", engine, " [selected, required]"));
      verdict = false;
    } else if (auto probed = probeEngine(ctx, w, exeName, *path, host); !probed) {
      failLine(w, fmt::format("{}: Found ({}) but execution failed: {}{}", engine, *path,
                              probed.error().message(), " [selected]"));
      verdict = false;
    } else {
      // Version detection returns an empty text on any failure. The engine has passed its probe by
      // then, so it still passes, just without a version.
      auto version = detectEngineVersionLocally(ctx, exeName, host);
      if (!version.empty()) {
        pass(w, fmt::format("{}: Found version {} ({}){}", engine, version, *path, " [selected]"));
      } else {
        pass(w, fmt::format("{}: Found ({}){}", engine, *path, " [selected]"));
      }
      if (exeName == "vllm" || exeName == "sglang") {
        // Only models that take video need TorchCodec. Its absence is therefore merely noted,
        // while an installed copy that does not load lowers the result to "Ready with Warnings"
        // and never to a failure.
        auto codec = bench::CheckTorchCodecRuntime(ctx, enginePythonPath(*path));
        if (!codec.installed) {
          optionalMissing(w, "TorchCodec: not installed (optional unless the model accepts video)");
        } else if (codec.status) {
          pass(w, "TorchCodec/FFmpeg: available for multimodal video inputs");
        } else {
          warn(w, fmt::format("TorchCodec/FFmpeg: unavailable ({}); video inputs may fail",
                              bench::SummarizeRuntimeOutput(codec.output)));
          warnings = true;
        }
      }
    }
  }

  // 5. Model download tools.
  bool modelscopeFound = false, hfCLIFound = false;
  if (downloadsExpected) {
    heading(w, "📥", "Model Download Tools");
    if (ollama) {
      pass(w, "Model downloads: Handled by ollama pull");
    } else {
      if (auto p = lookUpEngineExecutable("modelscope")) {
        modelscopeFound = true;
        pass(w, fmt::format("modelscope CLI: Found ({})", *p));
      } else if (source == "modelscope") {
        // This does not clear the verdict yet. Section 7 decides once the hubs are probed, because
        // the other source may be able to stand in.
        failLine(w, "modelscope CLI: Not found (Required for ModelScope downloads)");
      } else {
        optionalMissing(
            w, fmt::format("modelscope CLI: Not found (Optional since source is {})", modelSource));
      }
      if (auto p = lookUpEngineExecutable("huggingface-cli")) {
        hfCLIFound = true;
        pass(w, fmt::format("huggingface-cli: Found ({})", *p));
      } else if (isHuggingFaceSource(source)) {
        failLine(w, "huggingface-cli: Not found (Required for Hugging Face downloads)");
      } else {
        optionalMissing(w, fmt::format("huggingface-cli: Not found (Optional since source is {})",
                                       modelSource));
      }
    }
  }

  // 6. Network connectivity.
  heading(w, "🌐", "Network Connectivity");
  // The hub addresses come from the environment, so a mirror configured there is what gets probed.
  // Both hubs are tried even when no download is expected; a failure counts only through section 7
  // and the closing tip.
  const auto hubs = models::HubOptions::fromEnv();
  auto hf = checkHostConnectivity(probeAddress(hubs.huggingFace));
  if (hf.reachable) {
    pass(w, fmt::format("HuggingFace Hub: Connected (Latency: {})", hf.latency));
  } else {
    failLine(w, "HuggingFace Hub: Connection failed");
  }
  auto ms = checkHostConnectivity(probeAddress(hubs.modelScope));
  if (ms.reachable) {
    pass(w, fmt::format("ModelScope Hub: Connected (Latency: {})", ms.latency));
  } else {
    failLine(w, "ModelScope Hub: Connection failed");
  }

  // 7. Model-source verdict.
  bool otherSourceWorks = false;
  if (downloadsExpected) {
    // A source is usable only if its command line tool was found and its hub answered; either one
    // alone cannot fetch a model.
    const bool hfOperational = hfCLIFound && hf.reachable;
    const bool msOperational = modelscopeFound && ms.reachable;
    // Ollama counts as operational whatever the hubs say, since it does not use these tools.
    const bool operational = ollama || (isHuggingFaceSource(source) && hfOperational) ||
                             (source == "modelscope" && msOperational);
    if (!operational) {
      // With source "hf", a missing huggingface-cli and a working ModelScope tool and hub, this
      // sets both flags and keeps the verdict true. If neither source works, or the source name is
      // unknown, the verdict is cleared.
      if ((isHuggingFaceSource(source) && msOperational) ||
          (source == "modelscope" && hfOperational)) {
        warnings = true;
        otherSourceWorks = true;
      } else {
        verdict = false;
      }
    }
  }

  // 8. Results service.
  if (!resultsServiceURL.empty()) {
    // A URL without a scheme or host yields an empty address, and the check is skipped without a
    // line. Once there is an address, failing to reach it fails the verdict.
    if (auto addr = probeAddress(resultsServiceURL); !addr.empty()) {
      auto r = checkHostConnectivity(addr);
      if (r.reachable) {
        pass(w, fmt::format("Korvanta Server: Connected (Latency: {})", r.latency));
      } else {
        failLine(w, fmt::format("Korvanta Server: Connection failed ({})", addr));
        verdict = false;
      }
    }
  }

  // 9. Summary.
  w << "\n" << kRule << "\n";
  if (verdict && !warnings) {
    w << kBoldGreen << "👉 Status: Ready to Benchmark!" << kReset << "\n";
    if (source == "modelscope") {
      w << "   Configured to use ModelScope. Local dependencies and hubs are fully operational.\n";
    } else {
      w << "   Configured to use HuggingFace. Local dependencies and hubs are fully operational.\n";
    }
  } else if (verdict) {
    w << kBoldYellow << "⚠️ Status: Ready with Warnings!" << kReset << "\n";
    // The source advice comes before the general text because it asks the user to act. It also
    // wins when a TorchCodec warning was raised in the same run.
    if (downloadsExpected && otherSourceWorks) {
      // Names the source that does work. Both "huggingface" and "hf" lead to "modelscope" here.
      const char* other = source == "modelscope" ? "huggingface" : "modelscope";
      w << fmt::format(
          "   Local dependencies are functional, but the selected model source {} is not "
          "operational.\n",
          core::quote(modelSource));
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
    // The hints in this block concern a local engine, so they are left out when an endpoint is
    // given.
    if (!haveEndpoint) {
      // For a Python engine the search is never skipped, so an empty path here can only mean that
      // no suitable interpreter was found.
      if (python.empty() && pythonEngine) {
        w << "   - Install Python 3 (" << kPythonDownloads << ")\n";
      }
      const std::string& os = host.OS;
      if (engine == "vllm" && !engineFound) {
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
      // engine keeps the user's spelling, unlike exeName in the engine section, so both forms have
      // to be tested.
      if ((engine == "sglang" || engine == "sg-lang") && !engineFound) {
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
      if (llama && !engineFound) {
        if (os == "darwin") {
          w << "   - Install llama.cpp server via brew: brew install llama.cpp\n";
        } else if (os == "windows") {
          w << "   - Install llama.cpp server via winget: winget install " << kLlamaCppWingetID
            << "\n";
        } else {
          w << "   - Build or download llama-server from " << kLlamaCppReleases << "\n";
        }
      }
      if (ollama && !engineFound) {
        w << "   - Download and install Ollama from " << kOllamaSite << "\n";
      }
    }
    // Depends on downloads and not on the endpoint, so it stands outside the block above.
    if (downloadsExpected && source == "modelscope" && !modelscopeFound) {
      w << "   - Install modelscope CLI: pip install modelscope\n";
    }
  }
  // Uses the reachability results alone, so the tip can follow any of the three summaries. With a
  // local model, for instance, it may appear below "Ready to Benchmark".
  if (!hf.reachable && ms.reachable && isHuggingFaceSource(source)) {
    w << "\n   " << kBoldYellow
      << "💡 Tip: HuggingFace Hub connection failed, but ModelScope Hub is connected." << kReset
      << "\n";
    w << "      It seems you are in China Mainland. We recommend using ModelScope as the model "
         "source:\n";
    w << "      korvanta bench --model-source=modelscope\n";
  }
  w << "\n";
  return verdict;
}

}  // namespace korvanta::cli
