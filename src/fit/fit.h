// Whether a model at a quantization fits the host's accelerator memory, how
// comfortably, and how long a context the engine can be given. Pure arithmetic
// over a Model, a Host and, when the model is on disk, its config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "hardware/host.h"
#include "models/model.h"

namespace korvanta::fit {

// Worst to best.
enum class FitLevel { Unsuitable, Minimal, Tight, Recommended, Optimal };

// "Unsuitable", "Minimal", "Tight", "Recommended", "Optimal".
std::string_view levelName(FitLevel level);
std::optional<FitLevel> parseFitLevel(std::string_view name);
// 1 (Unsuitable) to 5 (Optimal).
int FitScore(FitLevel level);

struct Result {
  std::string ModelID;
  std::string ModelName;
  double ParamsB = 0;
  bool Official = false;
  bool Distilled = false;
  bool Fits = false;
  fit::FitLevel FitLevel = fit::FitLevel::Unsuitable;
  int FitScore = 1;
  std::string Quantization;
  double RequiredVRAMGB = 0;
  double AvailableVRAMGB = 0;
  double FreeVRAMGB = 0;
  int MaxContextLen = 0;
  std::string Reason;
  std::string BenchCommand;  // callers fill the last three
  std::string ModelSource;
  std::string ModelRepo;
  bool VornexAvailable = false;
  std::string VornexModelName;

  bool operator==(const Result&) const = default;
};

// The quantization lists callers try: the automatic choice (first that fits)
// and the dashboard's fit table.
inline const std::vector<std::string> kAutoQuantizations = {"fp16",   "Q8_0",   "int8", "Q6_K",
                                                            "Q5_K_M", "Q4_K_M", "int4"};
inline const std::vector<std::string> kDashboardQuantizations = {"fp16", "Q4_K_M", "int8", "int4"};
// Memory utilization every caller passes.
inline constexpr double kDefaultUtilization = 0.9;

// GB of weights per billion parameters (before the 1.2 overhead factor).
double bytesPerParamGB(std::string_view quantization);

struct AvailableMemory {
  double gb = 0;
  std::string label;  // "VRAM", "VRAM+RAM" or "RAM"
};
// Accelerator memory (plus RAM when includeRAM), or RAM on a host without
// accelerators.
AvailableMemory availableMemory(const hardware::Host& host, bool includeRAM);

Result EstimateWithOptions(std::string_view quantization, bool includeRAM,
                           std::string_view modelConfigPath, std::string_view kvCacheDtype,
                           const models::Model& model, const hardware::Host& host);

// The first estimate in order that fits; nullopt when none does.
std::optional<Result> BestQuantizationWithOptions(const std::vector<std::string>& quantizations,
                                                  bool includeRAM, std::string_view modelConfigPath,
                                                  std::string_view kvCacheDtype,
                                                  const models::Model& model,
                                                  const hardware::Host& host);

int CalculateMaxContextLenWithOptions(std::string_view quantization, bool includeRAM,
                                      std::string_view modelConfigPath,
                                      std::string_view kvCacheDtype, double memoryUtilization,
                                      const models::Model& model, const hardware::Host& host);

// The config's own maximum context when it states one, else the registry's
// (32768 when that is unset).
int ModelMaxContextLen(std::string_view modelConfigPath, const models::Model& model);

// Compact JSON with the record's keys and omit rules.
std::string toJSON(const Result& r);
core::Result<Result> fromJSON(std::string_view text);

}  // namespace korvanta::fit
