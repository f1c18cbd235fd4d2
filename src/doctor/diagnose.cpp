/*
 * Checks whether a machine can run a benchmark, sending each finding to a ReportSink as it is made
 * and returning a Verdict. diagnose builds one Diagnosis and passes it through the sections in a
 * fixed order, because later ones read what earlier ones stored: the interpreter path, the
 * download tools found and the reachability of the hubs. Sections only ever clear verdict.ready,
 * so a single blocking finding decides it, while other failures are merely reported. The run is
 * not read-only: it can create a virtual environment and start package repairs for the engines.
 */
#include "doctor/diagnose.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "bench/engine/engine_checks.h"
#include "bench/engine/engine_fixes.h"
#include "bench/engine/managed_venv.h"
#include "core/env.h"
#include "core/files.h"
#include "core/process.h"
#include "core/run_streamed.h"
#include "core/strings.h"
#include "doctor/install_sources.h"
#include "doctor/inventory.h"
#include "doctor/python_env.h"
#include "domain/engine.h"
#include "hardware/visible.h"
#include "models/model.h"

namespace korvanta::doctor {

namespace fs = std::filesystem;

namespace {

// One run of the check: the request with its words classified once, where the
// report goes, and the findings the later sections and the verdict depend on.
struct Diagnosis {
  // Members are initialised in declaration order, so kind must stay declared before llama,
  // pythonEngine and ollama, which are derived from it. An unrecognised engine name leaves kind
  // empty and all three false.
  Diagnosis(const DiagnoseRequest& r, const ReportSink& s)
      : req(r),
        sink(s),
        engine(core::toLower(r.engineType)),
        kind(domain::parseEngineKind(r.engineType)),
        source(domain::parseModelSourceFold(r.modelSource)),
        llama(kind == domain::EngineKind::LlamaCpp),
        pythonEngine(kind && domain::isPythonEngine(*kind)),
        ollama(kind == domain::EngineKind::Ollama),
        haveEndpoint(!r.endpoint.empty()) {
    verdict.source = source;
  }

  // Held by reference: the request and the sink must outlive the Diagnosis.
  const DiagnoseRequest& req;
  const ReportSink& sink;
  const std::string engine;  // as typed, lower-cased: how the report names it
  const std::optional<domain::EngineKind> kind;
  const std::optional<domain::ModelSource> source;
  const bool llama;
  const bool pythonEngine;
  const bool ollama;
  const bool haveEndpoint;

  Verdict verdict;
  std::string python;  // the working interpreter; empty when none was needed or found
  // Cleared only when the executable lookup fails, so an engine that is found but will not run
  // gets no install tips.
  bool engineFound = true;
  // Both tool flags are set by checkDownloadTools and stay false when that section returns early.
  bool modelscopeFound = false;
  bool hfCLIFound = false;
  // Filled by checkNetwork; judgeModelSource, checkResultsService and the final ModelScope
  // suggestion read these.
  Reachability hf;
  Reachability ms;
  Reachability results;

