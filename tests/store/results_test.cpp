/*
 * Covers saving benchmark results and reading them back as leaderboard rows and summary figures,
 * and then the same calls under concurrent use. Tests describe a result by the few Row fields they
 * care about, and makeResult turns that into a complete result that passes validation. The insert
 * tests also read the file through a raw Connection, after closing the store, to compare columns
 * and stored JSON with the original. The concurrency tests run several threads, or two processes,
 * against one database and then count the rows to show that no insert was lost.
 */
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <type_traits>

#include "open_db.h"
#include "result/measurement.h"
#include "result/result.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace korvanta::store {
namespace {

using korvanta::testing::TempDir;
using storetest::bg;
using storetest::mustOpen;

// The values tests vary, with defaults that make a valid result. Designated initializers must
// follow the order of declaration, so moving a field here breaks the calls that name several.
struct Row {
  std::string gpu = "RTX 4090";
  double vram = 24;
  std::string model = "qwen-qwen3-8b";
  double tps = 100;
  double p95 = 900;
  std::optional<double> profit = std::nullopt;
};

// The engine version and the server counters are left unset on purpose: one test checks how an
// empty version is stored, another treats a result without counters as an older one.
result::BenchmarkResult makeResult(const Row& s) {
  result::BenchmarkResult r;
  r.Host.GPUModel = s.gpu;
  r.Host.GPUCount = 1;
  r.Host.VRAMGBPerGPU = s.vram;
  r.Model.ID = s.model;
  r.Model.HFRepo = "Qwen/Qwen3-8B";
  r.Model.Quantization = "fp16";
  r.Engine.Name = "vllm";
  r.Engine.ModelSource = "huggingface";
  r.Engine.ModelPullCommand = {"hf", "download", "Qwen/Qwen3-8B"};
  r.Engine.StartCommand = {"vllm", "serve", "Qwen/Qwen3-8B", "--port", "8000"};
  r.Benchmark.Scenario = "natural";
  r.Benchmark.TokensPerSecond = s.tps;
  r.Benchmark.RequestsPerSecond = 2.5;
  r.Benchmark.TimeToFirstTokenMS = 120;
  r.Benchmark.LatencyP50MS = 700;
  r.Benchmark.LatencyP95MS = s.p95;
  r.Benchmark.InputTokens = 512;
  r.Benchmark.OutputTokens = 256;
  r.Benchmark.Concurrency = 8;
  r.Benchmark.Repetitions = 16;
  // No profit means no economics at all, which differs from a profit of 0. Otherwise the last
  // three figures follow from it: a profit of 1.25 per hour gives revenue of 2.25 per hour and 30
  // per day.
  if (s.profit) {
    r.Economics = result::Economics{1, 2, 0.5, 0.6, 5, *s.profit + 1, *s.profit, *s.profit * 24};
  }
  return r;
}

// Returns -1 when the query fails, a number no expected count can equal, so a failure is not
// mistaken for an empty table.
long long countRows(DB& db) {
  auto stats = db.LeaderboardStats(bg);
  EXPECT_TRUE(stats);
  return stats ? stats->BenchmarkCount : -1;
}

TEST(InsertBenchmark, StoresFlatColumnsAndTheWholeResult) {
  TempDir dir;
  std::string path = dir.join("korvanta.db");
  DB db = mustOpen(path);
  auto withProfit = makeResult({.profit = 1.25});
  auto id = db.InsertBenchmark(bg, withProfit);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 32u);

