// The rules that decide whether a measurement may reach the public leaderboard:
// only what another party could reproduce. One check runs on a result before a
// report is built, the same rules run on a stored report document just before
// upload, and two predicates label every report's eligibility. Every refusal
// names the missing property; the texts are shown to users as they are.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "report/report.h"
#include "result/result.h"

namespace korvanta::report {

inline constexpr int kProtocolSchemaVersion = 1;
inline constexpr std::string_view kCorpusVersion = "korvanta-natural-v1";
inline constexpr std::string_view kGeneratorVersion = "korvanta-prompt-generator-v2";
inline constexpr std::string_view kModelContentCoverage = "FULL_TREE_SHA256";
inline constexpr std::string_view kModelRevisionCoverage = "CAPTURED";
inline constexpr int64_t kMaxInputTokensPerRequest = int64_t{1} << 24;
inline constexpr int64_t kMaxSuccessfulRequests = (int64_t{1} << 39) - 1;
inline constexpr double kMinSuccessShare = 0.99;

// One of the three pinned request protocols.
bool pinnedRequestProtocol(std::string_view protocol);

// 64 lower-case hex digits after trimming.
bool validSHA256(std::string_view text);
// A Git commit id (40) or a content hash (64), lower-case hex, after trimming.
bool validImmutableRevision(std::string_view text);

bool validRankableMeasurements(const result::Benchmark& b);
core::Status validateReproducibilityContract(std::string_view sourceClass,
                                             std::string_view modelRevision,
                                             const Reproducibility& repro,
                                             const result::Benchmark& b);
core::Status validateSubmissionMetadata(std::string_view provenance, std::string_view sourceClass,
                                        std::string_view modelRevision, const result::Benchmark& b,
                                        const Reproducibility& repro);
bool completeReproducibility(const result::BenchmarkResult& r);

// Whether the result may be submitted at all.
core::Status ValidateResultForSubmission(const result::BenchmarkResult& r);

// The same rules on a report document exactly as it will be sent. Refusals from
// the missing run id on carry a terminalUploadError payload: the document will
// never be accepted as it is.
core::Status ValidateReportPayload(std::string_view payload);

}  // namespace korvanta::report
