// Which quantization a model is run with: fixed repository weights, GGUF
// variants chosen by what fits, and the names other engines know models by.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "hardware/host.h"
#include "models/model.h"

namespace korvanta::bench {

// Whether a quantization of a model fits a host's GPU memory (the fit estimate
// without RAM, model configuration or KV-cache data type).
using QuantizationFitsFunc =
    std::function<bool(std::string_view quantization, const models::Model&, const hardware::Host&)>;
QuantizationFitsFunc defaultQuantizationFits();

// GGUF variants tried largest first.
inline constexpr std::string_view kGGUFLadder[] = {"Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M"};

// "Q4_K_M", "q8_0", "IQ3_XS", "UD-Q4_K_XL" or anything naming gguf.
bool isGGUFQuant(std::string_view quantization);

// The quantization marker in the model's names ("awq", "fp8", ...), "" when none:
// such a repository only holds weights of that kind.
std::string RepositoryQuantization(const models::Model& model);
// ID, Name, HFRepo or ModelScopeID mentions gguf.
bool IsGGUFRepository(const models::Model& model);

std::string ResolveModelQuantization(std::string_view requested, const models::Model& model,
                                     const hardware::Host& host,
                                     const QuantizationFitsFunc& fits = defaultQuantizationFits());
// A GGUF request is kept; otherwise the largest ladder variant that fits, else Q4_K_M.
std::string resolveGGUFQuantization(std::string_view requested, const models::Model& model,
                                    const hardware::Host& host,
                                    const QuantizationFitsFunc& fits = defaultQuantizationFits());

// repo + "-GGUF" unless it already names gguf.
std::string ensureGGUFRepoID(std::string_view repo);

// The Ollama library name of a registry model ID; unknown IDs are used as they are.
std::string mapToOllamaModel(std::string_view id);

}  // namespace korvanta::bench
