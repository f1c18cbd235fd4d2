// Which measurements may reach the public leaderboard, and the exact refusal
// for each that may not.
#include "report/validate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "fixtures.h"
#include "report/errors.h"

namespace korvanta::report {
namespace {

using namespace testing;
using json = nlohmann::ordered_json;

// Both checks trim surrounding blanks, as the second row shows, but neither folds case, so 40
// upper-case hex digits are refused as a revision. A revision may have 40 or 64 digits, which is
// why a content hash passes both checks while a 40-digit commit passes only the second. 63 digits,
// or 63 followed by a g, pass neither.
TEST(Validate, SHA256AndImmutableRevision) {
  const std::string sha = kContentSHA;
  const std::string commit = kRevision;
  struct Case {
    std::string text;
    bool sha, revision;
  };
  const std::vector<Case> cases = {
      {sha, true, true},
      {" " + sha + "\n", true, true},
      {commit, false, true},
      {"0F3A5C1D9E8B7A6F5E4D3C2B1A0F9E8D7C6B5A49", false, false},
      {sha.substr(0, 63) + "g", false, false},
      {sha.substr(0, 63), false, false},
      {"main", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validSHA256(c.text), c.sha);
    EXPECT_EQ(validImmutableRevision(c.text), c.revision);
  }
}

// The unedited measurement is accepted, as the first row proves, so a refusal in a later row is
// due to that row's edit. Several edits go one past a limit, to fix exactly where it lies.
TEST(Validate, RankableMeasurements) {
  struct Case {
    std::string name;
    std::function<void(result::Benchmark&)> change;
    bool want;
  };
  // Ordering comparisons with NaN are false, so a test such as value <= 0 would let it through,
  // and positive infinity passes such a test as well. The check has to ask for finite numbers
  // explicitly.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Totals are bounded by the 99 successful requests, not the 100 attempted: 99 x 16777216 + 1
  // input tokens are refused although 100 requests could hold them, and so are 256 x 99 + 1 =
  // 25345 output tokens. Half of the int64 maximum times 99 does not fit in int64, so that row
  // must be refused without relying on a wrapped product.
  const std::vector<Case> cases = {
      {"99 of 100 with one timeout", [](auto&) {}, true},
      {"98 of 100 with two failures",
       [](auto& b) {
         // The outcomes still add up, 98 + 2 + 0 = 100, so the refusal comes from the share of
         // successes: 99 of 100 passes, 98 of 100 does not.
         b.SuccessfulRequests = 98;
         b.FailedRequests = 2;
         b.TimeoutRequests = 0;
       },
       false},
      {"outcomes short of the requests", [](auto& b) { b.TimeoutRequests = 0; }, false},
      {"negative failures",
       [](auto& b) {
         // The sum still holds, 99 - 1 + 2 = 100, so only a check on the sign of each count can
         // refuse this row.
         b.FailedRequests = -1;
         b.TimeoutRequests = 2;
       },
       false},
      {"input tokens 2^24",
       [](auto& b) {
         // The limit itself is allowed; the next row is one higher and refused. The input total
         // stays as the fixture has it, so it need not equal input tokens times requests.
         b.InputTokens = 16777216;
         b.PromptTokens = 16777216;
       },
       true},
      {"input tokens 2^24+1", [](auto& b) { b.InputTokens = 16777217; }, false},
      {"total input beyond 2^24 per request",
       [](auto& b) { b.TotalInputTokens = 99LL * 16777216 + 1; }, false},
      {"max output below output", [](auto& b) { b.MaxOutputTokens = 255; }, false},
      {"more output than the limit allows", [](auto& b) { b.TotalOutputTokens = 256 * 99 + 1; },
       false},
      {"max output times requests overflows",
       [](auto& b) { b.MaxOutputTokens = std::numeric_limits<int64_t>::max() / 2; }, false},
      {"no concurrency", [](auto& b) { b.Concurrency = 0; }, false},
      {"duration NaN", [nan](auto& b) { b.MeasurementDurationSeconds = nan; }, false},
      {"infinite rate", [inf](auto& b) { b.TokensPerSecond = inf; }, false},
      {"no requests per second", [](auto& b) { b.RequestsPerSecond = 0; }, false},
      {"no total rate", [](auto& b) { b.TotalTokensPerSecond = 0; }, false},
      {"cached above input", [](auto& b) { b.CachedPromptTokens = 513; }, false},
      {"total cached above total input", [](auto& b) { b.TotalCachedPromptTokens = 50689; }, false},
      {"cached ignored when not observed",
       [](auto& b) {
         // 9999 is far above the 513 refused earlier, but the flag says that no cached count was
         // observed, so the number is not held against the input.
         b.CachedPromptTokensObserved = false;
         b.CachedPromptTokens = 9999;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row, because change edits it in place and a leftover edit would
    // blur the cause of the next refusal.
    auto b = completeLocalResult().Benchmark;
    c.change(b);
    EXPECT_EQ(validRankableMeasurements(b), c.want);
  }
}

// The validation answers with the first broken rule and the messages are compared whole, so a
// reworded text fails here just as a reordered check does.
TEST(Validate, ResultRefusalsInOrderAndWordForWord) {
  struct Case {
    std::string name;
    std::function<void(result::BenchmarkResult&)> change;
    std::string want;  // empty: accepted
  };
  // Some fields are compared exactly as stored: the corpus hash with one trailing blank is
  // refused, although validSHA256 would trim it. An empty provenance is refused too, while
  // BenchmarkResult::Validate applies the local host rules to it.
  const std::vector<Case> cases = {
      {"complete", [](auto&) {}, ""},
      {"estimated before everything else",
       [](auto& r) {
         // Three rules are broken at once. The blank version and the missing provenance have rows
         // of their own below with other messages, so this row fixes that the estimated-token
         // check runs first.
         r.Benchmark.InputTokensEstimated = true;
         r.Engine.Version.clear();
         r.MeasurementProvenance.clear();
       },
       "Korvanta upload requires exact engine-reported input and output token counts; "
       "estimated-token results remain local only"},
      {"blank engine version", [](auto& r) { r.Engine.Version = "  "; },
       "Korvanta upload requires a captured nonblank engine version"},
      {"provenance as stored: empty fails", [](auto& r) { r.MeasurementProvenance.clear(); },
       "Korvanta upload requires explicit local_host_verified measurement provenance"},
      {"remote endpoint", [](auto& r) { r.MeasurementProvenance = "remote_endpoint_unverified"; },
       "Korvanta upload requires explicit local_host_verified measurement provenance"},
      {"requests per second 0", [](auto& r) { r.Benchmark.RequestsPerSecond = 0; },
       "Korvanta upload requires finite positive exact token totals, throughputs, duration, and "
       "complete request outcomes"},
      {"no seed", [](auto& r) { r.Benchmark.WorkloadSeed = 0; },
       "Korvanta upload requires a nonzero workload seed matching the measured benchmark"},
      {"corpus hash with a trailing blank",
       [](auto& r) { r.Benchmark.WorkloadCorpusSHA256 = std::string(kCorpusSHA) + " "; },
       "Korvanta upload requires the exact korvanta-natural-v1 corpus version/SHA-256 pair in "
       "lowercase"},
      {"other corpus", [](auto& r) { r.Benchmark.WorkloadCorpusVersion = "korvanta-natural-v0"; },
       "Korvanta upload requires the exact korvanta-natural-v1 corpus version/SHA-256 pair in "
       "lowercase"},
      {"older generator",
       [](auto& r) { r.Benchmark.WorkloadGeneratorVersion = "korvanta-prompt-generator-v1"; },
       "Korvanta upload requires the deterministic generator and matching lowercase prompt-trace "
       "SHA-256"},
      {"no prompt trace", [](auto& r) { r.Benchmark.PromptTraceSHA256.clear(); },
       "Korvanta upload requires the deterministic generator and matching lowercase prompt-trace "
       "SHA-256"},
      {"unpinned protocol", [](auto& r) { r.Benchmark.InferenceProtocol = "openai_responses"; },
       "Korvanta upload requires a pinned inference protocol matching the measured benchmark"},
      {"upper-case content hash",
       [](auto& r) { r.Model.ContentSHA256 = core::toUpper(kContentSHA); },
       "Korvanta upload requires a verified lowercase model content SHA-256"},
      {"no engine hash", [](auto& r) { r.Engine.BinarySHA256.clear(); },
       "Korvanta upload requires a verified lowercase engine binary SHA-256"},
      {"upper-case revision", [](auto& r) { r.Model.Revision = core::toUpper(kRevision); },
       "Korvanta upload requires a lowercase 40- or 64-hex immutable hub model revision"},
      {"branch name from ModelScope",
       [](auto& r) {
         // ModelScope counts as a hub and gets the same revision rule. A branch name can move to
         // other content later, so it does not pin the model.
         r.Engine.ModelSource = "modelscope";
         r.Model.Revision = "master";
       },
       "Korvanta upload requires a lowercase 40- or 64-hex immutable hub model revision"},
      {"local model pinned by its content",
       [](auto& r) {
         // For a local model the revision must be the content hash itself. The next row changes
         // only the source and keeps the hub commit, which is well formed but refused here.
         r.Engine.ModelSource = "local";
         r.Model.Revision = kContentSHA;
       },
       ""},
      {"local model with a hub revision", [](auto& r) { r.Engine.ModelSource = "local"; },
       "Korvanta upload requires local model revision to equal the canonical model content "
       "SHA-256"},
      {"custom source", [](auto& r) { r.Engine.ModelSource = "s3"; },
       "Korvanta upload refuses custom, external, or otherwise unpinnable model sources"},
      {"no manifest version", [](auto& r) { r.Model.ContentManifestVersion.clear(); },
       "Korvanta upload requires a complete korvanta-model-content-v1 model content manifest"},
      {"no manifest files", [](auto& r) { r.Model.ContentFileCount = 0; },
       "Korvanta upload requires a complete korvanta-model-content-v1 model content manifest"},
      {"coverage in lower case", [](auto& r) { r.Engine.BinaryCoverage = "full_file_sha256"; },
       "Korvanta upload requires FULL_FILE_SHA256 engine binary coverage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = completeLocalResult();
    c.change(r);
    auto s = ValidateResultForSubmission(r);
    if (c.want.empty()) {
      // The message is streamed only when the expectation fails, so error() is not called on an
      // accepted result.
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // ASSERT leaves the whole test, because the next line needs an error to read. Rows after a
      // wrongly accepted one do not run.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

// Calls the contract check directly on a reproducibility block built from the result, so that this
// one field can be varied. A higher version is refused too, not taken as compatible.
TEST(Validate, ProtocolSchemaVersionIsExact) {
  auto r = completeLocalResult();
  auto repro = reproducibilityFromResult(r);
  repro.ProtocolSchemaVersion = 2;
  auto s = validateReproducibilityContract("HUGGINGFACE", kRevision, repro, r.Benchmark);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Korvanta upload requires reproducibility.protocolSchemaVersion exactly 1");
  repro.ProtocolSchemaVersion = 1;
  // The source is matched without regard to case or surrounding blanks, so this spelling gets the
  // same rules as HUGGINGFACE above.
  EXPECT_TRUE(validateReproducibilityContract(" huggingface ", kRevision, repro, r.Benchmark));
}

// The stored document, changed the way a file on disk can be.
std::string storedReport(const std::function<void(json&)>& change) {
  // The text comes from the real builder and writer, and the "as built" row proves that it is
  // accepted unedited, so a refusal is due to the change alone.
  auto j =
      json::parse(toJSON(BuildReport(completeLocalResult(), "v0.1.1", "", {}, fixedOptions())));
  change(j);
  return j.dump();
}

// Works on JSON text instead of the struct, so it reaches states that a BenchmarkResult cannot
// express, such as an absent key or two copies of one value that disagree.
TEST(Validate, StoredReportRefusalsInOrderAndWordForWord) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string want;
  };
  // The report holds some facts twice and the copies are checked against each other: a
  // workloadSeed of 7 in reproducibility no longer matches the metrics in rawMetadata. 101
  // repetitions break the sum of outcomes, since the fixture accounts for 100. An erased
  // protocolSchemaVersion gets the same refusal as a wrong one and is not taken to be 1.
  const std::vector<Case> cases = {
      {"as built", [](json&) {}, ""},
      {"no run id", [](json& j) { j["clientRunId"] = " "; },
       "persisted Korvanta report payload is missing clientRunId"},
      {"run id before everything",
       [](json& j) {
         // The engine version is blanked as well, yet the answer is still the run id, so that
         // check comes first. An absent key and a blank string are treated alike.
         j.erase("clientRunId");
         j["engine"]["version"] = "";
       },
       "persisted Korvanta report payload is missing clientRunId"},
      {"estimated label",
       [](json& j) { j["rawMetadata"]["measurementEligibility"] = "UNRANKED_ESTIMATED_TOKENS"; },
       "Korvanta upload refuses persisted reports with estimated token measurements"},
      {"estimated metrics",
       [](json& j) { j["rawMetadata"]["benchmarkMetrics"]["output_tokens_estimated"] = true; },
       "Korvanta upload refuses persisted reports with estimated token measurements"},
      {"no engine version", [](json& j) { j["engine"]["version"] = ""; },
       "Korvanta upload requires a captured nonblank engine version"},
      {"remote provenance",
       [](json& j) { j["rawMetadata"]["measurementProvenance"] = "remote_endpoint_unverified"; },
       "Korvanta upload requires explicit local_host_verified measurement provenance"},
      {"metrics changed on disk",
       [](json& j) { j["rawMetadata"]["benchmarkMetrics"]["repetitions"] = 101; },
       "Korvanta upload requires finite positive exact token totals, throughputs, duration, and "
       "complete request outcomes"},
      {"seed changed on disk", [](json& j) { j["reproducibility"]["workloadSeed"] = 7; },
       "Korvanta upload requires a nonzero workload seed matching the measured benchmark"},
      {"no schema version", [](json& j) { j["reproducibility"].erase("protocolSchemaVersion"); },
       "Korvanta upload requires reproducibility.protocolSchemaVersion exactly 1"},
      {"custom source", [](json& j) { j["model"]["source"] = "CUSTOM"; },
       "Korvanta upload refuses custom, external, or otherwise unpinnable model sources"},
      {"local without its path hash",
       [](json& j) {
         // The revision already equals the content hash, which leaves localPathHash as the one
         // field at fault. The right form is not enough; it must carry the same digest.
         j["model"]["source"] = "local";
         j["model"]["revision"] = kContentSHA;
         j["model"]["localPathHash"] = "sha256:" + std::string(64, '0');
       },
       "Korvanta upload requires LOCAL model.localPathHash to equal sha256:modelContentSha256"},
      {"local with its path hash",
       [](json& j) {
         // The source is in upper case here and in lower case in the row before; both spellings
         // lead to the local rules.
         j["model"]["source"] = "LOCAL";
         j["model"]["revision"] = kContentSHA;
         j["model"]["localPathHash"] = "sha256:" + std::string(kContentSHA);
       },
       ""},
      {"content coverage unknown",
       [](json& j) { j["rawMetadata"]["reproducibility"]["modelContentCoverage"] = "UNKNOWN"; },
       "Korvanta upload requires complete local model and engine provenance coverage"},
      {"no content files",
       [](json& j) { j["rawMetadata"]["reproducibility"]["modelContentFileCount"] = 0; },
       "Korvanta upload requires complete local model and engine provenance coverage"},
      {"revision not captured",
       [](json& j) { j["rawMetadata"]["reproducibility"]["modelRevisionCoverage"] = "UNKNOWN"; },
       "Korvanta upload requires complete local model and engine provenance coverage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ValidateReportPayload(storedReport(c.change));
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      // An accepted report has no error, and the checks below read one.
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    // A refusal by rule is terminal: the same stored text would break the same rule on another
    // try.
    EXPECT_TRUE(isTerminalUploadError(s.error()));
  }
}

// Covers text cut short, a wrong top-level type and members of the wrong JSON type. Nothing is
// coerced: a seed given as a string is not converted, and version 1.5 is not cut down to 1.
TEST(Validate, UndecodableStoredReport) {
  const std::vector<std::string> cases = {
      "{\"clientRunId\":",
      "[1,2]",
      R"({"clientRunId":"x","reproducibility":{"workloadSeed":"7"}})",
      R"({"clientRunId":"x","reproducibility":{"protocolSchemaVersion":1.5}})",
      R"({"clientRunId":"x","rawMetadata":{"benchmarkMetrics":[]}})",
      R"({"clientRunId":"x","model":"qwen"})"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto s = ValidateReportPayload(text);
    ASSERT_FALSE(s);
    // With position 0, rfind can match only at the start, so this tests the prefix. The rest of
    // the message is left open.
    EXPECT_EQ(s.error().message().rfind("decode persisted Korvanta report payload: ", 0), 0u)
        << s.error().message();
    // Unlike a refusal by rule, a decoding failure is not terminal.
    EXPECT_FALSE(isTerminalUploadError(s.error()));
  }
  // null decodes like a report without any content instead of failing, so it gets as far as the
  // run id check.
  auto empty = ValidateReportPayload("null");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "persisted Korvanta report payload is missing clientRunId");
}

}  // namespace
}  // namespace korvanta::report
