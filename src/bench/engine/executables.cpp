/*
 * Resolves the name of an engine or tool to a path. The search path is asked first; if it gives no
 * acceptable answer, an ordered list of known install places is built and the first that exists as
 * a file wins. The list holds unchecked paths, and only the lookup tests them. When nothing fits,
 * the error from the search-path step is returned, so the caller learns why the ordinary lookup
 * failed.
 */
#include "bench/engine/executables.h"

#include <filesystem>

#include "bench/engine/managed_venv.h"
#include "core/env.h"
#include "core/files.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "domain/model_source.h"
#include "hardware/scan.h"

namespace korvanta::bench {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Python virtual environments keep their executables in Scripts on Windows and in bin elsewhere.
constexpr std::string_view kScriptsDir = "Scripts";
constexpr std::string_view kExeSuffix = ".exe";
#else
constexpr std::string_view kScriptsDir = "bin";
constexpr std::string_view kExeSuffix = "";
#endif

}  // namespace

std::vector<std::string> fallbackExecutableCandidates(
    std::string_view name, const std::string& home,
    const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  std::vector<std::string> out;
  auto in = [&](ManagedVenv venv, std::string_view exe) {
    return (fs::path(managedVenvDir(home, venv)) / kScriptsDir /
            (std::string(exe) + std::string(kExeSuffix)))
        .string();
  };
  // Where the repairs put an engine depends on the host (a CPU-only Linux host
  // gets ~/.venv-vllm-cpu); the lookup tries every such place for this system.
  const std::string os = hardware::runtimeOS();
  // Adds one candidate per environment, in the order managedVenvsFor gives them; that order is the
  // order of preference.
  auto inEach = [&](std::string_view engineType, std::string_view exe) {
    for (ManagedVenv venv : managedVenvsFor(engineType, os)) out.push_back(in(venv, exe));
  };
  const std::string_view hfTool = domain::modelSourceTool(domain::ModelSource::HuggingFace);
  const std::string_view msTool = domain::modelSourceTool(domain::ModelSource::ModelScope);
  const auto engine = domain::engineServedBy(name);
  // Download tools pass through here and again through the chain below, so the ModelTools
  // environment is tried before the vLLM ones.
  if (name == hfTool || name == msTool) {
    out.push_back(in(ManagedVenv::ModelTools, name));
    if (name == hfTool) out.push_back(in(ManagedVenv::ModelTools, "hf"));
  }
  if (engine == domain::EngineKind::VLLM) {
    inEach("vllm", "vllm");
  } else if (engine == domain::EngineKind::LlamaCpp) {
    out.push_back(in(ManagedVenv::ModelTools, "llama-server"));
  } else if (engine == domain::EngineKind::Ollama) {
#ifdef _WIN32
    if (auto local = getenv ? getenv("LOCALAPPDATA") : std::nullopt; local && !local->empty()) {
      out.push_back((fs::path(*local) / "Programs" / "Ollama" / "ollama.exe").string());
    }
    std::string programFiles = "C:\\Program Files";
    // An unset or empty variable keeps the default directory, whereas a missing LOCALAPPDATA above
    // adds no candidate.
    if (auto pf = getenv ? getenv("ProgramFiles") : std::nullopt; pf && !pf->empty()) {
      programFiles = *pf;
    }
    out.push_back((fs::path(programFiles) / "Ollama" / "ollama.exe").string());
#else
    (void)getenv;
#endif
    out.push_back(in(ManagedVenv::VLLM, "ollama"));
  } else if (name == hfTool) {
    // In each vLLM environment list "hf" goes ahead of the requested name, the reverse of the
    // ModelTools order above.
    inEach("vllm", "hf");
    inEach("vllm", hfTool);
  } else if (name == msTool) {
    inEach("vllm", msTool);
  } else if (engine == domain::EngineKind::SGLang) {
    inEach("sglang", "sglang");
  }
  return out;
}

core::Result<std::string> lookPathWithVLLMMetalFallback(const std::string& name,
                                                        const core::LookPathFunc& given) {
  const core::LookPathFunc lookup = given ? given : core::LookPathFunc(core::systemLookPath);
  // An "hf" on the search path is returned even if "huggingface-cli" is there too. If it is
  // missing, the lookup goes on with the name as given.
  if (name == "huggingface-cli") {
    if (auto hf = lookup("hf"); hf && !hf->empty()) return *hf;
  }
  core::Error firstErr;
  auto found = lookup(name);
  if (found) {
    // Two levels up from the executable is the environment: "/home/u/.venv-vllm/bin/sglang" gives
    // ".venv-vllm". The prefix test also covers names such as ".venv-vllm-cpu".
    const std::string venv = fs::path(*found).parent_path().parent_path().filename().string();
    if (domain::engineServedBy(name) == domain::EngineKind::SGLang &&
        venv.starts_with(".venv-vllm")) {
      // The refusal is stored, not returned, so an SGLang in one of the fallback places can still
      // be used. It reaches the caller only if none is found.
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
  // Without a home directory no candidate is built and the stored error stands.
  if (!home.empty()) {
    auto getenv = [](std::string_view n) { return core::lookupEnv(n); };
    for (const auto& candidate : fallbackExecutableCandidates(name, home, getenv)) {
      if (core::isFile(candidate)) return candidate;
    }
  }
  return core::fail(firstErr);
}

}  // namespace korvanta::bench
