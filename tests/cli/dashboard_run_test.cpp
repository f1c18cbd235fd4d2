// A benchmark started from the dashboard: one run at a time, the model it
// names, the input it builds, what it stores and how it submits.
#include "cli/dashboard_run.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "../report/fixtures.h"
#include "cli/submit.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

using testing::TempDir;

// The "Registry " prefix and the Official flag let a check tell a registry entry from a community
// entry or one built from the typed text.
models::Model registryModel(std::string id, bool enabled = true) {
  models::Model m;
  m.ID = std::move(id);
  m.Name = "Registry " + m.ID;
  m.Publisher = "Qwen";
  m.Enabled = enabled;
  m.Official = true;
  return m;
}

// A complete result, eligible for a report, without economics of its own.
result::BenchmarkResult measured() {
  // The fixture's economics are dropped so that any revenue found in a stored row must have been
  // worked out by the run from the request's prices.
  result::BenchmarkResult r = report::testing::completeLocalResult();
  r.Economics.reset();
  return r;
}

// One dashboard run with every outside operation replaced; what the run did is
// kept for the checks.
struct Harness {
  // The run holds plain pointers to the log, the guard and the database. All three are declared
  // before it, so they are destroyed after it. The replaced operations capture this, so a Harness
  // must stay where it was built.
  TempDir dir;
  std::ostringstream log;
  std::mutex guard;
  std::unique_ptr<store::DB> db;
  DashboardRun run;
  std::vector<bench::Input> inputs;
  std::vector<models::Model> community;
  // The results service: scripted answers in turn (the last repeats), and the
  // requests it saw.
  std::vector<std::pair<int, std::string>> answers;
  std::vector<core::http::Request> sent;

  Harness() {
    auto opened = store::DB::Open(core::Context::background(), ":memory:");
    // The opened handle is moved to the heap so that the run can keep a plain pointer to it while
    // the Harness owns it.
    db = std::make_unique<store::DB>(std::move(*opened));
    run.db = db.get();
    run.log = &log;
    run.guard = &guard;
    run.hostKeyFile = dir.join("app/korvanta-key.json");
    // Both kinds of key share one file here, so the tests can check that the kind recorded with
    // the key, and not the path, decides how it is treated.
    run.guestKeyFile = run.hostKeyFile;
    run.runner.ScanHost = [] { return core::Result<hardware::Host>(hardware::Host{}); };
    run.runner.LoadRegistry = [] {
      models::Registry r;
      // One enabled and one disabled entry are enough to show both a registry match and a skipped
      // one.
      r.Models = {registryModel("qwen-qwen3-8b"), registryModel("off-model", false)};
      return core::Result<models::Registry>(r);
    };
    run.runner.RunBenchmark = [this](const bench::Input& in) {
      // Keeping a copy of each input serves two checks: how often the benchmark was reached, and
      // with which settings.
      inputs.push_back(in);
      return core::Result<result::BenchmarkResult>(measured());
    };
    run.fetchUnofficialModels = [this](const core::Context&) {
      return core::Result<std::vector<models::Model>>(community);
    };
    // The base URL ends in a slash on purpose: the report link expected in the log has just one
    // slash before "reports".
    run.client.BaseURL = "http://127.0.0.1:9/";
    run.client.HTTP.Send = [this](const core::Context&, const core::http::Request& req) {
      sent.push_back(req);
      // The request is stored first, so the count is at least 1. With two scripted answers, the
      // first request takes index 0, the second takes 1, and the third takes min(3, 2) - 1 = 1,
      // the last one again.
      auto a = answers.at(std::min(sent.size(), answers.size()) - 1);
      core::http::Response res;
      res.status = a.first;
      res.statusText = std::to_string(a.first);
      res.body = a.second;
      return core::Result<core::http::Response>(res);
    };
  }

  void start(const server::RunBenchRequest& req,
             const core::Context& ctx = core::Context::background()) {
    // The run has ended when this returns, so a test can read the log and the recorded calls
    // straight away.
    runDashboardBench(run, ctx, req);
  }
  // Gives an empty string when the request carried no key header, and throws when there was no
  // request with that index.
  std::string keyOf(size_t i) const {
    for (const auto& [k, v] : sent.at(i).headers) {
      if (k == "X-Korvanta-Key") return v;
    }
    return "";
  }
};