  auto rows = db.Leaderboard(bg, {});
  ASSERT_TRUE(rows && rows->size() == 1);
  const LeaderboardRow& r = rows->front();
  EXPECT_EQ(r.ID, *id);
  EXPECT_EQ(r.GPUModel, "RTX 4090");
  EXPECT_EQ(r.VRAMGBPerGPU, 24);
  EXPECT_EQ(r.ModelID, "qwen-qwen3-8b");
  EXPECT_EQ(r.Quantization, "fp16");
  EXPECT_EQ(r.EngineName, "vllm");
  EXPECT_EQ(r.ModelSource, "huggingface");
  // The command is a list of words in the result but a single string in the row, joined with
  // spaces.
  EXPECT_EQ(r.ModelPullCommand, "hf download Qwen/Qwen3-8B");
  EXPECT_EQ(r.StartCommand, "vllm serve Qwen/Qwen3-8B --port 8000");
  EXPECT_EQ(r.TokensPerSecond, 100);
  EXPECT_EQ(r.RequestsPerSecond, 2.5);
  EXPECT_EQ(r.TimeToFirstTokenMS, 120);
  EXPECT_EQ(r.LatencyP50MS, 700);
  EXPECT_EQ(r.LatencyP95MS, 900);
  EXPECT_EQ(r.InputTokens, 512);
  EXPECT_EQ(r.OutputTokens, 256);
  EXPECT_EQ(r.Concurrency, 8);
  EXPECT_EQ(r.Repetitions, 16);
  EXPECT_EQ(r.RevenuePerHour, 2.25);
  EXPECT_EQ(r.ProfitPerHour, 1.25);
  EXPECT_EQ(r.ProfitPerDay, 30);
  auto age = std::chrono::system_clock::now() - r.CreatedAt;
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1)) << "created_at is the insert's UTC time";
  ASSERT_TRUE(db.Close());

  auto c = Connection::open("file:" + path);
  auto st = c->prepare("SELECT raw_json, engine_version FROM benchmarks WHERE id = ?");
  // Parameters are numbered from 1 and result columns from 0, as in SQLite itself.
  ASSERT_TRUE(st && st->bind(1, *id) && *st->step());
  auto back = result::fromJSON(st->text(0));
  ASSERT_TRUE(back) << back.error().message();
  // The flat columns hold only part of the result. The JSON has to give back all of it, including
  // fields that have no column.
  EXPECT_EQ(*back, withProfit);
  // An engine version that was never set is stored as empty text, not as NULL. The null check
  // comes first because the text alone might not tell the two apart.
  EXPECT_FALSE(st->isNull(1));
  EXPECT_EQ(st->text(1), "");
}

// Walks the library's own field table instead of a list kept here, so a newly stored field is
// checked without touching the loop. It can notice swapped columns because makeResult gives
// neighbouring figures different values, such as 700 and 900 for the latencies and 512 and 256 for
// the token counts.
TEST(InsertBenchmark, MeasurementColumnsHoldTheFieldsTheyAreNamedFor) {
  TempDir dir;
  std::string path = dir.join("korvanta.db");
  DB db = mustOpen(path);
  const auto r = makeResult({});
  ASSERT_TRUE(db.InsertBenchmark(bg, r));
  ASSERT_TRUE(db.Close());

  auto c = Connection::open("file:" + path);
  ASSERT_TRUE(c);
  int stored = 0;
  result::forEachField(result::kBenchmarkFields, [&](const auto& f) {
    const auto& want = r.Benchmark.*f.member;
    using T = std::remove_cvref_t<decltype(want)>;
    // Decided at compile time: for a type that no column can hold, the comparisons in the other
    // branch must not even be compiled.
    if constexpr (!result::kStorableColumn<T>) {
      return;
    } else {
      // A field may have a storable type and still not be a stored column, which is known only at
      // run time.
      if (f.column != result::Column::Stored) return;
      SCOPED_TRACE(f.key);
      ++stored;
      // The field's key doubles as the column name. The table holds a single row, so no WHERE is
      // needed.
      auto st = c->prepare(fmt::format("SELECT {} FROM benchmarks", f.key));
      ASSERT_TRUE(st && *st->step());
      if constexpr (std::is_same_v<T, std::string>) {
        EXPECT_EQ(st->text(0), want);
      } else if constexpr (std::is_floating_point_v<T>) {
        EXPECT_EQ(st->real(0), want);
      } else {
        EXPECT_EQ(st->integer(0), want);
      }
    }
  });
  // Guards against a walk that passes by checking nothing: a field that loses its stored mark
  // lowers the count and fails here.
  EXPECT_EQ(stored, 10);
}

