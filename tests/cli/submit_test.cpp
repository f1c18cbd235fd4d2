// Uploads against a loopback fake of the results service: keys, the one retry
// with a new guest key, the upload log, and that no key ever shows.
#include "cli/submit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/runner.h"
#include "core/time.h"
#include "report/fixtures.h"
#include "report/validate.h"
#include "support/env_guard.h"
#include "support/fake_results_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

namespace fs = std::filesystem;
using testing::ResultsService;
using testing::TempDir;

using testing::readText;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  // With an error code, a missing folder gives an empty list instead of an exception, so tests can
  // count files in a folder that was never made.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  // Directory order is unspecified. Sorted, a report comes before its answer, since ".json" sorts
  // ahead of ".response.json".
  std::sort(names.begin(), names.end());
  return names;
}

using testing::allText;

// Passes the submission checks as it is, so a test that wants a refusal changes just one field.
result::BenchmarkResult eligible() { return report::testing::completeLocalResult(); }

// A key file without a mark of whose key it is: the user's.
std::string keyFileText(const std::string& key) {
  // Doubled braces are literal braces to fmt. The layout follows what the program writes, minus
  // the "kind" field.
  return fmt::format("{{\n  \"key\": \"{}\",\n  \"createdAt\": \"2026-01-15T10:04:05Z\"\n}}\n",
                     key);
}

// A guest key the program cached.
std::string guestKeyFileText(const std::string& key) {
  // The "kind" field is the only difference from a user's key file, and it decides whether a
  // refused key may be replaced.
  return fmt::format(
      "{{\n  \"key\": \"{}\",\n  \"createdAt\": \"2026-01-15T10:04:05Z\",\n  \"kind\": "
      "\"guest\"\n}}\n",
      key);
}

// A submission into a private key file and log folder.
struct Upload {
  TempDir dir;
  ResultsService service;
  KorvantaSubmission request;
  std::vector<std::string> said;  // the lines for the user

  Upload() {
    request.Result = eligible();
    // The trailing slash is deliberate: the request paths checked below must come out without a
    // doubled slash.
    request.ServerURL = service.url() + "/";
    request.Visibility = "PUBLIC";
    // The keys folder does not exist yet, so saving a key has to create it.
    request.KeyFile = dir.join("keys/korvanta-key.json");
    request.LogDir = dir.join("reports");
    // The closure captures this, so an Upload must stay where it was constructed.
    request.Say = [this](std::string_view line) { said.emplace_back(line); };
  }
  core::Result<report::SubmitResponse> submit() {
    return submitKorvanta(core::Context::background(), request);
  }
  // A missing or unreadable key becomes a fixed text, so the tables can expect "no key file" like
  // any other value.
  std::string storedKey() { return readKorvantaKey(request.KeyFile).value_or("<no key file>"); }
};

TEST(SubmitKorvanta, GuestKeyIsCreatedCachedAndUsed) {
  Upload u;
  // Only the first key the service hands out is accepted, so the upload succeeds only if that very
  // key is used.
  u.service.acceptedKeys = {ResultsService::guestKey(1)};
  auto sent = u.submit();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->ReportID, ResultsService::reportID(1));
  EXPECT_EQ(sent->Status, "ACCEPTED");

  auto seen = u.service.requests();
  // With no key given and none cached, one request fetches a guest key and the next sends the
  // report. The first carries no key, as there is none yet.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/guest-keys");
  EXPECT_EQ(seen[0].key, "");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"intendedUse", kGuestKeyUse}}));
  EXPECT_EQ(seen[1].path, "/api/v1/reports");
  EXPECT_EQ(seen[1].key, "kv_guest_1");

  // The key file: indented JSON with the key and when it was written.
  const std::string keyText = readText(u.request.KeyFile);
  EXPECT_EQ(testing::fileMode(u.request.KeyFile), 0600u);
  EXPECT_EQ(testing::fileMode(u.dir.join("keys")), 0700u);
  // The creation time differs on each run, so the text is checked up to it and after it, and the
  // time itself is parsed separately.
  EXPECT_TRUE(keyText.starts_with("{\n  \"key\": \"kv_guest_1\",\n  \"createdAt\": \"")) << keyText;
  EXPECT_TRUE(keyText.ends_with(",\n  \"kind\": \"guest\"\n}\n")) << keyText;
  // Nothing went wrong with saving, so the user is told nothing about the new key.
  EXPECT_TRUE(u.said.empty());
  EXPECT_TRUE(core::parseRFC3339(nlohmann::json::parse(keyText)["createdAt"].get<std::string>()));

  // The log pair, named after the report id; the document is the one sent.
  const std::string base = u.request.LogDir + "/korvanta-upload-" + sent->ReportID;
  EXPECT_EQ(filesIn(u.request.LogDir),
            (std::vector<std::string>{"korvanta-upload-" + sent->ReportID + ".json",
                                      "korvanta-upload-" + sent->ReportID + ".response.json"}));
  EXPECT_EQ(testing::fileMode(u.request.LogDir), 0700u);
  EXPECT_EQ(testing::fileMode(base + ".json"), 0600u);
  EXPECT_EQ(testing::fileMode(base + ".response.json"), 0600u);
  const std::string doc = readText(base + ".json");
  EXPECT_TRUE(doc.starts_with("{\n  \"")) << doc.substr(0, 40);
  EXPECT_TRUE(doc.ends_with("}\n"));
  // Compared as parsed JSON, so the log may be indented for reading while its content must equal
  // the body that was sent.
  EXPECT_EQ(nlohmann::json::parse(doc), nlohmann::json::parse(seen[1].body));
  const std::string answerText = readText(base + ".response.json");
  EXPECT_TRUE(answerText.ends_with("}\n"));
  auto answer = nlohmann::json::parse(answerText);
  // The log keeps the server address as it was given, trailing slash included.
  EXPECT_EQ(answer["server"], u.request.ServerURL);
  EXPECT_EQ(answer["response"],
            (nlohmann::json{{"reportId", sent->ReportID}, {"status", "ACCEPTED"}}));
  // The field is there only for a failed upload, so its absence marks success.
  EXPECT_FALSE(answer.contains("error"));
  EXPECT_TRUE(core::parseRFC3339(answer["loggedAt"].get<std::string>()));
}

