/*
 * Derives a precision name from a quantization name, checks a result record against the schema's
 * rules, and words the server-counter verdict for people to read. The functions keep no state and
 * change nothing they are given. Validation only reports the first problem it meets, and the
 * summary suffix is built from the same verdict text that is used alone elsewhere.
 */
#include "result/result.h"

#include <fmt/core.h>

#include "core/strings.h"

namespace korvanta::result {

// The first match on the lowercased name wins. The bare method names are compared whole, so "awq"
// gives "int4" while "awq-int8" falls past that test to "int8". An empty or unknown name ends as
// "bf16".
std::string precisionForQuantization(std::string_view quantization) {
  const std::string q = core::toLower(quantization);
  if (core::contains(q, "fp8")) return "fp8";
  if (core::contains(q, "fp16")) return "fp16";
  if (core::contains(q, "q4") || core::contains(q, "int4") || q == "awq" || q == "gptq" ||
      q == "nvfp4" || q == "bnb-4bit") {
    return "int4";
  }
  if (core::contains(q, "q8") || core::contains(q, "int8")) return "int8";
  return "bf16";
}

core::Status BenchmarkResult::Validate() const {
  if (SchemaVersion != kSchemaVersion) {
    return core::fail(core::errorf("unsupported schema_version {}", SchemaVersion));
  }
  if (MeasurementProvenance == kProvenanceRemote) {
    // Nobody vouches for the machine behind a remote endpoint, so it must not
    // claim one.
    if (!Host.empty()) {
      return core::fail(core::errorf("host must be empty when measurementProvenance is {}",
                                     core::quote(kProvenanceRemote)));
    }
  } else if (MeasurementProvenance.empty() || MeasurementProvenance == kProvenanceLocal) {
    if (Host.GPUCount < 0) return core::fail(core::Error("host gpu_count must not be negative"));
    // A host without GPUs must describe its CPU and memory instead, so that the figures can still
    // be tied to some hardware.
    if (Host.GPUCount == 0) {
      if (Host.CPUModel.empty() || Host.CPUCores <= 0 || Host.RAMGB <= 0) {
        return core::fail(core::Error(
            "host cpu_model, cpu_cores, and ram_gb are required when gpu_count is zero"));
      }
    } else if (Host.GPUModel.empty() || Host.VRAMGBPerGPU <= 0) {
      return core::fail(core::Error(
          "host gpu_model and vram_gb_per_gpu are required when gpu_count is greater than zero"));
    }
  } else {
    return core::fail(
        core::errorf("unsupported measurementProvenance {}", core::quote(MeasurementProvenance)));
  }
  if (Model.ID.empty() || Model.HFRepo.empty() || Model.Quantization.empty()) {
    return core::fail(core::Error("model id, hf_repo, and quantization are required"));
  }
  if (Engine.Name.empty()) return core::fail(core::Error("engine name is required"));
  if (Benchmark.Scenario.empty() || Benchmark.TokensPerSecond == 0) {
    return core::fail(core::Error("benchmark scenario and tokens_per_second are required"));
  }
  return {};
}

std::string describeServerCounters(const ServerCounters& c) {
  // The stored difference is a fraction and the sign is printed: -0.031 shows as "(-3.1%)".
  if (c.Verdict == kCountersMismatch) {
    return fmt::format("{} ({:+.1f}%)", c.Verdict, c.RelativeDifference * 100);
  }
  // Without a reason the bare verdict is returned, which avoids empty parentheses.
  if (c.Verdict == kCountersUnavailable && !c.Reason.empty()) {
    return fmt::format("{} ({})", c.Verdict, c.Reason);
  }
  return c.Verdict;
}

std::string serverCountersSuffix(const Benchmark& b) {
  if (!b.ServerCounters) return "";
  return "; server counters: " + describeServerCounters(*b.ServerCounters);
}

}  // namespace korvanta::result
