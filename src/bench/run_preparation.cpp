/*
 * Turns the caller's input into a prepared run: run mode, engine kind, server environment and an
 * input with its gaps filled. prepareRun makes a Preparation, whose run() walks a fixed table of
 * steps. The steps share one PreparedRun, and later ones read what earlier ones settled, so their
 * order is part of the logic. The first step that fails ends the preparation with its error.
 */
#include "bench/run_preparation.h"

#include <filesystem>

#include "appdirs/appdirs.h"
#include "bench/files/cache.h"
#include "bench/files/quantization.h"
#include "bench/input/environment.h"
#include "bench/input/log.h"
#include "bench/load/completion.h"
#include "core/env.h"
#include "core/strings.h"
#include "domain/model_source.h"
#include "domain/workload_profile.h"
#include "hardware/visible.h"

namespace korvanta::bench {

namespace fs = std::filesystem;

namespace {

using domain::EngineKind;

// Keeps references to the runner and the options, so both must outlive the object. One object
// serves one run, because run() moves the result out.
class Preparation {
 public:
  Preparation(const Runner& r, const RunOptions& o, Input in) : r_(r), o_(o) {
    p_.in = std::move(in);
  }
  // in_ is bound to this object's own p_; in a default copy it would still refer to the input of
  // the original.
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;

  core::Result<PreparedRun> run();

 private:
  // Each step returns a status so that run() can list them alike; most of
  // them cannot fail.
  using Step = core::Status (Preparation::*)();

  core::Status scanHostWhenUnknown();
  core::Status requireWorkloadRunner();
  core::Status defaultModelSource();
  core::Status settleWorkloadProfile();
  core::Status checkHubsReachable();
  core::Status decideRunMode();
  core::Status resolveQuantization();
  core::Status chooseEngine();
  core::Status moveGGUFFromSGLangToLlamaCpp();
  core::Status checkGPUSelection();
  core::Status resolveLlamaCppQuantization();
  core::Status checkAppleSiliconQuantization();
  core::Status refuseVisionModelOnLlamaCpp();
  core::Status settleModelStorage();
  core::Status applySourceDefaults();
  core::Status prepareCache();
  core::Status placeOllamaModels();

  // Dereferences LogWriter, so the input must carry a writer before any step logs.
  benchLogger log() const { return benchLogger(*in_.LogWriter, in_.LogMode == LogMode::Detail); }
  // A lookup supplied by the runner replaces the system search entirely; there is no second try.
  bool found(std::string_view name) const {
    const std::string exe(name);
    return (r_.LookPath ? r_.LookPath(exe) : core::systemLookPath(exe)).has_value();
  }
  bool hubReachable(const HubAddress& hub) const {
    return o_.dial(hub.host, hub.port, std::chrono::seconds(2));
  }

