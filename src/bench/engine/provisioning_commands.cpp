// Engine install/upgrade and model download command lines.
#include <filesystem>

#include "bench/engine/launch_args.h"
#include "bench/files/quantization.h"
#include "core/env.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "domain/model_source.h"

namespace korvanta::bench {
namespace fs = std::filesystem;

namespace {

// Interpreters a virtual environment puts beside its console scripts.
#ifdef _WIN32
constexpr std::string_view kVenvPythons[] = {"python.exe"};
#else
constexpr std::string_view kVenvPythons[] = {"python", "python3"};
#endif

// A named object, so that the reference chosen in installCommand has something lasting to bind to
// when the caller passes no lookup.
const core::LookPathFunc kSystemLookPath = core::systemLookPath;

// Tries the interpreter beside the installed engine, then uv, then a Python on the search path. An
// empty result means none was found, so callers must check before running it.
std::vector<std::string> installCommand(std::string_view executable, std::string_view package,
                                        const core::LookPathFunc& given) {
  const core::LookPathFunc& lookPath = given ? given : kSystemLookPath;
  auto found = [&](std::string_view name) {
    auto path = lookPath(std::string(name));
    return path ? *path : std::string();
  };
  const std::string pkg(package);
  if (std::string engine = found(executable); !engine.empty()) {
    // The upgrade should land in the environment the engine runs from. An engine at
    // /opt/e/bin/vllm with /opt/e/bin/python beside it gives "/opt/e/bin/python -m pip install
    // --upgrade vllm", whichever Python comes first on the search path.
    const fs::path dir = fs::path(engine).parent_path();
    for (std::string_view name : kVenvPythons) {
      // The error_code overload keeps an unreadable folder from throwing; it just counts as no
      // interpreter.
      std::error_code ec;
      const fs::path python = dir / name;
      if (fs::is_regular_file(python, ec)) {
        return {python.string(), "-m", "pip", "install", "--upgrade", pkg};
      }
    }
  }
  if (!found("uv").empty()) return {"uv", "pip", "install", "--system", "--upgrade", pkg};
  for (const char* python : {"python3", "python"}) {
    if (!found(python).empty()) return {python, "-m", "pip", "install", "--upgrade", pkg};
  }
  return {};
}

// Besides the weights of one quantization, the patterns admit the projector, configuration,
// template and tokenizer files. "Q4_K_M" becomes "*Q4_K_M*.gguf", so other quantizations in the
// same repository are not fetched.
std::vector<std::string> ggufDownloadFilter(std::string_view quantization) {
  // Built with append: g++ 12 warns falsely (-Wrestrict) on "literal" + string&& at -O2.
  std::string weights = "*";
  weights.append(core::trimView(quantization)).append("*.gguf");
  return {weights,   "*mmproj*.gguf", "*.json",  "*.jinja", "*.txt",
          "*.model", "*.py",          "README*", "LICENSE*"};
}

}  // namespace

std::vector<std::string> BuildVLLMInstallCommand(const core::LookPathFunc& lookPath) {
  return installCommand("vllm", "vllm", lookPath);
}

std::vector<std::string> BuildSGLangInstallCommand(const core::LookPathFunc& lookPath) {
  return installCommand("sglang", "sglang[all]", lookPath);
}

core::Result<std::vector<std::string>> BuildModelPullCommand(const Input& in) {
  const auto engine = domain::parseEngineKind(in.EngineName);
  const bool llama = engine == domain::EngineKind::LlamaCpp;
  const bool vllm = engine == domain::EngineKind::VLLM;
  // A GGUF quantization alone is not enough: for engines other than llama.cpp and vLLM the
  // repository itself must also be a GGUF one, or the filter would be applied to ordinary weights.
  const bool ggufDownload =
      isGGUFQuant(in.Quantization) && (llama || vllm || IsGGUFRepository(in.Model));

  // Returns before the source is examined, so ModelSource, ModelCacheDir and the file filter have
  // no effect for Ollama.
  if (engine == domain::EngineKind::Ollama) {
    return std::vector<std::string>{"ollama", "pull", mapToOllamaModel(in.Model.ID)};
  }

  const std::string source = in.ModelSource.empty() ? "huggingface" : in.ModelSource;
  // llama.cpp gets a GGUF repository ID whatever the quantization, vLLM just for a GGUF download.
  // Other engines keep the ID as given, even when the filter below applies.
  const bool ggufRepo = llama || (vllm && ggufDownload);
  auto repository = [&](const std::string& id) { return ggufRepo ? ensureGGUFRepoID(id) : id; };

  std::vector<std::string> cmd;
  const auto kind = domain::parseModelSource(source);
  if (kind == domain::ModelSource::HuggingFace) {
    cmd = {std::string(domain::modelSourceTool(*kind)), "download", repository(in.Model.HFRepo)};
    if (!in.ModelCacheDir.empty()) cmd.insert(cmd.end(), {"--local-dir", in.ModelCacheDir});
  } else if (kind == domain::ModelSource::ModelScope) {
    if (in.Model.ModelScopeID.empty()) {
      return core::fail(core::errorf("model {} has no modelscope_id", core::quote(in.Model.ID)));
    }
    cmd = {std::string(domain::modelSourceTool(*kind)), "download", "--model",
           repository(in.Model.ModelScopeID)};
    // The two tools spell this option differently: an underscore here, a hyphen for Hugging Face.
    if (!in.ModelCacheDir.empty()) cmd.insert(cmd.end(), {"--local_dir", in.ModelCacheDir});
  } else {
    return core::fail(core::errorf("unsupported model source {}", core::quote(source)));
  }
  // The patterns all follow a single --include, so they stay at the end, where no positional
  // argument can be taken for one of them.
  if (ggufDownload) {
    cmd.push_back("--include");
    auto filter = ggufDownloadFilter(in.Quantization);
    cmd.insert(cmd.end(), filter.begin(), filter.end());
  }
  return cmd;
}

}  // namespace korvanta::bench
