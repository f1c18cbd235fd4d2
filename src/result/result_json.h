// JSON hooks for the result records, for code that embeds a result in a larger
// document or reads one out of it. Key order is part of the format, so only
// ordered_json is supported for writing.
#pragma once

#include <nlohmann/json.hpp>

#include "result/result.h"

namespace korvanta::result {

void to_json(nlohmann::ordered_json& j, const GPUSpec& v);
void to_json(nlohmann::ordered_json& j, const NetworkDevice& v);
void to_json(nlohmann::ordered_json& j, const HostInfo& v);
void to_json(nlohmann::ordered_json& j, const ModelInfo& v);
void to_json(nlohmann::ordered_json& j, const EngineInfo& v);
void to_json(nlohmann::ordered_json& j, const RunCounts& v);
void to_json(nlohmann::ordered_json& j, const ServerCounters& v);
void to_json(nlohmann::ordered_json& j, const Benchmark& v);
void to_json(nlohmann::ordered_json& j, const BenchmarkTrial& v);
void to_json(nlohmann::ordered_json& j, const Economics& v);
void to_json(nlohmann::ordered_json& j, const BenchmarkResult& v);

// Decoding ignores unknown keys and leaves missing or null ones at their zero
// value; a value of the wrong type throws nlohmann::json::type_error.
void from_json(const nlohmann::ordered_json& j, GPUSpec& v);
void from_json(const nlohmann::ordered_json& j, NetworkDevice& v);
void from_json(const nlohmann::ordered_json& j, HostInfo& v);
void from_json(const nlohmann::ordered_json& j, ModelInfo& v);
void from_json(const nlohmann::ordered_json& j, EngineInfo& v);
void from_json(const nlohmann::ordered_json& j, RunCounts& v);
void from_json(const nlohmann::ordered_json& j, ServerCounters& v);
void from_json(const nlohmann::ordered_json& j, Benchmark& v);
void from_json(const nlohmann::ordered_json& j, BenchmarkTrial& v);
void from_json(const nlohmann::ordered_json& j, Economics& v);
void from_json(const nlohmann::ordered_json& j, BenchmarkResult& v);

}  // namespace korvanta::result