// Where the key comes from and what a refusal of it does: a guest key is
// replaced once, and only once its successor is there; a key of the user's is
// never deleted or replaced, and the error names where it came from.
TEST(SubmitKorvanta, KeySourcesAndTheOneRetry) {
  struct Case {
    std::string name;
    std::string givenKey;
    // With nullopt no file is written. Text that does not parse and an empty key both count as
    // having no key, so those cases begin with a request for a guest key.
    std::optional<std::string> keyFile;  // contents before the upload
    std::set<std::string> accepted;
    // Shows the limit on retries: kv_expired is refused, a guest key is fetched and the report
    // goes out again, three requests in all. If kv_guest_1 is refused too, there is no fourth.
    std::vector<std::string> paths;  // requests in order
    std::string lastKey;             // the key of the last upload
    std::string storedAfter;         // key file afterwards
    bool ok;
    // Left empty where the error must not blame a key of the user's, which includes each failure
    // with a guest key.
    std::string named = "";  // the refused key's source, named in the error
    // Only invalid_api_key is about the key. invalid_client_code also comes with status 401, but a
    // new key would not help, so one request is made and the cached key stays.
    std::string refusalCode = "invalid_api_key";
    // The service answers 201 when it issues a key. With 503 none comes, and the old key must
    // still be in the file.
    int guestKeyStatus = 201;
  } cases[] = {
      {"a cached key is reused",
       "",
       guestKeyFileText("kv_cached"),
       {"kv_cached"},
       {"/api/v1/reports"},
       "kv_cached",
       "kv_cached",
       true},
      {"a refused guest key is replaced once",
       "",
       guestKeyFileText("kv_expired"),
       {"kv_guest_1"},
       {"/api/v1/reports", "/api/v1/guest-keys", "/api/v1/reports"},
       "kv_guest_1",
       "kv_guest_1",
       true},
      {"the new guest key refused too ends it",
       "",
       guestKeyFileText("kv_expired"),
       {},
       {"/api/v1/reports", "/api/v1/guest-keys", "/api/v1/reports"},
       "kv_guest_1",
       "kv_guest_1",
       false},
      {"a refused guest key stays when no new one comes",
       "",
       guestKeyFileText("kv_expired"),
       {},
       {"/api/v1/reports", "/api/v1/guest-keys"},
       "kv_expired",
       "kv_expired",
       false,
       "",
       "invalid_api_key",
       503},
      {"a refused client code touches no key",
       "",
       guestKeyFileText("kv_cached"),
       {},
       {"/api/v1/reports"},
       "kv_cached",
       "kv_cached",
       false,
       "",
       "invalid_client_code"},
      {"a refused key saved by login is kept and named",
       "",
       keyFileText("kv_saved"),
       {},
       {"/api/v1/reports"},
       "kv_saved",
       "kv_saved",
       false,
       "the key file "},
      {"a damaged key file gets a guest key",
       "",
       "{\"key\": \"kv_half",
       {"kv_guest_1"},
       {"/api/v1/guest-keys", "/api/v1/reports"},
       "kv_guest_1",
       "kv_guest_1",
       true},
      {"an empty key in the file gets a guest key",
       "",
       keyFileText(""),
       {"kv_guest_1"},
       {"/api/v1/guest-keys", "/api/v1/reports"},
       "kv_guest_1",
       "kv_guest_1",
       true},
      {"a given key wins over the cached one",
       "kv_user",
       guestKeyFileText("kv_cached"),
       {"kv_user", "kv_cached"},
       {"/api/v1/reports"},
       "kv_user",
       "kv_cached",
       true},
      {"a refused given key is named and the key file left alone",
       "kv_user",
       guestKeyFileText("kv_cached"),
       {"kv_cached"},
       {"/api/v1/reports"},
       "kv_user",
       "kv_cached",
       false,
       "KORVANTA_API_KEY"},
      {"a given key needs no key file",
       "kv_user",
       std::nullopt,
       {"kv_user"},
       {"/api/v1/reports"},
       "kv_user",
       "<no key file>",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upload u;
    u.service.acceptedKeys = c.accepted;
    u.service.refusalCode = c.refusalCode;
    u.service.guestKeyStatus = c.guestKeyStatus;
    u.request.APIKey = c.givenKey;
    // Set even where no key is given; the error must then name the key file or nothing, not this
    // source.
    u.request.APIKeySource = "KORVANTA_API_KEY";
    if (c.keyFile) u.dir.write("keys/korvanta-key.json", *c.keyFile, 0600);
    // One submit includes the retry, so each case leaves a single pair of log files, even where
    // the report was sent twice.
    auto sent = u.submit();
    EXPECT_EQ(sent.has_value(), c.ok) << (sent ? sent->ReportID : sent.error().message());
    EXPECT_EQ(u.service.paths(), c.paths);
    auto reports = u.service.requests();
    // Requests for a guest key are dropped, leaving the reports, so that the last one shows which
    // key was finally tried.
    std::erase_if(reports, [](const auto& r) { return r.path != "/api/v1/reports"; });
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().key, c.lastKey);
    EXPECT_EQ(u.storedKey(), c.storedAfter);
    if (!c.ok) {
      const std::string text = sent.error().message();
      // Holds for the case with the 503 as well: the user sees why the report was refused, not
      // that fetching another key failed.
      EXPECT_TRUE(text.contains("status 401")) << text;
      // The test keys all start with kv_, so one search finds any of them. The marker required
      // next shows that a key was replaced in the text and not just absent from it.
      EXPECT_FALSE(text.contains("kv_")) << text;
      EXPECT_TRUE(text.contains("[REDACTED_SECRET]")) << text;
      const std::string refused = "the results service refused the API key from " + c.named;
      // With a source named, both the sentence and the login hint must appear. With none, the two
      // must not appear together.
      EXPECT_EQ(text.contains(refused) && text.contains("`korvanta login`"), !c.named.empty())
          << text;
    }
    // However it went, the attempt is logged, and no key is in the log.
    EXPECT_EQ(filesIn(u.request.LogDir).size(), 2u);
    // The text of both files is searched, the report and the answer, since an error copied into
    // the answer could carry a key.
    const std::string logs = allText(u.request.LogDir);
    EXPECT_FALSE(logs.contains("kv_")) << logs;
  }
}

