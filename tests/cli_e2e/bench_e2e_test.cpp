// The built program against loopback services: what a user running it sees.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/env.h"
#include "core/files.h"
#include "core/process.h"
#include "managed_binary.h"
#include "result/result.h"
#include "support/fake_openai.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta {
namespace {

using e2e::binary;
using e2e::servingQwen;
using testing::TempDir;

// A private home and application directory, no tools on PATH, and every
// outside service on a loopback port.
struct EndpointSandbox {
  TempDir home;
  // Stays empty and is the whole PATH of the program, so no engine, Python or download tool of the
  // host can be found.
  TempDir bin;
  testing::FakeService hub;

  // Builds the command without starting it, so that a test can attach callbacks first, as the
  // interrupt test does; run() is the shortcut that starts it and collects the output.
  core::Command command(std::vector<std::string> args) {
    core::Command cmd;
    cmd.program = binary();
    cmd.args = std::move(args);
    cmd.envOverrides = e2e::privateEnv(home, bin.path(), hub.url());
    // Overrides alone would let these through from the shell running the tests, where a GPU
    // selection, a virtual environment or a key could change the outcome.
    cmd.envUnset = {"CUDA_VISIBLE_DEVICES", "VIRTUAL_ENV", "KORVANTA_API_KEY"};
    return cmd;
  }