  // Each callback of the sink may be left unset, in which case that kind of output is dropped; the
  // verdict does not depend on it.
  void heading(std::string emoji, std::string title) const {
    if (sink.heading) sink.heading({std::move(emoji), std::move(title)});
  }
  void report(Mark mark, std::string text) const {
    if (sink.finding) sink.finding({mark, std::move(text)});
  }
  void note(std::string text, Note::Style style = Note::Style::Plain) const {
    if (sink.note) sink.note({style, std::move(text)});
  }
  void pass(std::string text) const { report(Mark::Pass, std::move(text)); }
  // Reports only: a finding that blocks the benchmark must also clear verdict.ready at the place
  // where it is made.
  void fail(std::string text) const { report(Mark::Fail, std::move(text)); }
  void warn(std::string text) const { report(Mark::Warning, std::move(text)); }
  void optionalMissing(std::string text) const { report(Mark::Optional, std::move(text)); }
  void action(std::string text) const { report(Mark::Action, std::move(text)); }
};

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

// Starts the executable with --help and, on failure, tries up to two repairs. The result of the
// latest run is returned, so a failure that matches no known pattern goes back as it is.
ProbeOutcome probeVLLM(const core::Context& ctx, const Diagnosis& d, const std::string& exe,
                       const std::string& pip) {
  auto vllmProbe = [&](bool cpu) {
    core::Command cmd = commandFor(exe, {"--help"});
    cmd.combineOutput = true;
    cmd.envOverrides = preferVenvNCCLLibrary(exe);
    if (cpu) {
      auto env = vllmCPUEnvironment();
      // The CPU settings are added to the NCCL overrides set above and do not replace them.
      cmd.envOverrides.insert(cmd.envOverrides.end(), env.begin(), env.end());
    }
    return probe(ctx, cmd);
  };
  const bool cpu = d.req.host.GPUCount == 0;
  ProbeOutcome result = vllmProbe(cpu);
  // The outcome of this first repair is ignored, because the run after it shows whether it helped.
  if (!result.status && cpu) {
    (void)bench::FixVllmCpuMetadata(ctx, pip);
    result = vllmProbe(true);
  }
  // Both an error type and a package hint must appear, so an unrelated ImportError does not set
  // off a repair.
  if (!result.status && core::containsAny(result.output, {"ImportError", "ValueError"}) &&
      core::containsAny(result.output,
                        {"NamespaceTool", "openai", "aimv2", "Transformers config"})) {
    d.action(
        "Detected broken OpenAI or Transformers package compatibility in vLLM venv. Attempting "
        "automatic repair...");
    // Runs again only if the repair reports success; otherwise the earlier failure is kept. The
    // same cpu choice applies, so the environment does not change between the runs.
    if (bench::FixVllmOpenAICompat(ctx, pip)) result = vllmProbe(cpu);
  }
  return result;
}

// Importing sglang.launch_server with the interpreter next to the executable shows whether the
// server's own imports work. With neither python3 nor python there, the probe falls back to the
// executable's version command.
ProbeOutcome probeSGLang(const core::Context& ctx, const Diagnosis& d, const std::string& exe,
                         const std::string& pip) {
  const auto bin = fs::path(exe).parent_path();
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
  ProbeOutcome result = probe(ctx, cmd);
  // One hint in the output is enough here, unlike the vLLM probe, which asks for two.
  if (!result.status &&
      core::containsAny(result.output, {"ModuleNotFoundError", "ImportError", "openai"})) {
    d.action(
        "Detected broken OpenAI package compatibility in SGLang venv. Attempting automatic "
        "repair...");
    // cmd is reused unchanged, so the second run tests exactly what failed before.
    if (bench::FixSGLangOpenAICompat(ctx, pip)) result = probe(ctx, cmd);
  }
  return result;
}

// Runs the engine's execution probe with the repairs that make common broken
// environments start; the failure is "run error: output".
core::Status probeEngine(const core::Context& ctx, const Diagnosis& d, const std::string& engine,
                         const std::string& exe) {
  // The repairs have to change the environment the engine runs from, so pip is taken from the
  // executable's directory and not from PATH.
  const auto pip = (fs::path(exe).parent_path() / "pip").string();
  ProbeOutcome result;
  if (engine == "vllm") {
    result = probeVLLM(ctx, d, exe, pip);
  } else if (engine == "sglang") {
    result = probeSGLang(ctx, d, exe, pip);
  } else {
    // Other engines are not executed here and count as working once they are found.
    return {};
  }
  if (result.status) return {};
  const auto& runErr = result.status.error();
  return core::fail(
      core::Error(fmt::format("{}: {}", runErr.message(), result.output)).withCause(runErr));
}

// Several GPUs: one total when they are all alike, else one line per kind.
void describeGPUGroups(const Diagnosis& d) {
  const auto& host = d.req.host;
  struct Group {
    std::string model;
    double vram;
    std::vector<int> indices;
  };
  // Groups keep the order in which the GPUs are listed. Model and memory must match exactly, so
  // cards of one model with 24 and 48 GB form two groups.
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
    d.note(fmt::format("- Total VRAM: {:.2f} GB across {} identical GPUs ({:.2f} GB each)",
                       host.TotalVRAMGB, host.GPUCount, host.VRAMGBPerGPU));
    return;
  }
  d.note("Mixed GPU Configuration Breakdown:", Note::Style::Bold);
  for (const auto& g : groups) {
    d.note(fmt::format("- [GPU {}] {}x {} ({:.2f} GB VRAM per GPU)", formatIndexRange(g.indices),
                       g.indices.size(), g.model, g.vram));
  }
}

// Informational only: without a toolkit vLLM falls back by itself.
void checkCUDAToolkit(const Diagnosis& d) {
  if (auto cuda = detectCUDAHome(); !cuda.empty()) {
    d.pass(fmt::format("CUDA Toolkit (CUDA_HOME): Present ({})", cuda));
    return;
  }
  d.warn(
      "CUDA Compiler (nvcc) / Toolkit (CUDA_HOME): Not found on PATH (vLLM will auto-fallback to "
      "FLASHINFER_DISABLE=1)");
  d.note("💡 Tip: You can auto-install CUDA Toolkit using: 'korvanta doctor --auto-fix-deps'",
         Note::Style::Tip);
}

void checkGPUs(Diagnosis& d, const HostSummary& summary) {
  const auto& host = d.req.host;
  d.pass("GPUs: " + summary.gpu);
  // A setting that cannot be resolved blocks the run, a smaller visible count is only reported,
  // and a count equal to the host's adds no line.
  auto visible = hardware::VisibleGPUCount(host.GPUCount, d.req.settings.cudaVisibleDevices);
  if (!visible) {
    d.fail(fmt::format("CUDA_VISIBLE_DEVICES: {}", visible.error().message()));
    d.verdict.ready = false;
  } else if (*visible != host.GPUCount) {
    d.pass(fmt::format("CUDA_VISIBLE_DEVICES: {} of {} GPU(s) visible to inference engines",
                       *visible, host.GPUCount));
  }
  if (host.GPUs.size() > 1) describeGPUGroups(d);
  checkCUDAToolkit(d);
}

void checkHardware(Diagnosis& d) {
  const auto& host = d.req.host;
  const HostSummary summary = summarizeHost(host);
  d.heading("💻", "Operating System & Hardware");
  d.pass("OS: " + summary.os);
  d.pass("CPU: " + summary.cpu);
  d.pass("Memory: " + summary.memory);
  // Three cases: usable GPUs; none at all, which is fine; and GPUs that are present while GPUCount
  // is 0, which blocks the run. GPUCount 0 with PhysicalGPUCount 2 ends in the last one.
  if (host.GPUCount > 0) {
    checkGPUs(d, summary);
  } else if (host.PhysicalGPUCount < 1) {
    d.pass("GPU: None detected (Using CPU/Unified System Memory)");
  } else {
    d.fail(fmt::format("Physical GPUs: {} {} GPU(s) detected, but the driver/runtime is unusable",
                       host.PhysicalGPUCount, host.PhysicalGPUVendor));
    d.note("Runtime error: " + host.GPURuntimeError);
    d.note(gpuRuntimeGuidance(host));
    d.verdict.ready = false;
  }
}

// The user's own active environment, else the managed one, created when
// missing and allowed.
void checkVirtualEnv(const core::Context& ctx, Diagnosis& d, const std::string& managed) {
  const auto& host = d.req.host;
  const std::string managedPython = managed.empty() ? "" : venvPython(managed, host.OS);
  // The cases are tried in order, so an active environment wins even when the managed one exists.
  if (auto venv = core::getEnv("VIRTUAL_ENV"); !venv.empty()) {
    d.pass(fmt::format("Virtual Environment: Active ({})", fs::path(venv).filename().string()));
  } else if (!managedPython.empty() && core::isFile(managedPython)) {
    d.pass(fmt::format("Virtual Environment: Active (Managed: {})", managed));
  } else if (managed.empty() || (d.pythonEngine && host.GPUCount < 1 && !d.req.cpuOnlyAllowed)) {
    // A server the user already runs needs no engine environment here, so
    // the missing CPU-only environment cannot block its benchmark.
    if (d.pythonEngine && host.GPUCount == 0 && !d.haveEndpoint) {
      // For example, vLLM on a host without a GPU, with neither cpuOnlyAllowed nor an endpoint,
      // ends here and is not ready; with an endpoint the same host only gets the warning below.
      d.fail(
          "CPU-only environment initialization blocked; rerun doctor with --allow-cpu-only to "
          "approve it");
      d.verdict.ready = false;
    } else {
      d.warn("Virtual Environment: Not active");
    }
  } else {
    d.action(fmt::format("Virtual environment not found. Automatically creating one at: {}...",
                         managed));
    // Runs the interpreter that checkPython stored, so d.python must be set before this function
    // is called.
    auto created =
        core::runStreamed(ctx, commandFor(d.python, {"-m", "venv", managed}), d.sink.childOutput)
            .status;
    if (created) {
      d.pass(fmt::format("Virtual Environment: Created and Active (Managed: {})", managed));
    } else {
      // A failed creation is only a warning and leaves ready alone; checkEngine later decides
      // whether the engine itself can be used.
      d.warn(fmt::format("Virtual Environment: Failed to auto-create at {}: {}", managed,
                         created.error().message()));
    }
  }
}

// What vLLM and SGLang compile against at run time.
void checkPythonBuildTools(Diagnosis& d, const std::string& managed) {
  const auto& host = d.req.host;
  // Missing headers add no line and leave the verdict alone, whereas a missing Ninja below blocks
  // the run.
  if (auto [found, header] = checkPythonDevHeaders(d.python); found) {
    d.pass(fmt::format("Python C/C++ Headers (Python.h): Present ({})", header));
  }
  // Ninja matters only where CUDA code is compiled, so hosts without a usable GPU and other
  // systems skip it. Note that detectNinjaPath returns the path first and the flag second, the
  // reverse of checkPythonDevHeaders.
  if (host.GPUCount > 0 && (host.OS == "linux" || host.OS == "windows")) {
    if (auto [ninja, found] = detectNinjaPath(managed, host.OS); found) {
      d.pass(fmt::format("Ninja Build System: Present ({})", ninja));
    } else {
      d.fail(
          "Ninja Build System: Missing (required for vLLM/FlashInfer runtime JIT CUDA "
          "compilation)");
      d.verdict.ready = false;
    }
  }
}

void checkPython(const core::Context& ctx, Diagnosis& d) {
  d.heading("🐍", "Python Environment");
  if (d.ollama) {
    d.pass("Python: Not required by Ollama (models use ollama pull)");
    return;
  }
  // A local llama.cpp model needs no interpreter; with downloads expected the check goes on, since
  // the download tools may need one.
  if (d.llama && !d.req.downloadsExpected) {
    d.pass("Python: Not required when using a local llama.cpp model");
    return;
  }
  const PythonFinding found = findPython(ctx, d.req.probes, d.req.host.OS);
  if (found.path.empty()) {
    d.fail("Python: Not found on PATH");
    // With an endpoint in place the missing interpreter is reported but does not block the run.
    if (!d.haveEndpoint) d.verdict.ready = false;
    return;
  }
  // Must be stored before the calls below, which use it to create the environment and look for
  // headers. addFailureTips later reads an empty value as "no interpreter".
  d.python = found.path;
  d.pass(fmt::format("Python: Found ({})", d.python));
  // No version line at all when the interpreter cannot even report one.
  if (found.version && found.versionOK) {
    d.pass(fmt::format("Python Version: {}", *found.version));
  } else if (found.version) {
    d.fail(fmt::format("Python Version: {} ({})", *found.version, found.reason));
    d.verdict.ready = false;
  }
  const auto home = core::homeDir();
  // Without a home directory managed stays empty, and checkVirtualEnv then creates nothing.
  const std::string managed = home.empty() ? "" : bench::managedVenvDir(home, d.engine, d.req.host);
  checkVirtualEnv(ctx, d, managed);
  if (d.pythonEngine) checkPythonBuildTools(d, managed);
}

// Video inputs need TorchCodec; without it only such models suffer.
void checkTorchCodec(const core::Context& ctx, Diagnosis& d, const std::string& exe) {
  // Asks the interpreter derived from the engine's path, not d.python, since the two may belong to
  // different environments.
  auto codec = bench::CheckTorchCodecRuntime(ctx, enginePythonPath(exe));
  if (!codec.installed) {
    // An absent TorchCodec leaves the verdict untouched; only an installed one that fails sets
    // warnings.
    d.optionalMissing("TorchCodec: not installed (optional unless the model accepts video)");
  } else if (codec.status) {
    d.pass("TorchCodec/FFmpeg: available for multimodal video inputs");
  } else {
    d.warn(fmt::format("TorchCodec/FFmpeg: unavailable ({}); video inputs may fail",
                       bench::SummarizeRuntimeOutput(codec.output)));
    d.verdict.warnings = true;
  }
}

// Only the selected engine, and only when no endpoint stands in for it.
void checkEngine(const core::Context& ctx, Diagnosis& d) {
  if (d.haveEndpoint) return;
  const auto& engine = d.engine;
  d.heading("🤖", fmt::format("Inference Engine ({})", d.llama ? "llama.cpp" : engine));
  // A known engine is looked up by its executable ("sg-lang" by sglang); an
  // unknown name by itself.
  const std::string exeName = d.kind ? std::string(domain::engineExecutable(*d.kind)) : engine;
  const auto& probes = d.req.probes;
  // An unset lookup is turned into an error, so it takes the same path as an executable that was
  // not found.
  auto path = probes.lookPath
                  ? probes.lookPath(exeName)
                  : core::Result<std::string>(core::fail(core::Error("not configured")));
  if (!path) {
    d.engineFound = false;
    d.fail(fmt::format("{}: Not found{}", engine, " [selected, required]"));
    d.verdict.ready = false;
    return;
  }
  // Being found is not enough, the engine must also start. exeName is passed because probeEngine
  // compares it with "vllm" and "sglang"; the typed "sg-lang" would skip the probe.
  if (auto probed = probeEngine(ctx, d, exeName, *path); !probed) {
    d.fail(fmt::format("{}: Found ({}) but execution failed: {}{}", engine, *path,
                       probed.error().message(), " [selected]"));
    d.verdict.ready = false;
    return;
  }
  // An unset or empty version is no failure; the line is then printed without it.
  auto version = probes.engineVersion ? probes.engineVersion(ctx, exeName, *path, d.req.host) : "";
  if (!version.empty()) {
    d.pass(fmt::format("{}: Found version {} ({}){}", engine, version, *path, " [selected]"));
  } else {
    d.pass(fmt::format("{}: Found ({}){}", engine, *path, " [selected]"));
  }
  if (d.kind && domain::isPythonEngine(*d.kind)) checkTorchCodec(ctx, d, *path);
}

void checkDownloadTools(Diagnosis& d) {
  if (!d.req.downloadsExpected) return;
  d.heading("📥", "Model Download Tools");
  if (d.ollama) {
    d.pass("Model downloads: Handled by ollama pull");
    return;
  }
  const auto& source = d.req.modelSource;
  for (const auto& tool : findDownloadTools(d.req.probes)) {
    const bool modelscope = tool.source == domain::ModelSource::ModelScope;
    // The report calls ModelScope's tool "modelscope CLI".
    const std::string label = modelscope ? "modelscope CLI" : tool.name;
    if (!tool.path.empty()) {
      (modelscope ? d.modelscopeFound : d.hfCLIFound) = true;
      d.pass(fmt::format("{}: Found ({})", label, tool.path));
    } else if (d.source == tool.source) {
      // Reported here without clearing ready, because judgeModelSource still has to see whether
      // the other source can stand in. When the source was not recognised, d.source is empty and
      // equals no tool's source, so missing tools are listed as optional.
      d.fail(fmt::format("{}: Not found (Required for {} downloads)", label,
                         modelscope ? "ModelScope" : "Hugging Face"));
    } else {
      d.optionalMissing(fmt::format("{}: Not found (Optional since source is {})", label, source));
    }
  }
}

// The hubs and the results service are probed at once; the results service is
// reported last, after the model source is judged.
void checkNetwork(const core::Context& ctx, Diagnosis& d) {
  d.heading("🌐", "Network Connectivity");
  const auto hubs = models::HubOptions::fromSettings(d.req.settings);
  const auto reached =
      reachAll(ctx, d.req.probes, {hubs.huggingFace, hubs.modelScope, d.req.resultsServiceURL});
  // The results are read in the order of the addresses passed above, so that list and these
  // indexes must change together.
  d.hf = reached[0];
  d.ms = reached[1];
  d.results = reached[2];
  if (d.hf.reachable) {
    d.pass(fmt::format("HuggingFace Hub: Connected (Latency: {}ms)", d.hf.latency.count()));
  } else {
    // An unreachable hub does not clear ready here; it counts only in judgeModelSource, and there
    // only when downloads are expected.
    d.fail("HuggingFace Hub: Connection failed");
  }
  if (d.ms.reachable) {
    d.pass(fmt::format("ModelScope Hub: Connected (Latency: {}ms)", d.ms.latency.count()));
  } else {
    d.fail("ModelScope Hub: Connection failed");
  }
}

// A source is operational when its download tool and its hub both work; a
// broken selected source is only a warning while the other one works.
void judgeModelSource(Diagnosis& d) {
  if (!d.req.downloadsExpected) return;
  const bool hf = d.source == domain::ModelSource::HuggingFace;
  const bool ms = d.source == domain::ModelSource::ModelScope;
  const bool hfOperational = d.hfCLIFound && d.hf.reachable;
  const bool msOperational = d.modelscopeFound && d.ms.reachable;
  // Ollama pulls its models itself, so neither the hubs nor the download tools can block it.
  const bool operational = d.ollama || (hf && hfOperational) || (ms && msOperational);
  if (operational) return;
  // For example, with Hugging Face selected but its hub down, and ModelScope's tool and hub both
  // working, ready is left alone, warnings is set and workingSource names ModelScope. If neither
  // source works, or the selected one was not recognised, the run is blocked.
  if (hf && msOperational) {
    d.verdict.warnings = true;
    d.verdict.workingSource = domain::ModelSource::ModelScope;
  } else if (ms && hfOperational) {
    d.verdict.warnings = true;
    d.verdict.workingSource = domain::ModelSource::HuggingFace;
  } else {
    d.verdict.ready = false;
  }
}

// An address that names no host is skipped without a word.
void checkResultsService(Diagnosis& d) {
  if (d.req.resultsServiceURL.empty()) return;
  auto addr = probeAddress(d.req.resultsServiceURL);
  if (addr.empty()) return;
  if (d.results.reachable) {
    d.pass(fmt::format("Korvanta Server: Connected (Latency: {}ms)", d.results.latency.count()));
  } else {
    d.fail(fmt::format("Korvanta Server: Connection failed ({})", addr));
    d.verdict.ready = false;
  }
}

// How to get the selected engine that the check did not find.
void addEngineTips(Diagnosis& d) {
  const std::string& os = d.req.host.OS;
  auto& tips = d.verdict.tips;
  // vLLM and SGLang come from pip; on macOS into the Metal environment, and not
  // at all natively on Windows.
  auto pipTips = [&](std::string_view engine, std::string_view onMac, std::string_view package) {
    if (os == "darwin") {
      tips.push_back(fmt::format(
          "- On Apple Silicon, install {} inside the `.venv-vllm-metal` environment:", onMac));
      // Continues the sentence of the tip before it, so the two entries must stay next to each
      // other.
      tips.push_back(fmt::format(
          "  python3 -m venv ~/.venv-vllm-metal && source ~/.venv-vllm-metal/bin/activate && pip "
          "install {}",
          package));
    } else if (os == "windows") {
      tips.push_back(fmt::format(
          "- Note: {} is not natively supported on Windows. Setup WSL2 or Docker to run locally,",
          engine));
      tips.push_back(
          "  or configure an external endpoint: korvanta bench --endpoint http://host:port/v1");
    } else {
      tips.push_back(fmt::format("- Install {} using pip: pip install {}", engine, package));
    }
  };
  // An unrecognised engine matches none of the tests from here on and adds no tip.
  if (d.kind == domain::EngineKind::VLLM) pipTips("vLLM", "vLLM-Metal", "vllm");
  // The inner quotes are part of the printed command and keep a shell from reading the square
  // brackets as a pattern.
  if (d.kind == domain::EngineKind::SGLang) pipTips("SGLang", "SGLang", "\"sglang[all]\"");
  if (d.llama) {
    if (os == "darwin") {
      tips.push_back("- Install llama.cpp server via brew: brew install llama.cpp");
    } else if (os == "windows") {
      tips.push_back(fmt::format("- Install llama.cpp server via winget: winget install {}",
                                 kLlamaCppWingetID));
    } else {
      tips.push_back(fmt::format("- Build or download llama-server from {}", kLlamaCppReleases));
    }
  }
  if (d.ollama) tips.push_back(fmt::format("- Download and install Ollama from {}", kOllamaSite));
}

// Install hints for what the check found missing; only the download tool when
// an endpoint stands in for the local engine.
void addFailureTips(Diagnosis& d) {
  // Tips explain a blocked run; one that is ready with warnings gets none.
  if (d.verdict.ready) return;
  if (!d.haveEndpoint) {
    // d.python is also empty when no interpreter was needed, hence the extra test for a Python
    // engine.
    if (d.python.empty() && d.pythonEngine) {
      d.verdict.tips.push_back(fmt::format("- Install Python 3 ({})", kPythonDownloads));
    }
    if (!d.engineFound) addEngineTips(d);
  }
  if (d.req.downloadsExpected && d.source == domain::ModelSource::ModelScope &&
      !d.modelscopeFound) {
    d.verdict.tips.push_back("- Install modelscope CLI: pip install modelscope");
  }
}

}  // namespace

