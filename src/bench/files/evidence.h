// Reproducibility evidence: which model weights and which engine build produced
// a result. The model is pinned by a hub revision (or its own content hash) and
// a SHA-256 over a canonical manifest of every model file; the engine by the
// SHA-256 of its executable.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/input/input.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "settings/settings.h"

namespace korvanta::bench {

inline constexpr std::string_view kModelTreeVersion = "korvanta-model-tree-v1";

struct ModelContent {
  std::string sha256;                 // over the versioned manifest text
  std::vector<std::string> manifest;  // "file SIZE sha256 HEX path PATH", walk order
};

// Canonical manifest of a model directory (every regular file, and every link
// to one, depth-first in byte order of the names) or of a single model file.
core::Result<ModelContent> modelContentEvidence(
    const std::string& modelPath, const core::Context& ctx = core::Context::background());

// The architecture named by config.json in the model directory (or by the given
// file), "" when there is none or it cannot be read.
std::string modelArchitecture(const std::string& modelPath);

// Where the benchmarked model may lie, most specific first: vLLM's model
// argument, the local path, the cache folder, --model / --model-path of the
// start command, --local-dir / --local_dir of the download command. A flag
// without a value gives an empty candidate.
std::vector<std::string> modelPathCandidates(const Input& in);

// Web bases of the model hubs; the defaults are the build's.
struct HubWebBases {
  std::string huggingFace{settings::buildDefaults().huggingFaceEndpoint};
  std::string modelScope{settings::buildDefaults().modelScopeEndpoint};
  // HF_ENDPOINT and MODELSCOPE_ENDPOINT as the settings hold them.
  static HubWebBases fromSettings(const settings::Settings& s);
};

// The 40-digit commit the hub's HEAD points at, by `git ls-remote` (15 s limit).
core::Result<std::string> hubHEADRevision(const core::Context& ctx, const Input& in,
                                          const HubWebBases& hubs = {});

// Pins revision, content hash, file count, architecture (when unset) and the
// engine binary's hash into in. Model values are stored even when the engine
// binary cannot be hashed. Without a lookup the search path is used.
core::Status populateReproducibilityEvidence(const core::Context& ctx, Input* in,
                                             const core::LookPathFunc& lookPath = {},
                                             const HubWebBases& hubs = {});

}  // namespace korvanta::bench
