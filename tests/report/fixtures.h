// Results and build settings shared by the report tests.
#pragma once

#include <string>

#include "report/report.h"
#include "result/result.h"

namespace korvanta::report::testing {

inline constexpr const char* kRevision = "0f3a5c1d9e8b7a6f5e4d3c2b1a0f9e8d7c6b5a49";
inline constexpr const char* kContentSHA =
    "3c1b0f2e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e";
inline constexpr const char* kBinarySHA =
    "9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9";
inline constexpr const char* kCorpusSHA =
    "d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1d2e3";
inline constexpr const char* kTraceSHA =
    "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988";

// The machine the fixed settings describe; none of it may reach a report.
inline constexpr const char* kHome = "/home/alice";
inline constexpr const char* kUser = "alice";
inline constexpr const char* kHost = "gpu-box-7.lab.example";
inline constexpr const char* kModelDir = "/home/alice/.korvanta/models/Qwen--Qwen3-30B-A3B";

// A managed local vLLM run with complete evidence, power readings, three
// trials and economics: everything a report can carry, and eligible.
result::BenchmarkResult completeLocalResult();

// Fixed clock (2026-01-15T10:04:05Z), run id bytes and system.
BuildOptions fixedOptions();

// A file under tests/report/testdata.
std::string testdata(const std::string& name);
std::string readFile(const std::string& path);

}  // namespace korvanta::report::testing