std::string gpuRuntimeGuidance(const hardware::Host& host) {
  // The vendor is matched by a case-sensitive substring. Pairs without advice of their own, such
  // as AMD on Windows, get the general text at the end.
  const auto& vendor = host.PhysicalGPUVendor;
  if (host.OS == "linux" && core::contains(vendor, "NVIDIA")) {
    return "Fix: install/repair the NVIDIA driver (Ubuntu: sudo ubuntu-drivers install), reboot, "
           "then verify nvidia-smi succeeds.";
  }
  if (host.OS == "linux" && core::contains(vendor, "AMD")) {
    return "Fix: install a ROCm release supported by this GPU and distribution, then verify "
           "rocm-smi succeeds.";
  }
  if (host.OS == "windows" && core::contains(vendor, "NVIDIA")) {
    return "Fix: install the current NVIDIA driver, reboot, and verify nvidia-smi; run "
           "vLLM/SGLang under WSL2 or Docker.";
  }
  return "Fix: install the GPU vendor driver/runtime and verify its management tool works before "
         "installing the engine.";
}

Verdict diagnose(const core::Context& ctx, const DiagnoseRequest& request, const ReportSink& sink) {
  Diagnosis d(request, sink);
  checkHardware(d);
  checkPython(ctx, d);
  checkEngine(ctx, d);
  // This and checkNetwork must both run before judgeModelSource, which combines the tools found
  // with the hubs reached.
  checkDownloadTools(d);
  checkNetwork(ctx, d);
  judgeModelSource(d);
  checkResultsService(d);
  d.verdict.cancelled = ctx.cancelled();
  // An interrupt can make probes fail by itself, so a cancelled run is marked not ready and
  // returns before install tips are drawn from those failures.
  if (d.verdict.cancelled) {
    d.verdict.ready = false;
    return d.verdict;
  }
  addFailureTips(d);
  // Rests on reachability and the selected source alone: it does not ask whether ModelScope's tool
  // is installed, and it can be set on a ready verdict too.
  d.verdict.suggestModelScope =
      !d.hf.reachable && d.ms.reachable && d.source == domain::ModelSource::HuggingFace;
  return d.verdict;
}

}  // namespace korvanta::doctor