TEST(InsertBenchmark, InvalidResultNeverReachesTheDatabase) {
  DB db = mustOpen(":memory:");
  auto bad = makeResult({});
  bad.Engine.Name = "";
  auto id = db.InsertBenchmark(bg, bad);
  ASSERT_FALSE(id);
  // The store passes on the validation message unchanged, without a prefix of its own.
  EXPECT_EQ(id.error().message(), bad.Validate().error().message());
  EXPECT_EQ(countRows(db), 0);
}

// The default order is profit per hour, highest first. The result without economics has by far the
// best speed (500 against 50 and 10) and still comes last, even after the one that loses money.
TEST(Leaderboard, MissingEconomicsAreNullAndSortLast) {
  DB db = mustOpen(":memory:");
  ASSERT_TRUE(db.InsertBenchmark(bg, makeResult({.model = "none", .tps = 500})));
  ASSERT_TRUE(db.InsertBenchmark(bg, makeResult({.model = "loss", .tps = 50, .profit = -2})));
  ASSERT_TRUE(db.InsertBenchmark(bg, makeResult({.model = "gain", .tps = 10, .profit = 3})));
  auto rows = db.Leaderboard(bg, {});
  ASSERT_TRUE(rows && rows->size() == 3);
  EXPECT_EQ((*rows)[0].ModelID, "gain");
  EXPECT_EQ((*rows)[1].ModelID, "loss");
  EXPECT_EQ((*rows)[2].ModelID, "none");
  EXPECT_FALSE((*rows)[2].RevenuePerHour || (*rows)[2].ProfitPerHour || (*rows)[2].ProfitPerDay);
}

TEST(Leaderboard, FiltersAndSortOrders) {
  DB db = mustOpen(":memory:");
  // The figures are chosen so that the three orders differ: by profit b@40, a@24, a@80; by speed
  // a@24, a@80, b@40; by latency b@40, a@80, a@24. Changing a number can make two orders agree and
  // hide a wrong sort.
  const Row inserted[] = {
      {.gpu = "A100", .vram = 80, .model = "a", .tps = 300, .p95 = 500, .profit = 1},
      {.gpu = "A100", .vram = 40, .model = "b", .tps = 200, .p95 = 300, .profit = 5},
      {.gpu = "RTX 4090", .vram = 24, .model = "a", .tps = 400, .p95 = 900, .profit = 2},
  };
  for (const auto& s : inserted) ASSERT_TRUE(db.InsertBenchmark(bg, makeResult(s)));
  struct Case {
    LeaderboardFilter f;
    std::vector<std::string> order;  // model@vram
  };
  // Sets the four fields under test and leaves the rest of the filter at its defaults.
  auto F = [](std::string gpu, std::string model, double vram, std::string sort) {
    LeaderboardFilter f;
    f.GPUModel = gpu;
    f.ModelID = model;
    f.MinVRAMGB = vram;
    f.Sort = sort;
    return f;
  };
  // Sort names are case sensitive, and an unknown one such as "Speed" falls back to profit order
  // instead of failing. Empty text and a minimum of 0 mean no filter. Filters combine, so A100
  // with at least 50 GB drops b@40. The quoted model name must be compared as plain text and match
  // nothing; taken as SQL it would match every row.
  const Case cases[] = {
      {F("", "", 0, ""), {"b@40", "a@24", "a@80"}},
      {F("", "", 0, "Speed"), {"b@40", "a@24", "a@80"}},
      {F("", "", 0, "speed"), {"a@24", "a@80", "b@40"}},
      {F("", "", 0, "latency"), {"b@40", "a@80", "a@24"}},
      {F("A100", "", 0, ""), {"b@40", "a@80"}},
      {F("A100", "", 50, ""), {"a@80"}},
      {F("", "a", 0, "tokens_sec"), {"a@24", "a@80"}},
      {F("", "a' OR '1'='1", 0, ""), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f.GPUModel + "|" + c.f.ModelID + "|" + c.f.Sort);
    auto rows = db.Leaderboard(bg, c.f);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(fmt::format("{}@{}", r.ModelID, r.VRAMGBPerGPU));
    EXPECT_EQ(got, c.order);
  }
}