// A guest key that cannot be cached still serves this upload.
TEST(SubmitKorvanta, AGuestKeyThatCannotBeSavedIsStillUsed) {
  Upload u;
  u.service.acceptedKeys = {"kv_guest_1"};
  // A regular file takes the name of the key folder, so the folder cannot be made and saving
  // fails, while fetching the key still works.
  u.dir.write("keys", "a file where the key folder should be");
  auto sent = u.submit();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(u.service.paths(), (std::vector<std::string>{"/api/v1/guest-keys", "/api/v1/reports"}));
  // Exactly one line: the user learns that the next upload will fetch another key, but this one
  // goes on.
  ASSERT_EQ(u.said.size(), 1u);
  EXPECT_TRUE(u.said[0].starts_with(
      "[!] The new guest key could not be saved, so the next upload asks for another: "))
      << u.said[0];
  EXPECT_FALSE(u.said[0].contains("kv_guest_1"));
}

TEST(SubmitKorvanta, IneligibleResultIsRefusedBeforeAnything) {
  Upload u;
  // The only field changed, and a key is given as well, so neither a missing key nor another gap
  // in the result can be the cause.
  u.request.Result.MeasurementProvenance = std::string(result::kProvenanceRemote);
  u.request.APIKey = "kv_user";
  auto sent = u.submit();
  ASSERT_FALSE(sent);
  // The error is the validator's own, passed on unchanged.
  EXPECT_EQ(sent.error().message(),
            report::ValidateResultForSubmission(u.request.Result).error().message());
  EXPECT_TRUE(sent.error().message().starts_with("Korvanta upload requires"))
      << sent.error().message();
  // No request, no log and no key file: the check comes before all side effects, so an ineligible
  // result does not even use up a guest key.
  EXPECT_TRUE(u.service.requests().empty());
  EXPECT_FALSE(fs::exists(u.request.LogDir));
  EXPECT_FALSE(fs::exists(u.request.KeyFile));
}

