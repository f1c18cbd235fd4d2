// rawMetadata: for every reproducibility input, whether it was captured, and
// whether the run may be ranked at all.
#include "core/json_writer.h"
#include "core/strings.h"
#include "report/internal.h"
#include "report/report.h"
#include "report/validate.h"
#include "result/result_json.h"

namespace korvanta::report {
namespace {

const char* captured(bool yes) { return yes ? "CAPTURED" : "UNKNOWN"; }

Json exactTokenTotals(const result::Benchmark& b) {
  Json t = Json::object();
  // A total is exact only when it was not estimated and is above zero; otherwise null is written
  // beside "UNKNOWN".
  const bool in = !b.InputTokensEstimated && b.TotalInputTokens > 0;
  const bool out = !b.OutputTokensEstimated && b.TotalOutputTokens > 0;
  // Zero is a valid cached count once it was observed, but the count may not exceed the input:
  // 1200 cached of 1000 input tokens is written as null.
  const bool cached = b.CachedPromptTokensObserved && b.TotalCachedPromptTokens >= 0 &&
                      b.TotalInputTokens > 0 && b.TotalInputTokens >= b.TotalCachedPromptTokens;
  t["inputTokens"] = in ? Json(b.TotalInputTokens) : Json(nullptr);
  t["inputCoverage"] = captured(in);
  t["outputTokens"] = out ? Json(b.TotalOutputTokens) : Json(nullptr);
  t["outputCoverage"] = captured(out);
  t["cachedTokens"] = cached ? Json(b.TotalCachedPromptTokens) : Json(nullptr);
  t["cachedCoverage"] = captured(cached);
  return t;
}

// The value argument is evaluated even when set is false, so callers can pass it unconditionally.
Json orNull(bool set, const std::string& value) { return set ? Json(value) : Json(nullptr); }

Json reproducibilityMetadata(const result::BenchmarkResult& r) {
  const auto& b = r.Benchmark;
  const auto& m = r.Model;
  const auto& e = r.Engine;
  Json j = Json::object();
  j["containerImageDigest"] = nullptr;
  j["containerCoverage"] = "UNKNOWN";

  // Zero stands for no seed, so a seed of 0 is reported as null and "UNKNOWN".
  j["workloadSeed"] = b.WorkloadSeed != 0 ? Json(b.WorkloadSeed) : Json(nullptr);
  j["workloadSeedCoverage"] = captured(b.WorkloadSeed != 0);

  // Version and checksum count only as a pair: if either is missing or malformed, both are written
  // as null.
  const bool corpus =
      !core::trim(b.WorkloadCorpusVersion).empty() && validSHA256(b.WorkloadCorpusSHA256);
  j["corpusVersion"] = orNull(corpus, core::trim(b.WorkloadCorpusVersion));
  j["corpusSHA256"] = orNull(corpus, core::trim(b.WorkloadCorpusSHA256));
  j["corpusCoverage"] = captured(corpus);

  const std::string protocol = core::trim(b.InferenceProtocol);
  const bool pinned = pinnedRequestProtocol(protocol);
  j["requestProtocol"] = orNull(pinned, protocol);
  j["protocolCoverage"] = captured(pinned);

  // The generator version must equal the constant exactly, without trimming, so a well-formed
  // trace checksum from another generator is dropped too.
  const bool trace =
      b.WorkloadGeneratorVersion == kGeneratorVersion && validSHA256(b.PromptTraceSHA256);
  j["generatorVersion"] = orNull(trace, b.WorkloadGeneratorVersion);
  j["promptTraceSHA256"] = orNull(trace, core::trim(b.PromptTraceSHA256));
  j["promptTraceCoverage"] = captured(trace);

  Json shape = Json::object();
  shape["scenario"] = b.Scenario;
  shape["profile"] = b.WorkloadProfile;
  // A prompt length of zero falls back to the input length: 0 and 512 give 512.
  shape["promptTokens"] = b.PromptTokens != 0 ? b.PromptTokens : b.InputTokens;
  shape["maxOutputTokens"] = b.MaxOutputTokens;
  shape["concurrency"] = b.Concurrency;
  shape["requests"] = b.Repetitions;
  shape["temperature"] = core::jsonNumber(b.Temperature);
  shape["streaming"] = true;
  j["requestShape"] = shape;

  // A valid checksum is not enough; it must also be marked as covering the full file, or it is
  // withheld.
  const bool binary = validSHA256(e.BinarySHA256) &&
                      core::trim(e.BinaryCoverage) == result::kBinaryCoverageFullFile;
  j["engineBinarySHA256"] = orNull(binary, core::trim(e.BinarySHA256));
  j["engineBinaryCoverage"] = binary ? std::string(result::kBinaryCoverageFullFile) : "UNKNOWN";

  const std::string revision = core::trim(m.Revision);
  j["modelRevision"] = orNull(!revision.empty(), revision);
  j["modelRevisionCoverage"] = captured(!revision.empty());

  // The checksum is accepted only with the expected manifest version and at least one file. The
  // version and the count are written below even when this fails, so the metadata still shows what
  // was recorded.
  const bool content = validSHA256(m.ContentSHA256) &&
                       m.ContentManifestVersion == result::kContentManifestVersion &&
                       m.ContentFileCount > 0;
  j["modelContentSHA256"] = orNull(content, core::trim(m.ContentSHA256));
  j["modelContentCoverage"] = content ? std::string(kModelContentCoverage) : "UNKNOWN";
  j["modelManifestVersion"] = m.ContentManifestVersion;
  j["modelContentFileCount"] = m.ContentFileCount;
  return j;
}

}  // namespace

// The first failing test decides, so the order sets which reason is reported: a run with estimated
// tokens and no engine version gives "UNRANKED_ESTIMATED_TOKENS". A new test must go where its
// reason should take precedence.
std::string measurementEligibility(const result::BenchmarkResult& r) {
  const auto& b = r.Benchmark;
  if (b.InputTokensEstimated || b.OutputTokensEstimated) return "UNRANKED_ESTIMATED_TOKENS";
  if (!b.WinnerValidated) return "UNRANKED_UNVALIDATED_WINNER";
  if (core::trim(r.Engine.Version).empty()) return "UNRANKED_INCOMPLETE_ENGINE_IDENTITY";
  if (!validRankableMeasurements(b)) return "UNRANKED_INVALID_MEASUREMENTS";
  if (!completeReproducibility(r)) return "UNRANKED_INCOMPLETE_REPRODUCIBILITY";
  return "RANKED_ELIGIBLE";
}

// The eligibility is taken as given and not worked out again, so the caller must pass the one that
// belongs to this same result.
Json buildRawMetadata(const result::BenchmarkResult& r, const std::string& eligibility) {
  const auto& b = r.Benchmark;
  Json j = Json::object();
  j["korvantaSchemaVersion"] = r.SchemaVersion;
  j["reason"] = r.Reason;
  j["measurementProvenance"] = r.MeasurementProvenance;
  Json metrics;
  result::to_json(metrics, b);
  j["benchmarkMetrics"] = metrics;
  j["exactTokenTotals"] = exactTokenTotals(b);
  j["reproducibility"] = reproducibilityMetadata(r);
  j["cachedPromptTokenCoverage"] = b.CachedPromptTokensObserved ? "OBSERVED" : "UNKNOWN";
  j["measurementEligibility"] = eligibility;
  // Revenue that rounds to zero at eight decimals, such as 0.000000004, adds no key.
  if (r.Economics && core::roundTo(r.Economics->RevenuePerHour, 8) != 0) {
    j["clientEconomicsTrust"] = "UNTRUSTED_REPORTED";
  }
  // Sorting at the end covers the nested objects as well, so the order of the assignments above
  // does not affect the output.
  return detail::sortedKeys(j);
}

}  // namespace korvanta::report