// Everything not set here keeps its default. Submitting is off by default, so a test that wants a
// report sent must set Submit itself.
server::RunBenchRequest request(std::string model) {
  server::RunBenchRequest r;
  r.Model = std::move(model);
  r.StorageDir = "/srv/models";
  return r;
}

constexpr const char* kReportID = "5b6f1c9e-3d2a-4f8b-9c7e-1a2b3c4d5e6f";
// The body the results service gives for an accepted report. The run has to pick the report ID out
// of it for the log and the link.
std::string accepted() {
  return std::string(R"({"reportId":")") + kReportID + R"(","status":"ACCEPTED"})";
}

TEST(DashboardRun, ASecondRunIsRefusedWhileOneHoldsTheGuard) {
  Harness h;
  {
    std::lock_guard busy(h.guard);
    h.start(request("qwen-qwen3-8b"));
  }
  EXPECT_EQ(h.log.str(), "[SYSTEM] Another benchmark is already running.\n");
  // An empty list shows that the refused run stopped before it reached the benchmark.
  EXPECT_TRUE(h.inputs.empty());

  // The guard is free again once the holder is done.
  h.start(request("qwen-qwen3-8b"));
  EXPECT_EQ(h.inputs.size(), 1u);
  // Taking the lock proves that the run released it. It must be unlocked again before the Harness
  // goes, because destroying a locked mutex is undefined behaviour.
  ASSERT_TRUE(h.guard.try_lock()) << "the run kept the guard";
  h.guard.unlock();
}

TEST(DashboardRun, TheModelComesFromTheRegistryTheCommunityOrTheText) {
  struct Case {
    std::string text;
    std::string name, publisher, family;
    bool official;
  };
  // The expected name shows which source won. For typed text the name is the last path part, so
  // "/data/models/Llama-3.1-8B-Instruct/" gives "Llama-3.1-8B-Instruct" in spite of the trailing
  // slash, while the ID keeps the text exactly as typed.
  const std::vector<Case> cases = {
      {"qwen-qwen3-8b", "Registry qwen-qwen3-8b", "Qwen", "", true},
      // A disabled registry entry is not taken; the community list has it.
      {"off-model", "Community off-model", "Community", "", false},
      {"/data/models/Llama-3.1-8B-Instruct/", "Llama-3.1-8B-Instruct", "Custom", "custom", false},
      {"org/Qwen2.5-7B", "Qwen2.5-7B", "Custom", "custom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    // The community list has the same ID as the disabled registry entry, so only the name and
    // publisher can show which of the two was taken.
    models::Model shared;
    shared.ID = "off-model";
    shared.Name = "Community off-model";
    shared.Publisher = "Community";
    h.community = {shared};
    auto registry = h.run.runner.LoadRegistry();
    auto m = dashboardModel(h.run, core::Context::background(), *registry, c.text);
    EXPECT_EQ(m.ID, c.text);
    EXPECT_EQ(m.Name, c.name);
    EXPECT_EQ(m.Publisher, c.publisher);
    EXPECT_EQ(m.Family, c.family);
    EXPECT_EQ(m.Official, c.official);
  }
  Harness h;
  // With an empty registry and an empty community list, the model has to be built from the text
  // alone, and the whole text serves as the repository name on both hubs.
  auto m = dashboardModel(h.run, core::Context::background(), models::Registry{}, "org/Qwen2.5-7B");
  EXPECT_EQ(m.HFRepo, "org/Qwen2.5-7B");
  EXPECT_EQ(m.ModelScopeID, "org/Qwen2.5-7B");
  EXPECT_TRUE(m.Enabled);
  EXPECT_EQ(m.ParamsB, models::GuessModelSpecs("org/Qwen2.5-7B").paramsB);
  // Without this check, a guess of zero on both sides of the comparison above would pass.
  EXPECT_GT(m.ParamsB, 0);
}

TEST(DashboardRun, TheInputFollowsThePage) {
  struct Case {
    std::string source;
    bool pull;
    std::string localPath;
  };
  // The typed text is the same path in all three cases, so it is the source that decides. A local
  // source uses the text as the path and pulls nothing, while a hub source pulls and leaves the
  // path empty.
  for (const auto& c : std::vector<Case>{
           {"local", false, "/data/m"}, {"huggingface", true, ""}, {"modelscope", true, ""}}) {
    SCOPED_TRACE(c.source);
    Harness h;
    auto req = request("/data/m");
    req.Quant = "Q4_K_M";
    req.Source = c.source;
    req.Engine = "llama.cpp";
    req.Quick = true;
    req.Adaptive = false;
    req.WorkloadProfile = "no-cache";
    // The test keeps this cancellable context so that it can cancel after the run and see the
    // effect through the copy held in the recorded input.
    auto ctx = core::Context::withCancel(core::Context::background());
    h.start(req, ctx);
    ASSERT_EQ(h.inputs.size(), 1u) << h.log.str();
    const auto& in = h.inputs[0];
    EXPECT_EQ(in.Model.ID, "/data/m");
    EXPECT_EQ(in.Quantization, "Q4_K_M");
    EXPECT_EQ(in.ModelSource, c.source);
    EXPECT_EQ(in.PullModel, c.pull);
    EXPECT_EQ(in.LocalModelPath, c.localPath);
    EXPECT_EQ(in.EngineName, "llama.cpp");
    EXPECT_TRUE(in.QuickTest);
    EXPECT_FALSE(in.AdaptiveConcurrency);
    // The request sets only Adaptive, and turning it off must reach the GPU count as well as the
    // concurrency.
    EXPECT_FALSE(in.AdaptiveGPUCount);
    EXPECT_FALSE(in.ManageModelCache);
    EXPECT_FALSE(in.AutoUpgradeEngine);
    EXPECT_EQ(in.MinFreeDiskGB, 0);
    EXPECT_EQ(in.WorkloadProfile, "no-cache");
    EXPECT_EQ(in.ModelStorageDir, "/srv/models");
    // Neither latency limit is set in the request, so the run supplies both: 60000 ms, which is
    // one minute.
    EXPECT_EQ(in.MaxTTFTP95MS, 60000);
    EXPECT_EQ(in.MaxLatencyP95MS, 60000);
    EXPECT_EQ(in.LogWriter, &h.log);
    // The run is bound to the stream: closing the page cancels it.
    EXPECT_FALSE(in.Ctx.cancelled());
    ctx.cancel();
    EXPECT_TRUE(in.Ctx.cancelled());
  }
}

TEST(DashboardRun, ARequestWithoutAQuantizationGetsThePagesFirstChoice) {
  Harness h;
  h.start(request("qwen-qwen3-8b"));
  ASSERT_EQ(h.inputs.size(), 1u) << h.log.str();
  // The request helper leaves Quant unset, so the run has to fill this value in.
  EXPECT_EQ(h.inputs[0].Quantization, "fp16");
}

TEST(DashboardRun, ASuccessfulRunIsStoredWithItsEconomics) {
  Harness h;
  auto req = request("qwen-qwen3-8b");
  req.InputPrice = 0.2;
  req.OutputPrice = 0.8;
  req.GPUCost = 1.5;
  h.start(req);  // utilisation 60 % and ratio 1:1 by default
  // Builds the same result again, so the log line can be compared with the very numbers the
  // replaced benchmark returned.
  const auto r = measured();
  EXPECT_TRUE(h.log.str().contains(
      fmt::format("\n[SYSTEM] Benchmark Complete! Best Concurrency: {}, TPS: {:.2f}\n",
                  r.Benchmark.Concurrency, r.Benchmark.TokensPerSecond)))
      << h.log.str();
  EXPECT_TRUE(h.log.str().contains("[SYSTEM] Saved benchmark to local database.\n"));
  EXPECT_FALSE(h.log.str().contains("Submitting"));
  auto rows = h.db->Leaderboard(core::Context::background(), {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().ModelID, r.Model.ID);
  // The page opens the stored result's charts by the id the run names.
  EXPECT_TRUE(h.log.str().contains("[SYSTEM] Result ID: " + rows->front().ID + "\n"))
      << h.log.str();
  // The measured result had no economics, so a revenue in the row shows that the prices and the
  // GPU cost were applied before the result was stored.
  ASSERT_TRUE(rows->front().RevenuePerHour.has_value());
  EXPECT_GT(*rows->front().RevenuePerHour, 0);
  // Saving locally must not contact the results service unless the request asks for it.
  EXPECT_TRUE(h.sent.empty());
}

TEST(DashboardRun, FailuresEndTheRunWithTheirLine) {
  struct Case {
    std::string name;
    bool registryFails;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {"registry", true, "\n[SYSTEM] Failed to load registry: bad yaml\n"},
           {"benchmark", false, "\n[SYSTEM] Benchmark Sweep Failed: engine exited\n"}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.registryFails) {
      h.run.runner.LoadRegistry = [] {
        return core::Result<models::Registry>(core::fail(core::Error("bad yaml")));
      };
    }
    // The benchmark fails in both cases. In the registry case its line must still be missing,
    // because the whole log is compared, which shows that the run stopped at the registry.
    h.run.runner.RunBenchmark = [](const bench::Input&) {
      return core::Result<result::BenchmarkResult>(core::fail(core::Error("engine exited")));
    };
    h.start(request("qwen-qwen3-8b"));
    EXPECT_EQ(h.log.str(), c.line);
    EXPECT_EQ(h.db->Leaderboard(core::Context::background(), {})->size(), 0u);
    // An early end must free the guard too, or every later run would be refused.
    ASSERT_TRUE(h.guard.try_lock());
    h.guard.unlock();
  }
}

TEST(DashboardRun, SubmissionKeys) {
  struct Case {
    std::string name;
    std::string pageKey;
    bool saveKey;
    std::string envKey;
    std::string storedKey;
    std::string usedKey;
    std::string keyFileAfter;
  };
  // The order is page key, then environment key, then stored key. The file changes only when a
  // page key comes with SaveKey. An environment key is used but not written, even though SaveKey
  // is set in that case.
  const std::vector<Case> cases = {
      {"page key used once", "kv_page", false, "kv_env", "kv_stored", "kv_page", "kv_stored"},
      {"page key saved", "kv_page", true, "kv_env", "kv_stored", "kv_page", "kv_page"},
      {"environment key", "", true, "kv_env", "kv_stored", "kv_env", "kv_stored"},
      {"stored key", "", true, "", "kv_stored", "kv_stored", "kv_stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.run.runner.Settings.apiKey = c.envKey;
    // The stored key has to be in place before the run starts, and every case has one, so the
    // first two rows also show that it loses to the other sources.
    ASSERT_TRUE(server::writeHostKey(h.run.hostKeyFile, c.storedKey));
    h.answers = {{201, accepted()}};
    auto req = request("qwen-qwen3-8b");
    req.Submit = true;
    req.APIKey = c.pageKey;
    req.SaveKey = c.saveKey;
    h.start(req);
    // One request means that a key was found and no guest key was asked for.
    ASSERT_EQ(h.sent.size(), 1u) << h.log.str();
    EXPECT_TRUE(h.sent[0].url.ends_with("/api/v1/reports")) << h.sent[0].url;
    EXPECT_EQ(h.keyOf(0), c.usedKey);
    EXPECT_EQ(server::readHostKey(h.run.hostKeyFile), c.keyFileAfter);
    EXPECT_TRUE(h.log.str().contains(std::string("\n[SYSTEM] Submitting to Korvanta Leaderboard")));
    EXPECT_TRUE(h.log.str().contains(std::string("[SYSTEM] Korvanta Submit Success! Report ID: ") +
                                     kReportID + "\n"));
    EXPECT_TRUE(h.log.str().contains(
        std::string("[SYSTEM] View Report: http://127.0.0.1:9/reports/") + kReportID + "\n"))
        << h.log.str();
  }
}

TEST(DashboardRun, AGuestKeyIsMadeWhenThereIsNoneAndReplacedOnceWhenRefused) {
  // The answers follow the expected requests: create a key, have the report refused, create a
  // second key, have the report accepted. A second refusal is not scripted.
  Harness h;
  h.answers = {{201, R"({"key":"kv_guest_1"})"},
               {401, R"({"error":"invalid_api_key"})"},
               {201, R"({"key":"kv_guest_2"})"},
               {201, accepted()}};
  auto req = request("qwen-qwen3-8b");
  req.Submit = true;
  h.start(req);
  ASSERT_EQ(h.sent.size(), 4u) << h.log.str();
  EXPECT_TRUE(h.sent[0].url.ends_with("/api/v1/guest-keys"));
  EXPECT_TRUE(h.sent[0].body.contains("gui-benchmark"));
  EXPECT_EQ(h.keyOf(1), "kv_guest_1");
  EXPECT_TRUE(h.sent[2].url.ends_with("/api/v1/guest-keys"));
  EXPECT_EQ(h.keyOf(3), "kv_guest_2");
  // Cached as a guest key: the form never offers it as the user's.
  auto cached = readKorvantaKeyFile(h.run.guestKeyFile);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->Key, "kv_guest_2");
  EXPECT_EQ(cached->Kind, KeyKind::Guest);
  // The file does hold a key, but it is marked as a guest key, so this read gives an empty string.
  EXPECT_EQ(server::readHostKey(h.run.guestKeyFile), "");
  const std::string log = h.log.str();
  EXPECT_TRUE(log.contains("[SYSTEM] Successfully registered a new guest key\n"));
  // The check looks for the common prefix, so it covers both the refused key and its replacement.
  EXPECT_FALSE(log.contains("kv_guest_")) << "a key reached the log: " << log;
  EXPECT_TRUE(log.contains("[SYSTEM] Korvanta Submit Success!")) << log;
}

// The key file tells a guest key the program saved from the user's own: a
// refused guest key from an earlier run is replaced, a refused client code
// (a clock problem) and a refused key of the user's leave the file alone.
TEST(DashboardRun, AStoredKeyIsReplacedOnlyWhenItIsAGuestKeyAndRefused) {
  struct Case {
    std::string name;
    KeyKind kind;
    std::string refusal;
    size_t requests;
    std::string keyAfter;
  } cases[] = {
      {"guest key refused", KeyKind::Guest, R"({"error":"invalid_api_key"})", 3, "kv_guest_2"},
      {"client code refused", KeyKind::Guest, R"({"error":"invalid_client_code"})", 1, "kv_stored"},
      {"user's key refused", KeyKind::User, R"({"error":"invalid_api_key"})", 1, "kv_stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Writes the key together with its kind, since that kind is what separates the first case from
    // the last.
    ASSERT_TRUE(writeKorvantaKey(h.run.hostKeyFile, "kv_stored", c.kind));
    h.answers = {{401, c.refusal}, {201, R"({"key":"kv_guest_2"})"}, {201, accepted()}};
    auto req = request("qwen-qwen3-8b");
    req.Submit = true;
    h.start(req);
    ASSERT_EQ(h.sent.size(), c.requests) << h.log.str();
    EXPECT_EQ(h.keyOf(0), "kv_stored");
    EXPECT_EQ(readKorvantaKey(h.run.hostKeyFile).value_or(""), c.keyAfter);
  }
}

TEST(DashboardRun, ARefusedKeyOfTheUserIsNotReplaced) {
  Harness h;
  // The single answer repeats, so a second attempt would be refused as well and would show up in
  // the request count.
  h.answers = {{401, R"({"error":"invalid_api_key"})"}};
  auto req = request("qwen-qwen3-8b");
  req.Submit = true;
  req.APIKey = "kv_user";
  req.SaveKey = false;
  h.start(req);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_TRUE(h.log.str().contains("[SYSTEM] Korvanta Submit Failed: ")) << h.log.str();
  EXPECT_TRUE(h.log.str().contains("status 401")) << h.log.str();
  // No key file may appear: the page key was not to be saved, and no guest key may be created in
  // its place.
  EXPECT_FALSE(std::filesystem::exists(h.run.hostKeyFile));
}

TEST(DashboardRun, NoGuestKeyMeansTheSubmissionFails) {
  Harness h;
  // The answer repeats for every request, so no attempt to get a guest key can succeed.
  h.answers = {{503, "down"}};
  auto req = request("qwen-qwen3-8b");
  req.Submit = true;
  h.start(req);
  const std::string log = h.log.str();
  EXPECT_TRUE(log.contains("[SYSTEM] Failed to create guest key: ")) << log;
  EXPECT_TRUE(log.contains("[SYSTEM] Korvanta Submit Failed: ")) << log;
  // A failed submission does not cost the user the measurement, which is still stored locally.
  EXPECT_TRUE(log.contains("[SYSTEM] Saved benchmark to local database.\n"));
}

}  // namespace
}  // namespace korvanta::cli