  core::CommandOutput run(std::vector<std::string> args) {
    return core::run(core::Context::background(), command(std::move(args)));
  }
};

// Arguments for benchmarking a server that is already running, with model download and result
// submission switched off. The extra flags go last, after the common ones.
std::vector<std::string> endpointBench(const std::string& url, std::vector<std::string> extra) {
  std::vector<std::string> args = {"bench",
                                   "--endpoint",
                                   url,
                                   "--model",
                                   "qwen-qwen3-0.6b",
                                   "--pull-model=false",
                                   "--korvanta-submit=false"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Progress lines come first; the result is the one JSON line at the end.
result::BenchmarkResult onlyResult(const std::string& out) {
  // Trailing newlines are cut first, otherwise the search for the last line would find an empty
  // one. With "a\n{}\n" the text becomes "a\n{}" and the last line "{}". Empty output gives npos +
  // 1, which is 0, so both strings are empty and the parse below reports the failure.
  auto text = out.substr(0, out.find_last_not_of('\n') + 1);
  auto last = text.substr(text.rfind('\n') + 1);
  // Equal counts of opening braces mean that none occurs before the last line. Nested objects
  // inside the result are counted on both sides and do not disturb the check.
  EXPECT_EQ(std::count(out.begin(), out.end(), '{'), std::count(last.begin(), last.end(), '{'))
      << "JSON outside the last line:\n"
      << out;
  auto r = result::fromJSON(last);
  EXPECT_TRUE(r) << (r ? "" : r.error().message()) << "\n" << out;
  // The EXPECT above has already recorded a parse failure; the default result lets the caller
  // carry on to its own checks.
  return r.value_or(result::BenchmarkResult{});
}

TEST(BenchBinary, EndpointBenchmarkPrintsOneValidResult) {
  EndpointSandbox box;
  testing::FakeOpenAI server(servingQwen());
  auto out = box.run(endpointBench(server.url(), {"--quick-test"}));
  ASSERT_TRUE(out.ok()) << out.err;
  auto r = onlyResult(out.out);
  EXPECT_EQ(r.MeasurementProvenance, result::kProvenanceRemote);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // valid result.
  EXPECT_TRUE(r.Validate()) << r.Validate().error().message();
  EXPECT_EQ(r.Model.ID, "qwen-qwen3-0.6b");
  EXPECT_GT(r.Benchmark.TokensPerSecond, 0);
  EXPECT_TRUE(r.Benchmark.QuickTest);
  // Several trials may run at the same level; the set folds them together, so this checks for one
  // distinct level rather than one trial.
  std::set<int> levels;
  for (const auto& t : r.BenchmarkResults) levels.insert(t.Benchmark.Concurrency);
  EXPECT_EQ(levels.size(), 1u) << out.err;
  EXPECT_EQ(r.Reason, "price unavailable");
  EXPECT_FALSE(out.err.contains("[DETAIL]"));
}

TEST(BenchBinary, DetailLogMode) {
  EndpointSandbox box;
  testing::FakeOpenAI server(servingQwen());
  auto out = box.run(endpointBench(server.url(), {"--quick-test", "--log-mode", "detail"}));
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_TRUE(out.err.contains("[DETAIL]")) << out.err;
  EXPECT_TRUE(out.out.contains("Korvanta Environment Diagnostic Check"));
  // Going through onlyResult() also proves that the diagnostic report printed earlier on standard
  // output contains no opening brace.
  EXPECT_EQ(onlyResult(out.out).MeasurementProvenance, result::kProvenanceRemote);
}

TEST(BenchBinary, InterruptStopsTheQueueWith130) {
  EndpointSandbox box;
  testing::FakeOpenAIOptions slow = servingQwen();
  // A million tokens 20 ms apart would take 20,000 seconds, over five hours, so the run can't
  // finish by itself before the signal arrives.
  slow.tokens = 1000000;
  slow.gap = std::chrono::milliseconds(20);
  testing::FakeOpenAI server(slow);

  // These three are declared before the process because its callback holds references to them;
  // locals are destroyed in reverse order, so they outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::string err;
  auto cmd = box.command(endpointBench(server.url(), {"--quick-test"}));
  cmd.onStderr = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    err += chunk;
    cv.notify_all();
  };
  auto proc = core::Process::start(core::Context::background(), cmd);
  ASSERT_TRUE(proc) << proc.error().message();
  {
    // Interrupt once the workload is streaming.
    std::unique_lock lock(mu);
    // The predicate searches all text gathered so far, so a word split between two chunks is still
    // found. Waiting releases the mutex, which the callback needs to append; the enclosing block
    // then drops it before wait(), where holding it would block the callback.
    cv.wait(lock, [&] { return err.contains("Testing"); });
  }
  ASSERT_EQ(::kill((*proc)->pid(), SIGINT), 0);
  auto status = (*proc)->wait();
  ASSERT_FALSE(status);
  // wait() reports a non-zero exit as a failed status, and the exit code is carried by the
  // ExitInfo inside that error. The 130 follows the shell convention of 128 plus the signal
  // number, 2 for SIGINT.
  auto* exit = core::as<core::ExitInfo>(status.error());
  ASSERT_NE(exit, nullptr) << status.error().message();
  EXPECT_EQ(exit->exitCode, 130);
  std::lock_guard lock(mu);
  EXPECT_TRUE(err.contains("[SYSTEM] Benchmark canceled; stopping the remaining queue.\n")) << err;
  // No result is printed for a cancelled queue.
  EXPECT_FALSE(((*proc)->output()).contains("{")) << (*proc)->output();
}

TEST(BenchBinary, OutputFileHoldsTheLastStandardOutputLine) {
  EndpointSandbox box;
  testing::FakeOpenAI server(servingQwen());
  const std::string path = box.home.join("r.json");
  // The levels are given in descending order on purpose: the trials are expected below as 1, then
  // 2.
  auto out = box.run(endpointBench(server.url(), {"--concurrency", "2,1", "--output", path}));
  ASSERT_TRUE(out.ok()) << out.err;
  auto r = onlyResult(out.out);
  EXPECT_TRUE(r.Benchmark.WinnerValidated);
  std::vector<std::pair<std::string, int>> trials;
  for (const auto& t : r.BenchmarkResults) {
    // Validation trials repeat a level that was already measured, so they are left out of the
    // comparison of the coarse order.
    if (t.Phase != "validation") trials.emplace_back(t.Phase, t.Benchmark.Concurrency);
  }
  EXPECT_EQ(trials, (std::vector<std::pair<std::string, int>>{{"coarse", 1}, {"coarse", 2}}))
      << out.err;
  auto file = core::readFile(path);
  ASSERT_TRUE(file) << file.error().message();
  // The search starts at size - 2 to step over the final newline. For "log\n{}\n", 7 characters
  // long, it starts at index 5, finds the newline at 3 and yields "{}\n". The newline is kept, so
  // the file must end with one too.
  const std::string last = out.out.substr(out.out.rfind('\n', out.out.size() - 2) + 1);
  EXPECT_EQ(*file, last);
}

TEST(BenchBinary, FullSearchValidatesItsWinner) {
  // No --quick-test and no fixed levels: the concurrency search as a user runs
  // it, held to two levels so that it stays short.
  EndpointSandbox box;
  testing::FakeOpenAI server(servingQwen());
  auto out = box.run(endpointBench(server.url(), {"--max-concurrency", "2"}));
  ASSERT_TRUE(out.ok()) << out.err;
  auto r = onlyResult(out.out);
  EXPECT_TRUE(r.Validate()) << r.Validate().error().message();
  EXPECT_FALSE(r.Benchmark.QuickTest);
  EXPECT_TRUE(r.Benchmark.WinnerValidated) << out.err;
  std::set<std::string> phases;
  std::set<int> coarse;
  for (const auto& t : r.BenchmarkResults) {
    // Phases are gathered as a set because only the presence of a validation phase matters here,
    // not how many trials it took.
    phases.insert(t.Phase);
    if (t.Phase == "coarse") coarse.insert(t.Benchmark.Concurrency);
  }
  EXPECT_EQ(coarse, (std::set<int>{1, 2})) << out.err;
  EXPECT_TRUE(phases.contains("validation")) << out.err;
  // The winner must come from the range searched, 1 up to the --max-concurrency of 2.
  EXPECT_GE(r.Benchmark.Concurrency, 1);
  EXPECT_LE(r.Benchmark.Concurrency, 2);
}

TEST(BenchBinary, UsageErrorsExit2) {
  EndpointSandbox box;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"auto", "--model", "x"}, "--auto and --model cannot be used together"},
      {{"bench", "--log-mode", "loud"}, "--log-mode must be simple or detail"},
      {{"bench", "--cache-policy", "forever"}, "--cache-policy must be keep, lru, or after-bench"},
      {{"bench", "--workload-profile", "bursty"},
       "--workload-profile must be natural, no-cache, shared-prefix, or multi-turn"},
      {{"bench", "--max-ttft-p95-ms=-5"},
       "--max-ttft-p95-ms and --max-latency-p95-ms must be 0 or greater"},
      {{"bench", "--min-free-disk-gb=-1"}, "--min-free-disk-gb must be 0 or greater"},
      {{"bench", "--max-concurrency", "0"}, "--max-concurrency must be 1 or greater"},
      {{"bench", "--concurrency", "1,x"},
       "--concurrency must be a comma-separated list of integers of 1 or greater"},
  };
  // Each case breaks one rule. The limits differ at zero: the latency and free-disk flags accept
  // it and are tried with negative values, while --max-concurrency starts at 1 and is tried with
  // 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto out = box.run(c.args);
    EXPECT_EQ(out.exitCode, 2);
    // An exact match, so a usage text or log line printed beside the message would fail the case.
    EXPECT_EQ(out.err, c.message + "\n");
    EXPECT_EQ(out.out, "");
  }
}

TEST(DoctorBinary, PrintsTheFullReportAndExits0) {
  EndpointSandbox box;
  // One loopback service stands in for both the model hub and the Korvanta server, which is why
  // both are expected as connected although no tool is installed.
  auto out = box.run({"doctor"});
  EXPECT_EQ(out.exitCode, 0) << out.err;
  for (auto part :
       {"🔍 Korvanta Environment Diagnostic Check", "💻 Operating System & Hardware:",
        "🐍 Python Environment:", "🤖 Inference Engine (vllm):", "📥 Model Download Tools:",
        "🌐 Network Connectivity:", "HuggingFace Hub: Connected", "Korvanta Server: Connected"}) {
    EXPECT_TRUE(out.out.contains(part)) << part << "\n" << out.out;
  }
  // Nothing was installed on PATH, so the check fails and says how to repair.
  EXPECT_TRUE(out.out.contains("💡 Tip: Use 'korvanta doctor --auto-fix-deps --engine-type=vllm'"));
}

}  // namespace
}  // namespace korvanta
