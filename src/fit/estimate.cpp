/*
 * Estimates the memory a model needs at a quantization, compares it with what the host offers and
 * grades the result. EstimateWithOptions is the centre: it takes the host's memory, the weight
 * size and the longest affordable context, and derives the fit level from them. The context
 * calculation prefers KV-cache sizes from the model's config.json and falls back to a rough figure
 * based on parameter count. BestQuantizationWithOptions repeats the whole estimate per candidate,
 * so the config is loaded again each time.
 */
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/strings.h"
#include "fit/fit.h"
#include "fit/runtime_config.h"

namespace korvanta::fit {
namespace {

constexpr double kOverhead = 1.2;  // activations, CUDA graphs, fragmentation
constexpr double kRuntimeMarginGB = 0.1;
constexpr double kEngineBudget = 0.9;  // share of memory an engine is allowed
constexpr double kFallbackGBPerTokenPerB = 6e-5;
constexpr int kNoMemoryContext = 4096;
constexpr int kMinContext = 2048;
constexpr double kMinHeadroomGB = 0.5;

// Caps the upper end only; the callers here pass positive values.
int clampInt(long long v) {
  return static_cast<int>(std::min<long long>(v, std::numeric_limits<int>::max()));
}

int modelMaxFrom(const std::optional<modelRuntimeConfig>& cfg, const models::Model& model) {
  if (cfg && cfg->maxContext() > 0) return clampInt(cfg->maxContext());
  return model.ContextLen < 1 ? 32768 : model.ContextLen;
}

// The fields are joined with spaces so that a match cannot straddle two of them.
bool isDistilled(const models::Model& m) {
  return core::contains(core::toLower(m.ID + " " + m.Name + " " + m.HFRepo), "distill");
}

}  // namespace

std::string_view levelName(FitLevel level) {
  switch (level) {
    case FitLevel::Unsuitable:
      return "Unsuitable";
    case FitLevel::Minimal:
      return "Minimal";
    case FitLevel::Tight:
      return "Tight";
    case FitLevel::Recommended:
      return "Recommended";
    case FitLevel::Optimal:
      return "Optimal";
  }
  // Reached only by a value cast from outside the enumerators.
  return "Unsuitable";
}

// Matches exactly, including case, by comparing against levelName. A new level must be added to
// this list too, or its name will not parse.
std::optional<FitLevel> parseFitLevel(std::string_view name) {
  for (FitLevel l : {FitLevel::Unsuitable, FitLevel::Minimal, FitLevel::Tight,
                     FitLevel::Recommended, FitLevel::Optimal}) {
    if (levelName(l) == name) return l;
  }
  return std::nullopt;
}

// Relies on the enumerators being numbered from 0 in worst-to-best order: Tight is 2 and scores 3.
int FitScore(FitLevel level) { return static_cast<int>(level) + 1; }

double bytesPerParamGB(std::string_view quantization) {
  std::string q = core::toLower(quantization);
  if (q == "awq" || q == "gptq" || q == "int4" || q == "nvfp4" || q == "q4_k_m" ||
      q == "bnb-4bit") {
    return 0.6;
  }
  if (q == "q5_k_m") return 0.7;
  if (q == "q6_k") return 0.8;
  if (q == "q8_0") return 1.05;
  if (q == "fp8" || q == "int8" || q == "mxfp8") return 1.1;
  // Every other name, fp16 included, is charged the largest figure.
  return 2.2;
}

AvailableMemory availableMemory(const hardware::Host& host, bool includeRAM) {
  bool accelerators = host.GPUCount > 0 || host.TotalVRAMGB > 0 || host.VRAMGBPerGPU > 0;
  if (!accelerators) return {host.RAMGB, "RAM"};
  double gb = host.TotalVRAMGB;
  // Without a stated total, two GPUs of 24 GB count as 48; the next line covers a per-GPU size
  // given without a GPU count.
  if (gb == 0) gb = host.GPUCount * host.VRAMGBPerGPU;
  if (gb == 0) gb = host.VRAMGBPerGPU;
  if (includeRAM && host.RAMGB > 0) return {gb + host.RAMGB, "VRAM+RAM"};
  return {gb, "VRAM"};
}

int ModelMaxContextLen(std::string_view modelConfigPath, const models::Model& model) {
  return modelMaxFrom(loadModelRuntimeConfig(modelConfigPath), model);
}

int CalculateMaxContextLenWithOptions(std::string_view quantization, bool includeRAM,
                                      std::string_view modelConfigPath,
                                      std::string_view kvCacheDtype, double memoryUtilization,
                                      const models::Model& model, const hardware::Host& host) {
  auto cfg = loadModelRuntimeConfig(modelConfigPath);
  int modelMax = modelMaxFrom(cfg, model);
  double memory = availableMemory(host, includeRAM).gb;
  if (memory == 0) return kNoMemoryContext;
  double util = memoryUtilization;
  // Written negated so that NaN gets the default as well as values outside the range.
  if (!(util > 0 && util <= 1)) util = kDefaultUtilization;
  // For 7 billion parameters at int4 on 24 GB with 0.9 utilization: 21.6 - 0.6 * 7 * 1.2 leaves
  // 16.56 GB for the KV cache.
  double headroom = util * memory - bytesPerParamGB(quantization) * model.ParamsB * kOverhead;
  if (headroom <= kMinHeadroomGB) return kMinContext;

  // The floor of 0.1 keeps the divisor above zero when the parameter count is unset.
  double gbPerToken = kFallbackGBPerTokenPerB * std::max(model.ParamsB, 0.1);
  long long kv = cfg ? kvBytesPerToken(*cfg, kvCacheDtype) : 0;
  if (kv > 0) gbPerToken = static_cast<double>(kv) / 1e9;

  // Compared in floating point first: the quotient can exceed any integer type.
  double tokens = std::trunc(headroom / gbPerToken);
  // Besides applying the model's limit, this bounds the value so that the cast below stays in
  // range.
  if (tokens >= modelMax) return modelMax;
  long long t = static_cast<long long>(tokens);
  // With a real per-token size the result is rounded down to a multiple of 1024. At 131,072 bytes
  // per token, 16.56 GB holds 126,342 tokens, which becomes 125,952.
  if (kv > 0) return clampInt(std::max<long long>(kMinContext, t / 1024 * 1024));
  // The fallback size is too rough for that, so the largest listed step that fits is taken: 16.56
  // GB at 0.00042 GB per token is 39,428 tokens, giving 32768.
  constexpr std::array<int, 8> kSteps = {2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144};
  int best = kMinContext;
  for (int s : kSteps) {
    if (s <= t) best = s;
  }
  return best;
}

Result EstimateWithOptions(std::string_view quantization, bool includeRAM,
                           std::string_view modelConfigPath, std::string_view kvCacheDtype,
                           const models::Model& model, const hardware::Host& host) {
  AvailableMemory mem = availableMemory(host, includeRAM);
  double required = core::roundTo(bytesPerParamGB(quantization) * model.ParamsB * kOverhead, 2);
  double available = core::roundTo(mem.gb, 2);
  double budget = kEngineBudget * available;
  double margin = core::roundTo(budget - required, 2);
  // Measured against the whole memory, not the 90% budget, so it can be positive even when the
  // model does not fit.
  double free = std::max(0.0, core::roundTo(available - required, 2));
  // This utilization equals kEngineBudget, so context and margin are worked out from the same
  // share of memory. Changing one alone would make them disagree.
  int maxCtx = CalculateMaxContextLenWithOptions(quantization, includeRAM, modelConfigPath,
                                                 kvCacheDtype, kDefaultUtilization, model, host);
  bool fits = budget >= required + kRuntimeMarginGB;

  // Tested from worst to best, and either a thin margin or a short context is enough to lower the
  // level. On 24 GB, 7 billion parameters at fp16 need 18.48 GB and leave a margin of 3.12, which
  // alone would be Recommended; a context of 4096 makes it Tight.
  FitLevel level = FitLevel::Optimal;
  if (!fits) {
    level = FitLevel::Unsuitable;
  } else if (margin < 0.5 || maxCtx < 2048) {
    level = FitLevel::Minimal;
  } else if (margin < 2.5 || maxCtx < 8192) {
    level = FitLevel::Tight;
  } else if (margin < 6 || maxCtx < 32768) {
    level = FitLevel::Recommended;
  }

  Result r;
  r.ModelID = model.ID;
  r.ModelName = model.Name;
  r.ParamsB = model.ParamsB;
  r.Official = model.Official;
  r.Distilled = isDistilled(model);
  r.Fits = fits;
  r.FitLevel = level;
  r.FitScore = FitScore(level);
  r.Quantization = std::string(quantization);
  r.RequiredVRAMGB = required;
  r.AvailableVRAMGB = available;
  r.FreeVRAMGB = free;
  r.MaxContextLen = maxCtx;
  if (fits) {
    r.Reason =
        fmt::format("requires {:.2f}GB {} ({:.2f}GB available, {:.2f}GB KV margin, max {} ctx)",
                    required, mem.label, available, margin, maxCtx);
  } else {
    r.Reason = fmt::format(
        "requires {:.2f}GB {} plus {:.2f}GB runtime margin, exceeding the {:.2f}GB 90% engine "
        "budget ({:.2f}GB installed)",
        required, mem.label, kRuntimeMarginGB, budget, available);
  }
  r.VornexAvailable = model.VornexAvailable;
  r.VornexModelName = model.VornexModelName;
  return r;
}

std::optional<Result> BestQuantizationWithOptions(const std::vector<std::string>& quantizations,
                                                  bool includeRAM, std::string_view modelConfigPath,
                                                  std::string_view kvCacheDtype,
                                                  const models::Model& model,
                                                  const hardware::Host& host) {
  // The caller's order decides: the first fit wins even if a later entry would earn a better
  // level.
  for (const auto& q : quantizations) {
    Result r = EstimateWithOptions(q, includeRAM, modelConfigPath, kvCacheDtype, model, host);
    if (r.Fits) return r;
  }
  return std::nullopt;
}

}  // namespace korvanta::fit
