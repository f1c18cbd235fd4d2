/*
 * Decides which quantization a model runs with and translates model names for other engines.
 * ResolveModelQuantization first looks for a marker in the model's names; without one, a
 * repository naming gguf has the request turned into a GGUF variant, and other repositories keep
 * it unchanged. Whether a variant fits is asked through the fits callback, so callers can replace
 * the default estimate.
 */
#include "bench/files/quantization.h"

#include <re2/re2.h>

#include <utility>

#include "core/strings.h"
#include "fit/fit.h"

namespace korvanta::bench {

QuantizationFitsFunc defaultQuantizationFits() {
  return [](std::string_view quantization, const models::Model& model, const hardware::Host& host) {
    return fit::EstimateWithOptions(quantization, false, "", "", model, host).Fits;
  };
}

bool isGGUFQuant(std::string_view quantization) {
  if (quantization.empty()) return false;
  // The first group demands the start of the text or a character that is neither letter nor digit,
  // so "iq3_xs" and "model-q4_0" match but "seq2" does not.
  static const RE2 pattern("(^|[^a-z0-9])(i?q[2-8]|ud-q[2-8])");
  const std::string q = core::toLower(quantization);
  return core::contains(q, "gguf") || RE2::PartialMatch(q, pattern);
}

std::string RepositoryQuantization(const models::Model& model) {
  const std::string names =
      core::toLower(core::join({model.ID, model.Name, model.HFRepo, model.ModelScopeID}, " "));
  // Order matters: "mxfp8" contains "fp8", so it has to be tested first.
  for (std::string_view marker :
       {"mxfp8", "fp8", "nvfp4", "awq", "gptq", "bnb-4bit", "int4", "int8"}) {
    if (core::contains(names, marker)) return std::string(marker);
  }
  return "";
}

bool IsGGUFRepository(const models::Model& model) {
  for (const std::string* name : {&model.ID, &model.Name, &model.HFRepo, &model.ModelScopeID}) {
    if (core::containsFold(*name, "gguf")) return true;
  }
  return false;
}

std::string resolveGGUFQuantization(std::string_view requested, const models::Model& model,
                                    const hardware::Host& host, const QuantizationFitsFunc& fits) {
  if (isGGUFQuant(requested)) return std::string(requested);
  for (std::string_view q : kGGUFLadder) {
    // An empty fits function accepts no rung, which leads to the fixed result below.
    if (fits && fits(q, model, host)) return std::string(q);
  }
  return "Q4_K_M";
}

std::string ResolveModelQuantization(std::string_view requested, const models::Model& model,
                                     const hardware::Host& host, const QuantizationFitsFunc& fits) {
  // The marker wins even over an explicit request: a model named "x-awq" asked for as "fp8" yields
  // "awq".
  if (std::string fixed = RepositoryQuantization(model); !fixed.empty()) return fixed;
  if (!IsGGUFRepository(model)) return std::string(requested);
  const std::string r = core::toLower(core::trim(requested));
  // Eight-bit requests become Q8_0 if it fits; otherwise the ladder decides and may settle on
  // Q6_K, for instance.
  if (r == "fp8" || r == "int8") {
    if (fits && fits("Q8_0", model, host)) return "Q8_0";
    return resolveGGUFQuantization("", model, host, fits);
  }
  // Chosen without asking fits.
  if (r == "nf4" || r == "int4") return "Q4_K_M";
  return resolveGGUFQuantization(requested, model, host, fits);
}

std::string ensureGGUFRepoID(std::string_view repo) {
  if (repo.empty() || core::containsFold(repo, "gguf")) return std::string(repo);
  return std::string(repo) + "-GGUF";
}

std::string mapToOllamaModel(std::string_view id) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"gemma-2-9b-instruct", "gemma2:9b"},    {"mistral-7b-instruct", "mistral"},
      {"qwen2.5-7b-instruct", "qwen2.5:7b"},   {"phi-3.5-moe-instruct", "phi3.5-moe"},
      {"qwen2.5-14b-instruct", "qwen2.5:14b"}, {"llama-3.1-8b-instruct", "llama3.1:8b"},
      {"phi-3.5-mini-instruct", "phi3.5"},     {"qwen2.5-0.5b-instruct", "qwen2.5:0.5b"},
  };
  // The table's keys are lower case, so only the lookup key is folded; an unmatched id keeps its
  // own case.
  const std::string key = core::toLower(id);
  for (const auto& [registry, ollama] : names) {
    if (key == registry) return std::string(ollama);
  }
  return std::string(id);
}

}  // namespace korvanta::bench
