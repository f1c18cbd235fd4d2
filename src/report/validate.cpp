/*
 * Decides whether a benchmark result and its reproducibility claims are complete and consistent
 * enough to submit, and gives the reason for the first rule that fails.
 * ValidateResultForSubmission checks what only the full result carries and hands the shared part
 * to validateSubmissionMetadata, which takes provenance, then the measured numbers, then the
 * reproducibility contract. The contract compares the claimed seed, corpus, generator, prompt
 * trace and protocol with what the benchmark recorded. completeReproducibility runs that contract
 * without the measurement rules and answers yes or no. No state is kept, so the order of the
 * refusals decides only which message a user sees.
 */
#include "report/validate.h"

#include <cmath>
#include <limits>

#include "core/strings.h"
#include "report/errors.h"
#include "result/result.h"

namespace korvanta::report {
namespace {

// True for an empty string too, so callers must also check the length.
bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool finitePositive(double v) { return std::isfinite(v) && v > 0; }

core::Error refusal(std::string_view message) { return core::Error(std::string(message)); }

}  // namespace

bool pinnedRequestProtocol(std::string_view protocol) {
  return protocol == "openai_completions_sse" || protocol == "openai_chat_completions_sse" ||
         protocol == "openai_chat_completions_vlm_sse";
}

bool validSHA256(std::string_view text) {
  auto t = core::trimView(text);
  return t.size() == 64 && lowerHex(t);
}

bool validImmutableRevision(std::string_view text) {
  auto t = core::trimView(text);
  return (t.size() == 40 || t.size() == 64) && lowerHex(t);
}

bool validRankableMeasurements(const result::Benchmark& b) {
  const int64_t reps = b.Repetitions, ok = b.SuccessfulRequests, failed = b.FailedRequests,
                timeouts = b.TimeoutRequests;
  // Counts must be above zero before going on: later steps divide by reps and ok.
  if (b.InputTokens <= 0 || b.OutputTokens <= 0 || b.TotalInputTokens <= 0 ||
      b.TotalOutputTokens <= 0 || b.MaxOutputTokens <= 0 || b.Concurrency <= 0 || reps <= 0 ||
      ok <= 0) {
    return false;
  }
  if (b.MaxOutputTokens < b.OutputTokens) return false;
  // The outcomes must add up to the repetitions: 100 runs may split into 99 successes and 1
  // timeout, but 99 successes with nothing else recorded are refused.
  if (failed < 0 || timeouts < 0 || ok > reps || failed > reps - ok ||
      ok + failed + timeouts != reps) {
    return false;
  }
  // 99 of 100 is just enough; 98 of 100 is not.
  if (static_cast<double>(ok) / static_cast<double>(reps) < kMinSuccessShare) return false;
  if (b.InputTokens > kMaxInputTokensPerRequest || ok > kMaxSuccessfulRequests) return false;
  // Tests by division first, so that the product in the next check cannot overflow.
  if (b.MaxOutputTokens > std::numeric_limits<int64_t>::max() / ok) return false;
  if (b.MaxOutputTokens * ok < b.TotalOutputTokens) return false;
  // This product cannot overflow: ok is at most 2^39 - 1 and the factor is 2^24, so it stays below
  // 2^63.
  if (b.TotalInputTokens > ok * kMaxInputTokensPerRequest) return false;
  // Cached counts are judged only when flagged as observed; otherwise their values have no effect
  // on the outcome.
  if (b.CachedPromptTokensObserved) {
    if (b.CachedPromptTokens < 0 || b.CachedPromptTokens > b.InputTokens) return false;
    if (b.TotalCachedPromptTokens < 0 || b.TotalCachedPromptTokens > b.TotalInputTokens) {
      return false;
    }
  }
  return finitePositive(b.TokensPerSecond) && finitePositive(b.InputTokensPerSecond) &&
         finitePositive(b.TotalTokensPerSecond) && finitePositive(b.RequestsPerSecond) &&
         finitePositive(b.MeasurementDurationSeconds);
}

core::Status validateReproducibilityContract(std::string_view sourceClass,
                                             std::string_view modelRevision,
                                             const Reproducibility& p, const result::Benchmark& b) {
  if (p.ProtocolSchemaVersion != kProtocolSchemaVersion) {
    return core::fail(
        core::errorf("Korvanta upload requires reproducibility.protocolSchemaVersion exactly {}",
                     kProtocolSchemaVersion));
  }
  // Zero counts as no seed, so two unset seeds do not pass as a match.
  if (p.WorkloadSeed == 0 || p.WorkloadSeed != b.WorkloadSeed) {
    return core::fail(refusal(
        "Korvanta upload requires a nonzero workload seed matching the measured benchmark"));
  }
  // The version must equal both the pinned constant and the measured one, so a benchmark run on
  // another corpus is refused even if the claim agrees with it.
  if (p.CorpusVersion != kCorpusVersion || p.CorpusVersion != b.WorkloadCorpusVersion ||
      !validSHA256(p.CorpusSHA256) || p.CorpusSHA256 != b.WorkloadCorpusSHA256) {
    return core::fail(core::errorf(
        "Korvanta upload requires the exact {} corpus version/SHA-256 pair in lowercase",
        kCorpusVersion));
  }
  if (p.GeneratorVersion != kGeneratorVersion || p.GeneratorVersion != b.WorkloadGeneratorVersion ||
      !validSHA256(p.PromptTraceSHA256) || p.PromptTraceSHA256 != b.PromptTraceSHA256) {
    return core::fail(refusal(
        "Korvanta upload requires the deterministic generator and matching lowercase prompt-trace "
        "SHA-256"));
  }
  // Only the claimed protocol is trimmed; the measured one must match the result exactly.
  const std::string protocol = core::trim(p.RequestProtocol);
  if (!pinnedRequestProtocol(protocol) || protocol != b.InferenceProtocol) {
    return core::fail(refusal(
        "Korvanta upload requires a pinned inference protocol matching the measured benchmark"));
  }
  // Only the form is checked here, for this hash and for the engine's below.
  if (!validSHA256(p.ModelContentSHA256)) {
    return core::fail(
        refusal("Korvanta upload requires a verified lowercase model content SHA-256"));
  }
  if (!validSHA256(p.EngineBinarySHA256)) {
    return core::fail(
        refusal("Korvanta upload requires a verified lowercase engine binary SHA-256"));
  }
  // The source class decides what pins the model. For a hub it is a hash of 40 or 64 digits, so a
  // branch name such as "main" fails; for a local model it is the content hash itself.
  const std::string source = core::toUpper(core::trim(sourceClass));
  const std::string revision = core::trim(modelRevision);
  if (source == "HUGGINGFACE" || source == "MODELSCOPE") {
    if (!validImmutableRevision(revision)) {
      return core::fail(refusal(
          "Korvanta upload requires a lowercase 40- or 64-hex immutable hub model revision"));
    }
    return {};
  }
  if (source == "LOCAL") {
    if (revision != p.ModelContentSHA256) {
      return core::fail(refusal(
          "Korvanta upload requires local model revision to equal the canonical model content "
          "SHA-256"));
    }
    return {};
  }
  return core::fail(
      refusal("Korvanta upload refuses custom, external, or otherwise unpinnable model sources"));
}

core::Status validateSubmissionMetadata(std::string_view provenance, std::string_view sourceClass,
                                        std::string_view modelRevision, const result::Benchmark& b,
                                        const Reproducibility& repro) {
  if (provenance != result::kProvenanceLocal) {
    return core::fail(
        refusal("Korvanta upload requires explicit local_host_verified measurement provenance"));
  }
  if (!validRankableMeasurements(b)) {
    return core::fail(refusal(
        "Korvanta upload requires finite positive exact token totals, throughputs, duration, and "
        "complete request outcomes"));
  }
  return validateReproducibilityContract(sourceClass, modelRevision, repro, b);
}

// Leaves out provenance, the measured numbers, the estimated-token flags and the engine version,
// so true here does not mean that ValidateResultForSubmission accepts the result.
bool completeReproducibility(const result::BenchmarkResult& r) {
  return validateReproducibilityContract(reportModelSource(r.Engine.ModelSource), r.Model.Revision,
                                         reproducibilityFromResult(r), r.Benchmark)
             .has_value() &&
         r.Model.ContentManifestVersion == result::kContentManifestVersion &&
         r.Model.ContentFileCount > 0 && r.Engine.BinaryCoverage == result::kBinaryCoverageFullFile;
}

core::Status ValidateResultForSubmission(const result::BenchmarkResult& r) {
  const auto& b = r.Benchmark;
  // validRankableMeasurements does not look at these flags, so estimated counts could pass it if
  // they were not stopped here.
  if (b.InputTokensEstimated || b.OutputTokensEstimated) {
    return core::fail(
        refusal("Korvanta upload requires exact engine-reported input and output token counts; "
                "estimated-token results remain local only"));
  }
  if (core::trim(r.Engine.Version).empty()) {
    return core::fail(refusal("Korvanta upload requires a captured nonblank engine version"));
  }
  if (auto s = validateSubmissionMetadata(r.MeasurementProvenance,
                                          reportModelSource(r.Engine.ModelSource), r.Model.Revision,
                                          b, reproducibilityFromResult(r));
      !s) {
    return s;
  }
  // The manifest and coverage rules here and below also stand in completeReproducibility; change
  // both together, or the two would disagree about the same result.
  if (r.Model.ContentManifestVersion != result::kContentManifestVersion ||
      r.Model.ContentFileCount <= 0) {
    return core::fail(core::errorf("Korvanta upload requires a complete {} model content manifest",
                                   result::kContentManifestVersion));
  }
  if (r.Engine.BinaryCoverage != result::kBinaryCoverageFullFile) {
    return core::fail(refusal("Korvanta upload requires FULL_FILE_SHA256 engine binary coverage"));
  }
  return {};
}

}  // namespace korvanta::report
