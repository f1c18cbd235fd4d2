// Reproducibility evidence: which model weights and which engine build produced
// a result. The model is pinned by a hub revision (or its own content hash) and
// a SHA-256 over a canonical manifest of every model file; the engine by the
// SHA-256 of its executable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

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

}  // namespace korvanta::bench