// The leaderboard can be held to results the engine's own counters confirmed;
// each row says what the counters said, and older rows say nothing.
TEST(Leaderboard, VerifiedFilterKeepsResultsTheServerConfirmed) {
  DB db = mustOpen(":memory:");
  // Builds a result that carries a verdict from the server's counters. A reason is added only for
  // "unavailable", the one verdict whose shown text quotes it.
  auto judged = [](std::string model, std::string verdict, double relative) {
    auto r = makeResult({.model = std::move(model)});
    result::ServerCounters c;
    c.Verdict = std::move(verdict);
    c.RelativeDifference = relative;
    if (c.Verdict == "unavailable") c.Reason = "counter went backwards";
    r.Benchmark.ServerCounters = c;
    return r;
  };
  ASSERT_TRUE(db.InsertBenchmark(bg, judged("checked", "verified", 0)));
  ASSERT_TRUE(db.InsertBenchmark(bg, judged("off", "mismatch", 0.025)));
  ASSERT_TRUE(db.InsertBenchmark(bg, judged("restarted", "unavailable", 0)));
  ASSERT_TRUE(db.InsertBenchmark(bg, makeResult({.model = "older"})));

  auto all = db.Leaderboard(bg, {});
  ASSERT_TRUE(all) << all.error().message();
  std::map<std::string, std::string> shown;
  for (const auto& r : *all) shown[r.ModelID] = r.ServerCounters;
  // The row's text depends on the verdict: a mismatch adds the signed difference in percent (0.025
  // becomes +2.5%), "unavailable" adds its reason, and a result without counters gives an empty
  // string.
  EXPECT_EQ(shown, (std::map<std::string, std::string>{
                       {"checked", "verified"},
                       {"off", "mismatch (+2.5%)"},
                       {"restarted", "unavailable (counter went backwards)"},
                       {"older", ""}}));

  LeaderboardFilter verified;
  // Besides the mismatch, this must also drop the results about which nothing is known, both the
  // unavailable one and the one without counters.
  verified.VerifiedOnly = true;
  auto rows = db.Leaderboard(bg, verified);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().ModelID, "checked");
}

TEST(LeaderboardStats, CountsHostsAndBestFigures) {
  DB db = mustOpen(":memory:");
  auto empty = db.LeaderboardStats(bg);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->BenchmarkCount, 0);
  EXPECT_EQ(empty->HostCount, 0);
  // With no rows the best figures are absent rather than 0, which would look like a measured
  // value.
  EXPECT_FALSE(empty->BestProfitHour || empty->BestTokensSecond);

  ASSERT_TRUE(db.InsertBenchmark(bg, makeResult({.gpu = "A100", .vram = 80, .tps = 10})));
  ASSERT_TRUE(db.InsertBenchmark(bg, makeResult({.gpu = "A100", .vram = 80, .tps = 30})));
  ASSERT_TRUE(db.InsertBenchmark(bg, makeResult({.gpu = "A100", .vram = 40, .tps = 20})));
  auto noProfit = db.LeaderboardStats(bg);
  ASSERT_TRUE(noProfit);
  EXPECT_EQ(noProfit->BenchmarkCount, 3);
  // Results from equal hardware count as one host: the two A100 entries with 80 GB are one, and
  // the 40 GB entry is the second. The L4 inserts below add two results but only one more host.
  EXPECT_EQ(noProfit->HostCount, 2);
  EXPECT_FALSE(noProfit->BestProfitHour);
  EXPECT_EQ(noProfit->BestTokensSecond, 30);

  ASSERT_TRUE(db.InsertBenchmark(bg, makeResult({.gpu = "L4", .tps = 5, .profit = -1})));
  ASSERT_TRUE(db.InsertBenchmark(bg, makeResult({.gpu = "L4", .tps = 5, .profit = 0.5})));
  auto stats = db.LeaderboardStats(bg);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->HostCount, 3);
  // The best of -1 and 0.5, with the three results that have no profit left out of the comparison.
  EXPECT_EQ(stats->BestProfitHour, 0.5);
}