TEST(SubmitKorvanta, FailedUploadsKeepEveryReportInTheLog) {
  Upload u;
  u.request.APIKey = "kv_user";
  // A refusal of the report itself, not of the key, so no other key is tried.
  u.service.reportStatus = 422;
  auto failed = u.submit();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().contains("status 422")) << failed.error().message();
  const std::string dir = u.request.LogDir + "/";
  // No report id: the name is the report's model name.
  const std::string first = "korvanta-upload-qwen3-30b-a3b";
  ASSERT_EQ(filesIn(dir), (std::vector<std::string>{first + ".json", first + ".response.json"}));
  auto answer = nlohmann::json::parse(readText(dir + first + ".response.json"));
  // Both fields stay in the file but empty when the service gave no ID; the reason stands beside
  // them under "error".
  EXPECT_EQ(answer["response"], (nlohmann::json{{"reportId", ""}, {"status", ""}}));
  EXPECT_EQ(answer["error"], failed.error().message());
  const std::string firstDoc = readText(dir + first + ".json");

  // The same model failing again does not overwrite the first report: the new
  // pair carries the new report's run id.
  ASSERT_FALSE(u.submit());
  EXPECT_EQ(readText(dir + first + ".json"), firstDoc);
  auto names = filesIn(dir);
  ASSERT_EQ(names.size(), 4u);
  // The newer report is first in the sorted list: its name goes on with "-" where the older one
  // has ".", and "-" sorts before ".".
  auto second = nlohmann::json::parse(readText(dir + names[0]));
  const std::string runID = second["clientRunId"];
  // The run ID is new for each submit even though the result is the same, which is what keeps the
  // names apart.
  EXPECT_NE(runID, nlohmann::json::parse(firstDoc)["clientRunId"]);
  EXPECT_EQ(names[0], first + "-" + runID + ".json");
  EXPECT_EQ(names[1], first + "-" + runID + ".response.json");
}

// The service's answer is the outcome: an accepted report whose log cannot
// be written is still accepted (a rerun would send it twice), and a refused
// one still says why it was refused.
TEST(SubmitKorvanta, ALogThatCannotBeWrittenIsAWarningBesideTheOutcome) {
  Upload u;
  u.request.APIKey = "kv_user";
  u.service.acceptedKeys = {"kv_user"};
  // The log folder would lie beneath a regular file, so it cannot be created.
  u.request.LogDir = u.dir.write("not-a-folder", "x") + "/reports";
  auto sent = u.submit();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->ReportID, ResultsService::reportID(1));
  // One request only: the failed log must not lead to the report being sent again.
  EXPECT_EQ(u.service.paths(), std::vector<std::string>{"/api/v1/reports"});
  ASSERT_EQ(u.said.size(), 1u);
  EXPECT_TRUE(u.said[0].starts_with(
      "[!] The report was accepted, but its upload log could not be written: "))
      << u.said[0];

  // The same Upload is used again, now with a refusal, so the service's reason and the log's
  // failure have to share one error text.
  u.service.reportStatus = 422;
  sent = u.submit();
  ASSERT_FALSE(sent);
  const std::string text = sent.error().message();
  // The service's answer comes first and the log problem is added after it, so the main reason is
  // not hidden.
  EXPECT_TRUE(text.starts_with("korvanta /api/v1/reports failed with status 422")) << text;
  EXPECT_TRUE(text.contains("; the upload log could not be written either: ")) << text;
}