  const Runner& r_;
  const RunOptions& o_;
  PreparedRun p_;
  // Another name for p_.in, so what a step changes lands directly in the result. It must stay
  // declared after p_, since members are initialised in declaration order.
  Input& in_ = p_.in;
};

core::Result<PreparedRun> Preparation::run() {
  static constexpr Step kSteps[] = {
      &Preparation::scanHostWhenUnknown,
      &Preparation::requireWorkloadRunner,
      &Preparation::defaultModelSource,
      &Preparation::settleWorkloadProfile,
      &Preparation::checkHubsReachable,  // may switch the source to ModelScope
      &Preparation::decideRunMode,
      &Preparation::resolveQuantization,
      &Preparation::chooseEngine,  // reads the resolved quantization
      &Preparation::moveGGUFFromSGLangToLlamaCpp,
      &Preparation::checkGPUSelection,
      &Preparation::resolveLlamaCppQuantization,  // the engine is final from here on
      &Preparation::checkAppleSiliconQuantization,
      &Preparation::refuseVisionModelOnLlamaCpp,
      &Preparation::settleModelStorage,
      &Preparation::applySourceDefaults,  // reads the storage folder
      &Preparation::prepareCache,         // reads the cache folder the defaults chose
      &Preparation::placeOllamaModels,
  };
  for (Step step : kSteps) {
    if (auto st = (this->*step)(); !st) return core::fail(st.error());
  }
  // A member is not moved implicitly on return; without std::move the whole prepared run would be
  // copied.
  return std::move(p_);
}

core::Status Preparation::scanHostWhenUnknown() {
  // Cores, GPUs and RAM must all be zero for the host to count as unknown; one known value is
  // enough to keep the caller's data. A failed scan is no error: the host stays as it was.
  if (in_.Host.CPUCores == 0 && in_.Host.GPUCount == 0 && in_.Host.RAMGB == 0 && o_.scanHost) {
    if (auto host = o_.scanHost()) in_.Host = *host;
  }
  return {};
}

// Checked early, so that a runner without a workload function fails before any network check.
core::Status Preparation::requireWorkloadRunner() {
  if (!r_.RunWorkload) return core::fail(core::Error("benchmark runner is not fully configured"));
  return {};
}

core::Status Preparation::defaultModelSource() {
  if (in_.ModelSource.empty()) in_.ModelSource = "huggingface";
  return {};
}

// A blank profile means Natural. The parsed profile is written back under its canonical name, so
// later readers see one spelling.
core::Status Preparation::settleWorkloadProfile() {
  auto profile = domain::WorkloadProfile::Natural;
  if (!core::trimView(in_.WorkloadProfile).empty()) {
    auto parsed = domain::parseWorkloadProfile(in_.WorkloadProfile);
    if (!parsed) {
      return core::fail(
          core::errorf("unsupported workload profile {}", core::quote(in_.WorkloadProfile)));
    }
    profile = *parsed;
  }
  in_.WorkloadProfile = std::string(domain::workloadProfileName(profile));
  return {};
}

core::Status Preparation::checkHubsReachable() {
  // Without a download, or with a local model, no hub is needed and the network is left alone.
  if (!in_.PullModel || domain::parseModelSource(in_.ModelSource) == domain::ModelSource::Local) {
    return {};
  }
  const auto hf = huggingFaceHubAddress(r_.Settings);
  const auto ms = modelScopeHubAddress(r_.Settings);
  const core::Error inaccessible(
      "both HuggingFace Hub and ModelScope Hub are inaccessible. Please check your network "
      "connection");
  auto source = domain::parseModelSourceFold(in_.ModelSource);
  // The fallback changes both the local variable and the input: the first makes the next branch
  // test ModelScope, the second makes later steps use it.
  if (source == domain::ModelSource::HuggingFace && !hubReachable(hf)) {
    log().Essentialln("[SYSTEM] HuggingFace Hub is not accessible. Falling back to ModelScope...");
    source = domain::ModelSource::ModelScope;
    in_.ModelSource = domain::modelSourceName(*source);
  }
  if (source == domain::ModelSource::ModelScope) {
    if (!hubReachable(ms)) return core::fail(inaccessible);
  } else if (source != domain::ModelSource::HuggingFace) {
    // For a source that is neither hub, one reachable hub is enough.
    if (!hubReachable(hf) && !hubReachable(ms)) return core::fail(inaccessible);
  }
  return {};
}

// Exactly one of the three modes is set. An engine command wins over an endpoint: with both given
// the run is custom, and the endpoint does not count as user supplied.
core::Status Preparation::decideRunMode() {
  p_.custom = !in_.EngineCommand.empty();
  p_.existing = !p_.custom && !in_.Endpoint.empty();
  p_.managed = !p_.custom && !p_.existing;
  in_.EndpointUserSupplied = p_.existing;
  in_.EndpointOwned = !p_.existing;
  // Filled in only after the mode is decided; earlier, the default would make every run without an
  // engine command look like one against an existing server.
  if (in_.Endpoint.empty()) in_.Endpoint = std::string(kDefaultEndpoint);
  return {};
}

core::Status Preparation::resolveQuantization() {
  if (std::string q = ResolveModelQuantization(in_.Quantization, in_.Model, in_.Host);
      q != in_.Quantization) {
    // Logged before the assignment, while the input still holds the requested value that the
    // message names.
    log().Essentialf(
        "[SYSTEM] Model repository uses {} weights; overriding requested quantization {}.\n", q,
        in_.Quantization);
    in_.Quantization = q;
  }
  return {};
}

// GGUF-style weights without vLLM go to an engine that can serve them. The
// record keeps the name chosen here ("llamacpp", the spelling results carry).
core::Status Preparation::chooseEngine() {
  // Lower-cased, so "Q4_K_M" becomes "q4_k_m" and matches "q4".
  const std::string quant = core::toLower(in_.Quantization);
  const bool ggufStyle = core::contains(quant, "q4") || core::contains(quant, "q5") ||
                         core::contains(quant, "q8") || core::contains(quant, "gguf");
  // An explicit choice of another engine is respected; only an empty name or vLLM may be replaced,
  // and only when the vLLM executable is not found.
  if ((in_.EngineName.empty() || domain::parseEngineKind(in_.EngineName) == EngineKind::VLLM) &&
      ggufStyle && !found(domain::engineExecutable(EngineKind::VLLM))) {
    if (found(domain::engineExecutable(EngineKind::Ollama))) {
      in_.EngineName = domain::engineName(EngineKind::Ollama);
    } else if (found("llama-cli")) {
      in_.EngineName = "llamacpp";
    } else {
      // With neither engine found, Ollama is still the choice.
      in_.EngineName = domain::engineName(EngineKind::Ollama);
    }
  }
  if (in_.EngineName.empty()) in_.EngineName = domain::engineName(EngineKind::VLLM);
  // A name that does not parse runs as vLLM, while EngineName keeps the text as given.
  p_.kind = domain::parseEngineKind(in_.EngineName).value_or(EngineKind::VLLM);
  return {};
}

core::Status Preparation::moveGGUFFromSGLangToLlamaCpp() {
  // Custom commands and existing endpoints are left alone, since there the engine is not ours to
  // swap. Either sign of GGUF is enough, the repository or the quantization.
  if (p_.kind != EngineKind::SGLang || !p_.managed ||
      !(IsGGUFRepository(in_.Model) || isGGUFQuant(in_.Quantization))) {
    return {};
  }
  if (r_.LookPath && !r_.LookPath(std::string(domain::engineExecutable(EngineKind::LlamaCpp)))) {
    return core::fail(core::Error(
        "SGLang cannot reliably load this GGUF snapshot; install its native engine with "
        "`korvanta doctor --engine-type=llama.cpp --auto-fix-deps` and retry"));
  }
  log().Essentialln(
      "[SYSTEM] GGUF snapshot detected; using llama.cpp because SGLang requires Hugging Face "
      "model configuration that this snapshot does not contain.");
  // Name and kind change together; later steps go by the kind, while the input carries the name.
  in_.EngineName = domain::engineName(EngineKind::LlamaCpp);
  p_.kind = EngineKind::LlamaCpp;
  return {};
}

core::Status Preparation::checkGPUSelection() {
  if (!p_.managed) return {};
  // The physical count is preferred, and GPUCount serves when it is not known: with 0 physical and
  // 2 counted GPUs, the selection is judged against 2.
  const int physical =
      in_.Host.PhysicalGPUCount > 0 ? in_.Host.PhysicalGPUCount : in_.Host.GPUCount;
  auto visible = hardware::VisibleGPUCount(physical, r_.Settings.cudaVisibleDevices);
  if (visible) return {};
  // The false leaves out the pull-tool issues, which have nothing to do with a bad GPU selection.
  return core::fail(environmentFailure(
      visible.error(),
      {{"CUDA_VISIBLE_DEVICES", "invalid GPU selection", visible.error().message(),
        "set CUDA_VISIBLE_DEVICES to unique GPU indices reported by nvidia-smi -L, or unset "
        "it to use all GPUs."}},
      false, in_, r_.LookPath));
}

// Runs after the possible move from SGLang, so a model that was just moved to llama.cpp gets its
// GGUF quantization resolved too.
core::Status Preparation::resolveLlamaCppQuantization() {
  if (p_.kind == EngineKind::LlamaCpp) {
    in_.Quantization = resolveGGUFQuantization(in_.Quantization, in_.Model, in_.Host);
  }
  return {};
}

core::Status Preparation::checkAppleSiliconQuantization() {
  // Only GGUF quantizations are restricted here, and case does not matter: "q4_0" passes, "Q4_K_M"
  // is refused.
  if (p_.kind == EngineKind::VLLM && isAppleSiliconHost(in_) && isGGUFQuant(in_.Quantization) &&
      !core::equalFold(in_.Quantization, "Q4_0") && !core::equalFold(in_.Quantization, "Q8_0")) {
    return core::fail(core::errorf(
        "vllm-metal on macOS/Apple Silicon only supports Q4_0 and Q8_0 GGUF quantizations. "
        "Requested {} is unsupported. Please choose 'llama.cpp' or 'ollama' as the engine, or "
        "select a supported quantization (Q4_0, Q8_0)",
        core::quote(in_.Quantization)));
  }
  return {};
}

core::Status Preparation::refuseVisionModelOnLlamaCpp() {
  // Both identifiers are tested, as either one may reveal a vision model.
  if (p_.kind == EngineKind::LlamaCpp &&
      (isVLMModel(in_.Model.ID) || isVLMModel(in_.Model.HFRepo))) {
    return core::fail(core::Error(
        "the selected engine (llama.cpp) does not support VLM models. Please use vllm, sglang, "
        "or ollama"));
  }
  return {};
}

core::Status Preparation::settleModelStorage() {
  if (in_.ModelStorageDir.empty()) {
    auto dir = appdirs::ModelStorageDir(r_.Settings);
    if (!dir) return core::fail(core::wrap(dir.error(), "resolve model storage directory"));
    in_.ModelStorageDir = *dir;
  }
  std::error_code ec;
  // A relative folder is tied to the current working directory now: "models" under /work becomes
  // /work/models. If that fails, the path stays as given.
  if (auto abs = fs::absolute(in_.ModelStorageDir, ec); !ec) in_.ModelStorageDir = abs.string();
  return {};
}

core::Status Preparation::applySourceDefaults() {
  in_ = applyModelSourceDefaults(std::move(in_));
  return {};
}

core::Status Preparation::prepareCache() {
  // The cache is prepared only when this run downloads the model and manages the engine; a given
  // local path has nothing to fetch.
  if (in_.ManageModelCache && in_.PullModel && in_.LocalModelPath.empty() && p_.managed) {
    return prepareModelCache(*in_.LogWriter, in_.LogMode == LogMode::Detail, in_);
  }
  return {};
}

// Ollama keeps its models where the server it runs in says: the server is
// told, not this process.
core::Status Preparation::placeOllamaModels() {
  if (p_.kind == EngineKind::Ollama) {
    // With storage in /data/models the server gets OLLAMA_MODELS=/data/models/ollama, a subfolder
    // of its own beside the other models.
    p_.serverEnv.push_back("OLLAMA_MODELS=" + (fs::path(in_.ModelStorageDir) / "ollama").string());
  }
  return {};
}

}  // namespace

// Takes the input by value, so the steps work on a copy and the caller's object stays as it was
// unless moved in.
core::Result<PreparedRun> prepareRun(const Runner& r, const RunOptions& o, Input in) {
  return Preparation(r, o, std::move(in)).run();
}

}  // namespace korvanta::bench
