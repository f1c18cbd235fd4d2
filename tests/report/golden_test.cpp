// Whole documents, byte for byte: what other people compare their machines
// against. KORVANTA_UPDATE_GOLDEN=1 rewrites the fixtures (review the diff).
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "fixtures.h"
#include "report/report.h"
#include "report/validate.h"
#include "support/env_guard.h"

namespace korvanta::report {
namespace {

using namespace testing;

// Times are written with the local offset; the fixtures hold UTC.
class UTCZone {
 public:
  UTCZone() : guard_("TZ", "UTC") { ::tzset(); }
  ~UTCZone() { ::tzset(); }

 private:
  korvanta::testing::EnvGuard guard_;
};

void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = testdata(name);
  if (!core::getEnv("KORVANTA_UPDATE_GOLDEN").empty()) {
    std::ofstream(path, std::ios::binary) << got;
  }
  const std::string want = readFile(path);
  if (got == want) return;
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  auto around = [&](const std::string& s) { return s.substr(at < 80 ? 0 : at - 80, 160); };
  ADD_FAILURE() << name << " differs at byte " << at << "\n got: ..." << around(got)
                << "\nwant: ..." << around(want);
}

result::BenchmarkResult loadResult(const std::string& name) {
  auto r = result::fromJSON(readFile(testdata(name)));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r.value_or(result::BenchmarkResult{});
}

TEST(ReportGolden, ManagedLocalRunWithEvidencePowerAndTrials) {
  UTCZone utc;
  const auto res = completeLocalResult();
  ASSERT_TRUE(ValidateResultForSubmission(res));
  auto rep =
      BuildReport(res, "v0.1.1", "PUBLIC", {{"zeta", "last"}, {"alpha", "first"}}, fixedOptions());
  EXPECT_EQ(rep.RawMetadata["measurementEligibility"], "RANKED_ELIGIBLE");
  expectGolden("managed_local_report.json", toJSON(rep));
  // The document as sent passes the upload checks.
  EXPECT_TRUE(ValidateReportPayload(toJSON(rep)));
}

// The result `korvanta bench --endpoint http://127.0.0.1:PORT/v1 --model
// qwen-qwen3-0.6b --pull-model=false --korvanta-submit=false --quick-test`
// printed against a loopback OpenAI-compatible server.
TEST(ReportGolden, RemoteEndpointQuickTestIsNotEligible) {
  UTCZone utc;
  const auto res = loadResult("remote_endpoint_result.json");
  ASSERT_EQ(res.MeasurementProvenance, result::kProvenanceRemote);
  auto rep = BuildReport(res, "v0.1.1", "", {}, fixedOptions());
  expectGolden("remote_endpoint_report.json", toJSON(rep));

  EXPECT_EQ(rep.RawMetadata["measurementProvenance"], "remote_endpoint_unverified");
  // A quick test never validates its winner, so the run is not ranked.
  EXPECT_EQ(rep.RawMetadata["measurementEligibility"], "UNRANKED_UNVALIDATED_WINNER");
  // An endpoint run has no engine identity; that is the first refusal.
  auto refused = ValidateResultForSubmission(res);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Korvanta upload requires a captured nonblank engine version");
  // Even with one, the remote provenance keeps it off the leaderboard, as a
  // result and as a stored document.
  auto withVersion = res;
  withVersion.Engine.Version = "0.8.5";
  refused = ValidateResultForSubmission(withVersion);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Korvanta upload requires explicit local_host_verified measurement provenance");
  auto stored =
      ValidateReportPayload(toJSON(BuildReport(withVersion, "v0.1.1", "", {}, fixedOptions())));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(),
            "Korvanta upload requires explicit local_host_verified measurement provenance");
}

}  // namespace
}  // namespace korvanta::report