// A Retry-After the upload has no time for ends it at once and says so; one
// it has time for is announced and waited out.
TEST(SubmitKorvanta, RetryAfterIsAnnouncedOrRefusedAtOnce) {
  Upload u;
  u.request.APIKey = "kv_user";
  u.service.reportStatus = 503;
  u.service.retryAfter = "3600";
  auto sent = u.submit();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with(
      "the results service asked to wait 3600 s, longer than the "))
      << sent.error().message();
  // One request and no waiting line: the long wait is turned down before it begins.
  EXPECT_EQ(u.service.paths().size(), 1u);
  EXPECT_TRUE(u.said.empty());

  u.service.retryAfter = "1";
  // The status is still 503, so the upload fails even after the wait. The single line shows that
  // the wait was announced once.
  sent = u.submit();
  ASSERT_FALSE(sent);
  EXPECT_EQ(u.said, std::vector<std::string>{"waiting 1 s as the results service asked"});
}

TEST(SubmitKorvanta, DefaultFilesLiveInTheApplicationDirectory) {
  TempDir home;
  Upload u;
  u.request.Settings.korvantaHome = home.join("app");
  // Upload sets both paths itself, so they are emptied here to make the program fall back to
  // korvantaHome.
  u.request.KeyFile = "";
  u.request.LogDir = "";
  u.service.acceptedKeys = {"kv_guest_1"};
  auto sent = u.submit();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(readKorvantaKey(home.join("app/korvanta-key.json")).value_or(""), "kv_guest_1");
  // The app folder did not exist before. The upload creates it, open to its owner alone.
  EXPECT_EQ(testing::fileMode(home.join("app")), 0700u);
  EXPECT_EQ(testing::fileMode(home.join("app/reports")), 0700u);
  EXPECT_EQ(filesIn(home.join("app/reports")).size(), 2u);
}

TEST(UploadLog, FileNames) {
  // The name comes from the report ID, else the model name, else the run ID, and a value of spaces
  // counts as empty. Each replaced character gives its own dash: in "org/model: v1" the colon and
  // the space become two.
  struct Case {
    std::string reportID, modelName, runID, file;
  } cases[] = {
      {"abc/def", "org/model", "korvanta-01", "korvanta-upload-abc-def.json"},
      {"", "org/model: v1\\x", "korvanta-01", "korvanta-upload-org-model--v1-x.json"},
      {"", "", "korvanta-01", "korvanta-upload-korvanta-01.json"},
      {"  ", " ", "korvanta-01", "korvanta-upload-korvanta-01.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh folder for each case, because a name already taken would get the run ID added.
    TempDir dir;
    report::Report rep;
    rep.Model.Name = c.modelName;
    rep.ClientRunID = c.runID;
    ASSERT_TRUE(writeKorvantaUploadLog(dir.path(), "http://s", c.reportID, "", rep, nullptr));
    // Cuts the five characters of ".json" to build the name of the answer file.
    auto response = c.file.substr(0, c.file.size() - 5) + ".response.json";
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{c.file, response}));
  }
  EXPECT_EQ(sanitizeLogName("a/b\\c:d e"), "a-b-c-d-e");
  // Dots pass through unchanged; in a log name they stand behind the "korvanta-upload-" prefix.
  EXPECT_EQ(sanitizeLogName(".."), "..");
}

TEST(SubmitBenchmark, PostsTheResultToTheBenchmarksPath) {
  // However many slashes end the server address, the service must see the same path.
  for (std::string suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    ResultsService server;
    auto r = eligible();
    auto posted = submitBenchmark(core::Context::background(), server.url() + suffix, r);
    ASSERT_TRUE(posted) << posted.error().message();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/benchmarks");
    EXPECT_EQ(seen[0].contentType, "application/json");
    // Compared as text, not as parsed JSON: the body must be exactly what toJSON gives.
    EXPECT_EQ(seen[0].body, result::toJSON(r));
  }
}

TEST(SubmitBenchmark, RefusalsAndTransportErrors) {
  ResultsService server;
  server.benchmarkStatus = 500;
  auto posted = submitBenchmark(core::Context::background(), server.url(), eligible());
  ASSERT_FALSE(posted);
  // The reason phrase stands behind the number, so the message can be read without knowing the
  // codes.
  EXPECT_EQ(posted.error().message(), "submit failed with status 500 Internal Server Error");
  // Same server and same result, so the status alone decides between failure and success.
  server.benchmarkStatus = 200;
  EXPECT_TRUE(submitBenchmark(core::Context::background(), server.url(), eligible()));
  // Nothing answers at this address. Only the failure is checked, not its wording.
  EXPECT_FALSE(
      submitBenchmark(core::Context::background(), korvanta::testing::closedPortURL(), eligible()));
}

}  // namespace
}  // namespace korvanta::cli
