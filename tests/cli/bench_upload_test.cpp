// The bench command's uploads with the production submission operations and
// a loopback fake of the results service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/runner.h"
#include "cli/submit.h"
#include "core/http.h"
#include "report/fixtures.h"
#include "server/server.h"
#include "store/store.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/fake_results_service.h"
#include "support/fake_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

namespace fs = std::filesystem;
using testing::ResultsService;

using testing::allText;

// Builds an enabled, official registry entry whose ID, name and repository all derive from one id,
// so "mid" gives the repository "org/mid" and `--model mid` can select it.
models::Model model(std::string id) {
  models::Model m;
  m.ID = id;
  m.Name = id;
  m.HFRepo = "org/" + id;
  m.ParamsB = 1;
  m.ContextLen = 4096;
  m.Official = true;
  m.Enabled = true;
  return m;
}

// A private application directory, no tools, hubs that do not answer, and a
// benchmark that yields the given result for every model.
struct UploadBench {
  testing::TempDir home;
  testing::EnvGuard env;
  testing::FakeBin bin{true};
  ResultsService service;
  // Used as the answer for every model. As it stands the upload accepts it; a test changes a field
  // before run() to get a different outcome.
  result::BenchmarkResult measured = report::testing::completeLocalResult();

  // The key the user set for the program (KORVANTA_API_KEY).
  std::string apiKey;

  // HOME moves into the temporary directory and VIRTUAL_ENV is cleared, so the environment of
  // whoever runs the tests does not leak in.
  UploadBench() { env.set("HOME", home.path()).unset("VIRTUAL_ENV"); }

  // Called afresh by each run(), so changes a test makes to apiKey between two runs take effect.
  // RunBenchmark captures `this`, so the Runner must not outlive the UploadBench.
  Runner runner() {
    Runner r;
    const std::string closed = testing::closedPortURL();
    r.Settings.korvantaHome = home.join("app");
    r.Settings.huggingFaceEndpoint = closed;
    r.Settings.modelScopeEndpoint = closed;
    // Goes straight into the settings; the KORVANTA_API_KEY variable itself is not set here. The
    // tests therefore cover what the command does with the key, not how it is read.
    r.Settings.apiKey = apiKey;
    r.ScanHost = [] {
      hardware::Host h;
      h.OS = "linux";
      h.CPUModel = "Test CPU";
      h.CPUCores = 8;
      h.RAMGB = 64;
      return core::Result<hardware::Host>(h);
    };
    r.LoadRegistry = [] {
      models::Registry reg;
      reg.Models = {model("mid"), model("large")};
      return core::Result<models::Registry>(reg);
    };
    // Works on a copy, so `measured` stays unchanged for the next model in the queue. Only the
    // model ID is replaced, which lets a test tell from a posted body which model it was for.
    r.RunBenchmark = [this](const bench::Input& in) -> core::Result<result::BenchmarkResult> {
      auto res = measured;
      res.Model.ID = in.Model.ID;
      return res;
    };
    // This and SubmitKorvanta call the real submission functions, so requests really travel over
    // HTTP and only the receiving service is fake.
    r.SubmitBenchmark = [](const core::Context& ctx, const std::string& server,
                           const result::BenchmarkResult& res) {
      return submitBenchmark(ctx, server, res);
    };
    r.SubmitKorvanta = [](const core::Context& ctx, const KorvantaSubmission& req) {
      return submitKorvanta(ctx, req);
    };
    // The expected texts below contain colour codes all the same, so that colouring does not
    // depend on this answer.
    r.IsTerminal = [] { return false; };
    return r;
  }