TEST(Concurrency, EightWritersThroughOneHandleLoseNothing) {
  TempDir dir;
  DB db = mustOpen(dir.join("korvanta.db"));
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> failures{0};
  // One slot per thread, so no two threads write the same string. The atomic counter lets only the
  // first failure overall store its message.
  std::vector<std::string> firstError(kThreads);
  {
    // The vector lives in an inner block because its end joins the threads; the failure count and
    // the rows are read only after that.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value, since the loop variable changes while the thread is
      // running.
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto id = db.InsertBenchmark(bg, makeResult({.model = fmt::format("m{}", t)}));
          if (!id) {
            if (failures++ == 0) firstError[t] = id.error().message();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << fmt::format("{}", fmt::join(firstError, " "));
  // Eight threads with 200 inserts each must leave 1600 rows. No failures alone would not prove
  // this, as an insert could report success and still be lost.
  EXPECT_EQ(countRows(db), kThreads * kEach);
  EXPECT_LE(db.OpenConnections(), kMaxConnections);
}

// An in-memory SQLite database normally belongs to the connection that opened it, so this shows
// that all threads on one handle see the same data. Even thread numbers write and odd ones read.
TEST(Concurrency, MemoryDatabaseServesReadersBesideWriters) {
  DB db = mustOpen(":memory:");
  std::atomic<int> failures{0};
  std::vector<std::string> firstError(8);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Starts out as success. Inserts and queries return different types, so each branch
          // turns its error into this common status for the one check below.
          core::Status s;
          if (t % 2 == 0) {
            auto id = db.InsertBenchmark(bg, makeResult({}));
            if (!id) s = core::fail(id.error());
          } else {
            auto rows = db.Leaderboard(bg, {});
            if (!rows) s = core::fail(rows.error());
          }
          if (!s && failures++ == 0) firstError[t] = s.error().message();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << fmt::format("{}", fmt::join(firstError, " "));
  // Four of the eight threads write 50 results each, which makes 200; the readers add none.
  EXPECT_EQ(countRows(db), 4 * 50);
}

TEST(Concurrency, WriterInAnotherProcessIsAbsorbedByTheBusyTimeout) {
  TempDir dir;
  std::string path = dir.join("korvanta.db");
  mustOpen(path).Close();  // schema in place before the processes race
  constexpr int kEach = 300;

  // Two pipes line up the processes: the child reports on ready that its database is open, then
  // waits on go until the parent releases it. Without this, one side could finish its inserts
  // before the other began, and the two would never compete for the lock.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  // The fork comes before the parent opens its handle and starts threads. SQLite connections must
  // not be carried across a fork, and only the calling thread would exist in the child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this process's own handle is used here; exit codes carry the verdict.
    auto db = DB::Open(bg, path);
    char b = db ? 'r' : 'x';
    // The byte is sent even when opening failed, so the parent reads 'x' and fails at once instead
    // of waiting. Leaving through _exit skips the exit handlers and test reporting copied from the
    // parent.
    if (::write(ready[1], &b, 1) != 1 || !db) ::_exit(2);
    // Blocks until the parent has its own handle open and writes the go byte.
    if (::read(go[0], &b, 1) != 1) ::_exit(3);
    for (int i = 0; i < kEach; ++i) {
      if (!db->InsertBenchmark(bg, makeResult({.model = "child"}))) ::_exit(1);
    }
    ::_exit(0);
  }
  DB db = mustOpen(path);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'r');
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::atomic<int> failures{0};
  std::vector<std::string> firstError(2);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto id = db.InsertBenchmark(bg, makeResult({.model = "parent"}));
          if (!id && failures++ == 0) firstError[t] = id.error().message();
        }
      });
    }
  }
  int status = 0;
  // Waiting for the child comes before counting, since its inserts may still be running when the
  // parent's threads are done.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means the child made all its inserts; 1 means an insert failed, 2 a failed open or
  // report, and 3 a failed wait for the start.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(failures.load(), 0) << fmt::format("{}", fmt::join(firstError, " "));
  // 300 rows from the child and 300 from each of the parent's two threads make 900.
  EXPECT_EQ(countRows(db), 3 * kEach);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace korvanta::store