  struct Out {
    int code;
    std::string out, err;
  };
  // Appends `extra` after the default arguments, so a test can give a flag a second time, as the
  // batch test does with --korvanta-server. Cancellation tests pass their own context; the others
  // run with one that is not cancelled.
  Out run(std::vector<std::string> extra, const core::Context& ctx = core::Context::background()) {
    std::vector<std::string> args = {"bench",
                                     "--endpoint",
                                     "http://127.0.0.1:9/v1",
                                     "--pull-model=false",
                                     "--korvanta-server",
                                     service.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::ostringstream out, err;
    int code = runner().RunContext(ctx, args, out, err);
    return {code, out.str(), err.str()};
  }
};

TEST(BenchUpload, EligibleResultIsUploadedAndItsReportShown) {
  UploadBench b;
  // The service accepts only the keys listed here. With the list left empty, an upload ends in
  // status 401, as the refused-key tests use.
  b.service.acceptedKeys = {"kv_user_secret"};
  auto r = b.run({"--model", "mid", "--korvanta-api-key", "kv_user_secret"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = ResultsService::reportID(1);
  // Compared as one block, so the order of the lines, the blank lines and the colour codes must
  // all match.
  const std::string expected =
      "\n\033[1m\033[36m[4/4] 📤 Uploading result for mid to Korvanta (" + b.service.url() +
      ")...\033[0m\n   \033[32m[✓]\033[0m Submission successful! Report ID: \033[1m" + id +
      "\033[0m\n       View Report: " + b.service.url() + "/reports/" + id + "\n\n";
  EXPECT_TRUE(r.out.contains(expected)) << r.out;
  // A single request shows that a key given by the user is used directly, with no call for a guest
  // key first.
  EXPECT_EQ(b.service.paths(), std::vector<std::string>{"/api/v1/reports"});
  // The upload log went to the application's reports folder.
  EXPECT_TRUE(fs::exists(b.home.join("app/reports/korvanta-upload-" + id + ".json")));
  // The result itself is still the last line.
  EXPECT_TRUE(r.out.ends_with("}\n"));
  for (const auto& text : {r.out, r.err, allText(b.home.join("app/reports"))}) {
    EXPECT_FALSE(text.contains("kv_user_secret"));
  }
}

// KORVANTA_API_KEY stands in for the flag, without ever being shown as the
// flag's default.
TEST(BenchUpload, KeyFromTheEnvironmentIsUsedButNotPrinted) {
  UploadBench b;
  b.apiKey = "kv_env_secret";
  b.service.acceptedKeys = {"kv_env_secret"};
  auto r = b.run({"--model", "mid"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto seen = b.service.requests();
  // Stops the test before seen[0] is read from an empty list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].key, "kv_env_secret");
  // The key is still in the settings here, so it would show up in this text if it were the flag's
  // default.
  auto help = b.run({"-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_TRUE(help.err.contains("Korvanta API key; guest key is created when omitted"));
  for (const auto& text : {r.out, r.err, help.out, help.err}) {
    EXPECT_FALSE(text.contains("kv_env_secret")) << text;
  }
  // An explicit empty flag asks for the cached or a guest key instead.
  b.service.acceptedKeys = {"kv_guest_1"};
  r = b.run({"--model", "mid", "--korvanta-api-key="});
  ASSERT_EQ(r.code, 0) << r.err;
  // Requests accumulate over both runs, so the latest one is at the back.
  EXPECT_EQ(b.service.requests().back().key, "kv_guest_1");
}

TEST(BenchUpload, BatchReportsCarryTheirReportAddresses) {
  UploadBench b;
  b.service.acceptedKeys = {"kv_guest_1"};
  auto r = b.run({"--model", "mid,large", "--korvanta-server", b.service.url() + "/"});
  ASSERT_EQ(r.code, 0) << r.err;
  // One guest key serves the whole queue; the report address loses one "/".
  EXPECT_EQ(b.service.paths(),
            (std::vector<std::string>{"/api/v1/guest-keys", "/api/v1/reports", "/api/v1/reports"}));
  for (int n : {1, 2}) {
    // The address is built from url() without the extra "/", and the newline pins its end;
    // "//reports/" in the output would not match.
    EXPECT_TRUE(r.out.contains(b.service.url() + "/reports/" + ResultsService::reportID(n) + "\n"))
        << r.out;
  }
  EXPECT_FALSE((r.out + r.err).contains("kv_guest_1"));
}

TEST(BenchUpload, IneligibleResultIsAWarningAndNothingIsSent) {
  UploadBench b;
  // This one field is the only difference from the result that uploads successfully. The refusal
  // comes before any request, after the step's heading is printed, and leaves the exit code at 0.
  b.measured.MeasurementProvenance = std::string(result::kProvenanceRemote);
  auto r = b.run({"--model", "mid", "--korvanta-api-key", "kv_user_secret"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.contains("[4/4] 📤 Uploading result for mid to Korvanta")) << r.out;
  EXPECT_TRUE(r.err.contains("   [!] Korvanta upload warning for mid: Korvanta upload requires"))
      << r.err;
  EXPECT_FALSE(r.out.contains("Submission successful"));
  EXPECT_TRUE(b.service.requests().empty());
  EXPECT_FALSE(fs::exists(b.home.join("app/reports")));
}

TEST(BenchUpload, RefusedKeyIsAWarningWithoutTheKey) {
  UploadBench b;
  // No key was added to acceptedKeys, so the service answers 401. The benchmark itself succeeded,
  // so the command still exits with 0.
  auto r = b.run({"--model", "mid", "--korvanta-api-key", "kv_user_secret"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.contains("   [!] Korvanta upload warning for mid: ")) << r.err;
  EXPECT_TRUE(r.err.contains("status 401")) << r.err;
  // Searches the whole application folder, not just the reports, so a key stored anywhere below it
  // would be found.
  for (const auto& text : {r.out, r.err, allText(b.home.join("app"))}) {
    EXPECT_FALSE(text.contains("kv_user_secret")) << text;
  }
}

// A key of the user's that the service refuses is kept, and the warning says
// which key it was and how to replace it.
TEST(BenchUpload, RefusedKeyOfTheUserNamesItsSource) {
  struct Case {
    std::string envKey;
    std::vector<std::string> flags;
    std::string source;
  } cases[] = {
      {"", {"--korvanta-api-key", "kv_flag_secret"}, "--korvanta-api-key"},
      {"kv_env_secret", {}, "KORVANTA_API_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // A new bench for each case keeps its request list separate, so the check for exactly one path
    // holds in both.
    UploadBench b;
    b.apiKey = c.envKey;
    std::vector<std::string> args = {"--model", "mid"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = b.run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(
        r.err.contains("   [!] Korvanta upload warning for mid: the results service "
                       "refused the API key from " +
                       c.source +
                       "; check it, or save a new one with `korvanta "
                       "login`: korvanta /api/v1/reports failed with "
                       "status 401"))
        << r.err;
    // One request in total: the refused key is neither retried nor replaced by a guest key.
    EXPECT_EQ(b.service.paths(), std::vector<std::string>{"/api/v1/reports"});
    // Both test keys end in "_secret", so one search covers either case.
    EXPECT_FALSE((r.err + r.out).contains("_secret"));
  }
}

// The service holds the report: it is shown as accepted, with its address,
// whatever became of the upload log.
TEST(BenchUpload, AnAcceptedReportIsShownEvenWhenItsLogCannotBeWritten) {
  UploadBench b;
  b.service.acceptedKeys = {"kv_user_secret"};
  // A regular file at this path keeps the folder from being created, which works whatever
  // permissions the tests run with.
  b.home.write("app/reports", "a file where the reports folder should be");
  auto r = b.run({"--model", "mid", "--korvanta-api-key", "kv_user_secret"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = ResultsService::reportID(1);
  EXPECT_TRUE(r.out.contains("Submission successful! Report ID: \033[1m" + id)) << r.out;
  EXPECT_TRUE(r.out.contains("View Report: " + b.service.url() + "/reports/" + id)) << r.out;
  EXPECT_TRUE(
      r.err.contains("   [!] The report was accepted, but its upload log could not be written: "))
      << r.err;
  EXPECT_FALSE(r.err.contains("Korvanta upload warning")) << r.err;
}

// Ctrl-C ends the plain upload to a server that never answers, as it ends
// everything else the command waits on.
TEST(BenchUpload, CtrlCEndsAPlainUploadToAHangingServer) {
  UploadBench b;
  const auto ctx = core::Context::withCancel(core::Context::background());
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Declared after the mutex, the condition variable and the flag, so it is destroyed before them;
  // its handler uses all three.
  testing::FakeService hanging;
  hanging.onPost("/api/v1/benchmarks", [&](const auto&, auto& res) {
    // Cancelling from inside the handler guarantees that the upload is already in flight, with no
    // timing guesswork.
    ctx.cancel();  // the user presses Ctrl-C while the server says nothing
    std::unique_lock lock(mu);
    // The limit keeps the test from hanging for good. If cancelling did not end the upload, run()
    // would wait here and then receive a 201, and the exit code check would fail.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    res.status = 201;
  });
  auto r = b.run(
      {"--model", "mid", "--korvanta-submit=false", "--submit", "--server", hanging.url()}, ctx);
  {
    // Set under the lock so the handler cannot miss the change between testing the flag and going
    // to sleep.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // 130 is the shell convention for a program ended by Ctrl-C: 128 plus signal number 2.
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_TRUE(r.err.contains("[SYSTEM] Benchmark canceled; stopping the remaining queue.\n"))
      << r.err;
}

TEST(BenchUpload, PlainSubmitPostsToTheNamedServer) {
  UploadBench b;
  // A second service beside b.service, so the test can show that the result reached the named
  // server and that the Korvanta one received nothing.
  ResultsService own;
  auto r = b.run(
      {"--model", "mid", "--korvanta-submit=false", "--submit", "--server", own.url() + "//"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto seen = own.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The server was given with "//" at its end, so an exact path shows that both slashes were
  // dropped.
  EXPECT_EQ(seen[0].path, "/api/v1/benchmarks");
  auto posted = result::fromJSON(seen[0].body);
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->Model.ID, "mid");
  EXPECT_TRUE(b.service.requests().empty());
  EXPECT_FALSE(r.out.contains("[4/4]"));

  // Unlike a failed Korvanta upload, which is only a warning with exit code 0, a failed plain
  // submit makes the command exit with 1.
  own.benchmarkStatus = 503;
  r = b.run({"--model", "mid", "--korvanta-submit=false", "--submit", "--server", own.url()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.contains("submit failed with status 503 Service Unavailable\n")) << r.err;
}

// --submit aimed at the program's own local server stores the result, and it
// shows on that server's leaderboard.
TEST(BenchUpload, PlainSubmitReachesTheLocalLeaderboard) {
  UploadBench b;
  auto db = store::DB::Open(core::Context::background(), ":memory:");
  ASSERT_TRUE(db) << db.error().message();
  auto srv = server::New(*db, {});
  // Port 0 lets the system choose a free port, so Addr() is read only after Listen has succeeded.
  ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)srv->Serve(core::Context::background()); });
  const std::string base = "http://" + srv->Addr();

  auto r =
      b.run({"--model", "mid", "--korvanta-submit=false", "--submit", "--server", base + "//"});
  // EXPECT rather than ASSERT until the thread is joined: returning early would destroy a joinable
  // std::thread, which terminates the whole test program.
  EXPECT_EQ(r.code, 0) << r.err;
  // Fetched while the server still runs; the answer is checked only after Stop and join.
  auto board = core::http::get(core::Context::background(), base + "/api/v1/leaderboard",
                               std::chrono::seconds(30));
  srv->Stop();
  serving.join();
  ASSERT_TRUE(board) << board.error().message();
  ASSERT_EQ(board->status, 200) << board->body;
  auto rows = nlohmann::json::parse(board->body);
  ASSERT_EQ(rows.size(), 1u) << board->body;
  // Searches the row's text for the quoted ID, so the check does not depend on which field holds
  // it.
  EXPECT_TRUE(rows[0].dump().contains("\"mid\"")) << board->body;
}

}  // namespace
}  // namespace korvanta::cli
