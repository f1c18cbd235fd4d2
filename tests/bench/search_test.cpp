/*
 * Plays scripted throughput and latency figures through the concurrency search and checks which
 * levels it runs, in what order, which level wins, and what it logs and records. ScriptedWorkload
 * stands in for the engine and Recorder collects the trials; both hand out lambdas that capture
 * this, so the objects must outlive the search call and are read only after it returns. The first
 * tests pin the plain rules for scores, limits and level lists. Later ones run the coarse sweep,
 * the binary refinement and the confirmation separately, then the whole profile search. The last
 * one sweeps generated curves to bound the number of runs.
 */
#include "bench/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace korvanta::bench {
namespace {

// What the scripted engine answers at one concurrency.
struct Point {
  // Not explicit and fully defaulted, so tables can write {100} for a plain rate or {0, 0, "boom"}
  // for a failure. A time to first token left at 0 cannot exceed a positive limit.
  Point(double tps = 0, double ttft = 0, std::string error = "")
      : tps(tps), ttft(ttft), error(std::move(error)) {}
  double tps;
  double ttft;
  std::string error;  // non-empty: the run fails with this text
};

// A workload played from a table (or a curve for unlisted concurrencies) that
// remembers every run it was asked for.
struct ScriptedWorkload {
  // Looked up before the curve, so a table entry overrides the curve at that concurrency.
  std::map<int, Point> points;
  // Left empty when a test lists its levels exactly; a run at an unlisted concurrency then fails
  // the test.
  std::function<Point(int)> curve;
  // Answers for repeated runs of a concurrency, consumed in order.
  std::map<int, std::vector<Point>> repeats;
  std::function<void()> onRun;  // e.g. cancel the context during a run

  // Holds every requested run in order, including warm-ups, repeats and runs that fail, because
  // the entry is added before the answer is chosen.
  std::vector<int> calls;
  std::vector<bool> searchFlags;

  // The returned function works on this object rather than a copy, which is what lets a test read
  // calls and searchFlags after the search has ended.
  WorkloadFunc fn() {
    return [this](const std::string& endpoint, const Input& in) -> core::Result<Metrics> {
      EXPECT_EQ(endpoint, "http://127.0.0.1:8000/v1");
      const int c = in.Metrics.Concurrency;
      const bool repeated = std::count(calls.begin(), calls.end(), c) > 0;
      calls.push_back(c);
      searchFlags.push_back(in.SearchMode);
      // Fires after the run is noted but before its answer is chosen, so a cancellation here looks
      // to the search like one that arrives mid-run.
      if (onRun) onRun();
      Point p;
      if (auto r = repeats.find(c); repeated && r != repeats.end() && !r->second.empty()) {
        p = r->second.front();
        r->second.erase(r->second.begin());
      } else if (auto it = points.find(c); it != points.end()) {
        p = it->second;
      } else if (curve) {
        p = curve(c);
      } else {
        // Reports a failure without aborting: the lambda goes on to return a zero-throughput
        // measurement, so the search can still finish and the test can show its other mismatches.
        ADD_FAILURE() << "unexpected run at concurrency " << c;
      }
      if (!p.error.empty()) return core::fail(core::Error(p.error));
      Metrics m;
      m.TokensPerSecond = p.tps;
      m.TimeToFirstTokenP95MS = p.ttft;
      // Keeps total latency at twice the first-token time, so a script with 50 ms reports 100 ms
      // here. The scripted tests set only the first-token limit, so this figure does not decide
      // them.
      m.LatencyP95MS = 2 * p.ttft;
      m.Concurrency = -1;  // the search sets the level itself
      return m;
    };
  }
};

// A flat copy of one recorder call. The defaulted comparison lets tests match a whole trial, or a
// vector of them, in one expectation.
struct Trial {
  std::string phase;
  int concurrency;
  double tps;
  std::string error;
  bool operator==(const Trial&) const = default;
};

struct Recorder {
  std::vector<Trial> trials;
  // Turns an absent error into an empty string, so a successful trial compares equal to one
  // written with "". Metrics are read for failed runs too, which is how tests see the level and
  // the zero rate of a failure.
  TrialRecorder fn() {
    return [this](std::string_view phase, const std::optional<core::Error>& err, const Metrics& m) {
      trials.push_back(
          {std::string(phase), m.Concurrency, m.TokensPerSecond, err ? err->message() : ""});
    };
  }
};

// Must match the literal that ScriptedWorkload checks on each run; changing one without the other
// fails every test that runs the workload.
const std::string kEndpoint = "http://127.0.0.1:8000/v1";

// Keeps a pointer to the stream, so the log must outlive the returned Input. Detail mode is chosen
// because many expectations look for [DETAIL] lines; tests about the simple output override it
// afterwards.
Input searchInput(std::ostream& log, bool search = true) {
  Input in;
  in.AdaptiveConcurrency = search;
  in.LogMode = LogMode::Detail;
  in.LogWriter = &log;
  return in;
}

Metrics measured(int c, double tps) {
  Metrics m;
  m.Concurrency = c;
  m.TokensPerSecond = tps;
  return m;
}

// Builds the sweep results that refinement starts from without running anything, so
// ScriptedWorkload's calls hold only the runs that refinement or confirmation added. The order
// given is kept, and callers list levels in ascending order.
std::vector<Metrics> coarseOf(const std::vector<std::pair<int, double>>& levels) {
  std::vector<Metrics> out;
  for (auto [c, tps] : levels) out.push_back(measured(c, tps));
  return out;
}

// The steady rate replaces the overall rate only if it is positive and covers at least 2 seconds.
// Exactly 2 seconds yields 120, 1.99 seconds falls back to 100, and a zero or negative steady rate
// falls back even after 5 seconds.
TEST(MeasurementScore, SteadyRateOnlyAfterTwoSecondsOfSteadyState) {
  struct Case {
    double tps, steady, seconds, want;
  };
  const Case cases[] = {
      {100, 120, 2, 120},
      {100, 120, 1.99, 100},
      {100, 0, 5, 100},
      {100, -3, 5, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    Metrics m;
    m.TokensPerSecond = c.tps;
    m.SteadyStateTokensPerSecond = c.steady;
    m.SteadyStateDurationSeconds = c.seconds;
    EXPECT_EQ(measurementScore(m), c.want);
  }
}

// A limit of 0 switches that check off, which is why 99999 ms passes there. With a limit of 500, a
// value of 500 is still within it and 500.01 is not.
TEST(SLO, ALimitIsViolatedOnlyWhenExceeded) {
  struct Case {
    double ttftLimit, latencyLimit, ttft, latency;
    bool want;
  };
  const Case cases[] = {
      {500, 0, 500, 99999, false}, {500, 0, 500.01, 0, true},   {0, 1000, 99999, 1000, false},
      {0, 1000, 0, 1001, true},    {0, 0, 99999, 99999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ttft << " " << c.latency);
    Input in;
    in.MaxTTFTP95MS = c.ttftLimit;
    in.MaxLatencyP95MS = c.latencyLimit;
    Metrics m;
    m.TimeToFirstTokenP95MS = c.ttft;
    m.LatencyP95MS = c.latency;
    EXPECT_EQ(violatesSLO(m, in), c.want);
  }
}

// One call reports both breaches, first-token time before total latency, with two decimals. The
// exact comparison also rules out additional lines.
TEST(SLO, BothViolationsAreLogged) {
  std::ostringstream log;
  Input in = searchInput(log);
  in.MaxTTFTP95MS = 100;
  in.MaxLatencyP95MS = 200;
  Metrics m = measured(8, 1);
  m.TimeToFirstTokenP95MS = 150.5;
  m.LatencyP95MS = 300;
  logSLOViolation(m, in);
  EXPECT_EQ(log.str(),
            "[SYSTEM] TTFT P95 150.50 ms exceeded limit 100.00 ms at concurrency 8\n"
            "[SYSTEM] Latency P95 300.00 ms exceeded limit 200.00 ms at concurrency 8\n");
}

// The ceiling is 32 per GPU, or twice the cores when there is no GPU, or 8 when neither is known.
// A ceiling that is not a power of two is appended after the doubling: three GPUs give 96, so the
// list runs to 64 and then ends with 96.
TEST(ConcurrencyLevels, DoublingUpToTheHostCeiling) {
  struct Case {
    std::string name;
    int gpus, cores;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"one GPU", 1, 64, {1, 2, 4, 8, 16, 32}},
      {"three GPUs", 3, 0, {1, 2, 4, 8, 16, 32, 64, 96}},
      {"six cores", 0, 6, {1, 2, 4, 8, 12}},
      {"no cores known", 0, 0, {1, 2, 4, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hardware::Host h;
    h.GPUCount = c.gpus;
    h.CPUCores = c.cores;
    EXPECT_EQ(computeDynamicConcurrencies(h), c.want);
  }
}

// The profile's limit can raise the ceiling as well as lower it: the host alone would stop at 32,
// yet a limit of 256 extends the list to 256. It counts only in search mode, and a quick test
// reduces the list to one level regardless.
TEST(ConcurrencyLevels, ProfileLimitReplacesHostLevelsInSearchMode) {
  struct Case {
    std::string name;
    int maxConcurrency;
    bool search, quick;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"limit 48", 48, true, false, {1, 2, 4, 8, 16, 32, 48}},
      {"limit 256", 256, true, false, {1, 2, 4, 8, 16, 32, 64, 128, 256}},
      {"limit 1", 1, true, false, {1}},
      {"no limit", 0, true, false, {1, 2, 4, 8, 16, 32}},
      {"plain sweep ignores the limit", 48, false, false, {1, 2, 4, 8, 16, 32}},
      {"quick test", 48, true, true, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream log;
    Input in = searchInput(log, c.search);
    in.QuickTest = c.quick;
    // One GPU gives the host a ceiling of 32, different from both 48 and 256, so the result shows
    // which source supplied the levels.
    in.Host.GPUCount = 1;
    serverConfig profile;
    profile.Name = "P";
    profile.MaxConcurrency = c.maxConcurrency;
    EXPECT_EQ(coarseConcurrencyLevels(profile, in), c.want);
  }
  // Checks the log line separately with a host that has no GPU or cores set, so the levels up to
  // 48 can come only from the profile.
  std::ostringstream log;
  Input in = searchInput(log);
  serverConfig profile;
  profile.Name = "Safe Max Context";
  profile.MaxConcurrency = 48;
  coarseConcurrencyLevels(profile, in);
  EXPECT_EQ(log.str(),
            "[DETAIL] Coarse concurrency levels for Safe Max Context: [1 2 4 8 16 32 48]\n");
}

// Pins the precedence: a usable fixed list comes first, then the quick test's single level, then
// the user's ceiling, then the profile limit in search mode, and last the host. Unlike the profile
// limit, the user's ceiling also applies to a plain sweep, where 100 gives 64 followed by 100.
TEST(ConcurrencyLevels, UserCeilingAndFixedList) {
  struct Case {
    std::string name;
    int maxConcurrency;
    std::vector<int> fixed;
    bool search, quick;
    int profileLimit;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"two cores without either", 0, {}, true, false, 0, {1, 2, 4}},
      {"ceiling 256", 256, {}, true, false, 0, {1, 2, 4, 8, 16, 32, 64, 128, 256}},
      {"ceiling 48 ends with itself", 48, {}, true, false, 0, {1, 2, 4, 8, 16, 32, 48}},
      {"ceiling 1", 1, {}, true, false, 0, {1}},
      {"ceiling wins over the engine limit",
       256,
       {},
       true,
       false,
       48,
       {1, 2, 4, 8, 16, 32, 64, 128, 256}},
      {"ceiling in a plain sweep", 100, {}, false, false, 48, {1, 2, 4, 8, 16, 32, 64, 100}},
      {"quick test keeps one level", 256, {}, true, true, 0, {1}},
      {"fixed list as given", 0, {1, 64, 256}, true, false, 0, {1, 64, 256}},
      {"fixed list sorted, once each, without non-positive levels",
       0,
       {256, 1, 64, 64, 0, -3},
       true,
       false,
       0,
       {1, 64, 256}},
      {"fixed list wins over the ceiling and the engine limit", 256, {64}, true, false, 48, {64}},
      {"fixed list in a plain sweep", 0, {8, 2}, false, false, 0, {2, 8}},
      {"fixed list wins over a quick test's single level", 0, {1, 64}, true, true, 0, {1, 64}},
      {"only non-positive levels leave the sweep to decide", 0, {0, -1}, true, false, 0, {1, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream log;
    Input in = searchInput(log, c.search);
    // Two cores without a GPU give a host ceiling of 4, so {1, 2, 4} in the table marks the cases
    // that fell through to the host.
    in.Host.CPUCores = 2;
    in.QuickTest = c.quick;
    in.MaxConcurrency = c.maxConcurrency;
    in.FixedConcurrencies = c.fixed;
    serverConfig profile;
    profile.Name = "P";
    profile.MaxConcurrency = c.profileLimit;
    EXPECT_EQ(coarseConcurrencyLevels(profile, in), c.want);
    const bool fixed = !fixedConcurrencyLevels(in).empty();
    // A quick test is never validated, even with a fixed list. Otherwise either search mode or a
    // fixed list is enough, so the plain sweep over {8, 2} is validated while the plain sweep with
    // a ceiling of 100 is not.
    EXPECT_EQ(validatesWinner(in), !c.quick && (c.search || fixed));
  }
}

// With a best of 180 the line lies at 171. Scores of 175 and 172 stay above it, and 170 at the
// last level is only a first decline. In the second case 160 and 150 both fall below, so 16 is not
// run. In the third, 175 at level 8 clears the count that 160 started, leaving 150 as a first
// decline again.
TEST(CoarseSweep, StopsAfterTwoLevelsMoreThanFivePercentBelowTheBest) {
  struct Case {
    std::string name;
    std::vector<double> scores;  // at 1, 2, 4, 8, 16
    bool search;
    std::vector<int> wantRuns;
  };
  const Case cases[] = {
      {"within five percent keeps going", {100, 180, 175, 172, 170}, true, {1, 2, 4, 8, 16}},
      {"two declines stop", {100, 180, 160, 150, 140}, true, {1, 2, 4, 8}},
      {"a recovery resets the count", {100, 180, 160, 175, 150}, true, {1, 2, 4, 8, 16}},
      {"plain sweep runs every level", {100, 180, 160, 150, 140}, false, {1, 2, 4, 8, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorkload w;
    const std::vector<int> levels = {1, 2, 4, 8, 16};
    for (size_t i = 0; i < levels.size(); ++i) w.points[levels[i]] = {c.scores[i]};
    std::ostringstream log;
    Recorder rec;
    auto sweep = runCoarseSweep(kEndpoint, levels, w.fn(), searchInput(log, c.search), rec.fn());
    ASSERT_TRUE(sweep);
    EXPECT_EQ(w.calls, c.wantRuns);
    // Stopping on declines is a normal end. The failed flag is kept for a run that returned an
    // error.
    EXPECT_FALSE(sweep->failed);
    EXPECT_EQ(sweep->best->Concurrency, 2);
    EXPECT_EQ(sweep->measurements.size(), c.wantRuns.size());
    EXPECT_EQ(rec.trials.size(), c.wantRuns.size());
    EXPECT_EQ(rec.trials.back(),
              (Trial{"coarse", c.wantRuns.back(), c.scores[c.wantRuns.size() - 1], ""}));
    // Ties the message to the early stop in both directions: it must appear when levels were
    // skipped and must be absent when all of them ran.
    EXPECT_EQ(log.str().contains("[DETAIL] Throughput declined by more than 5% twice; coarse "
                                 "interval found\n"),
              c.wantRuns.size() < levels.size());
    for (bool flag : w.searchFlags) EXPECT_EQ(flag, c.search);
  }
}

// A level over the limit is run and recorded but not kept, so 4 is called while only 1 and 2
// remain as measurements. The exception is the first level, which stays so that the sweep still
// has a best to return.
TEST(CoarseSweep, LatencyLimitEndsTheSweep) {
  struct Case {
    std::string name;
    std::vector<double> ttft;  // at 1, 2, 4, 8
    bool search;
    std::vector<int> wantRuns, wantKept;
    int wantBest;
  };
  const Case cases[] = {
      {"third level over the limit", {10, 20, 600, 700}, true, {1, 2, 4}, {1, 2}, 2},
      {"first level over the limit is kept alone", {600, 700, 800, 900}, true, {1}, {1}, 1},
      {"plain sweep ignores the limit", {10, 20, 600, 700}, false, {1, 2, 4, 8}, {1, 2, 4, 8}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorkload w;
    const std::vector<int> levels = {1, 2, 4, 8};
    // Throughput rises by 100 per level, so the decline rule cannot end the sweep here and the
    // best is simply the highest level kept.
    for (size_t i = 0; i < levels.size(); ++i) w.points[levels[i]] = {100.0 * (i + 1), c.ttft[i]};
    std::ostringstream log;
    Input in = searchInput(log, c.search);
    in.MaxTTFTP95MS = 500;
    Recorder rec;
    auto sweep = runCoarseSweep(kEndpoint, levels, w.fn(), in, rec.fn());
    ASSERT_TRUE(sweep);
    EXPECT_EQ(w.calls, c.wantRuns);
    std::vector<int> kept;
    for (const auto& m : sweep->measurements) kept.push_back(m.Concurrency);
    EXPECT_EQ(kept, c.wantKept);
    EXPECT_EQ(sweep->best->Concurrency, c.wantBest);
    EXPECT_FALSE(sweep->failed);
    EXPECT_EQ(rec.trials.size(), c.wantRuns.size()) << "the violating run is still a trial";
    EXPECT_EQ(log.str().contains("[SYSTEM] Stopping this sweep at the configured latency limit\n"),
              c.search);
  }
}

// A failing run does not turn the sweep into an error: the result holds a value, failed is set and
// the best of 1 and 2 survives. Level 8 has no script, so continuing past the failure would be
// caught. The memory message is added only for the out-of-memory text.
TEST(CoarseSweep, FailedRunEndsTheSweepAndKeepsTheBest) {
  struct Case {
    std::string error;
    bool exhaustion;
  };
  const Case cases[] = {
      {"CUDA out of memory. Tried to allocate 2.00 GiB", true},
      {"connection refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedWorkload w;
    w.points = {{1, {100}}, {2, {180}}, {4, {0, 0, c.error}}};
    std::ostringstream log;
    Recorder rec;
    auto sweep = runCoarseSweep(kEndpoint, {1, 2, 4, 8}, w.fn(), searchInput(log), rec.fn());
    ASSERT_TRUE(sweep);
    EXPECT_TRUE(sweep->failed);
    EXPECT_EQ(w.calls, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(sweep->best->Concurrency, 2);
    EXPECT_EQ(rec.trials.back(), (Trial{"coarse", 4, 0, c.error}));
    EXPECT_TRUE(log.str().contains("[!] Workload failed at concurrency 4: " + c.error + "\n"));
    EXPECT_EQ(
        log.str().contains("[SYSTEM] Concurrency exhausted engine memory; keeping prior results\n"),
        c.exhaustion);
  }
}

// Cancellation, unlike a failed run, comes back as an error. The context is cancelled before the
// call and the workload has no script, so the check must happen ahead of the first run.
TEST(CoarseSweep, CancelledContextRunsNothing) {
  ScriptedWorkload w;
  std::ostringstream log;
  Input in = searchInput(log);
  in.Ctx = core::Context::withCancel(core::Context::background());
  in.Ctx.cancel();
  auto sweep = runCoarseSweep(kEndpoint, {1, 2}, w.fn(), in, {});
  ASSERT_FALSE(sweep);
  EXPECT_TRUE(core::is(sweep.error(), core::Canceled()));
  EXPECT_TRUE(w.calls.empty());
}

// The peak at 16 has neighbours scoring 300 and 410, so the search goes up into [16,32]. It
// compares the middle, 24, with 25: the curve gives 300 and 250, so throughput is falling there
// and the peak lies to the left, where 20 scores 500.
TEST(Refinement, ProbesTheMiddleOfTheIntervalTowardsTheBetterNeighbour) {
  ScriptedWorkload w;
  // A single peak at 20 that stays clearly above its neighbours.
  w.curve = [](int c) { return Point{500.0 - 50 * std::abs(c - 20)}; };
  std::ostringstream log;
  Recorder rec;
  auto best = adaptiveConcurrencySearch(core::Context::background(), kEndpoint,
                                        coarseOf({{8, 300}, {16, 420}, {32, 410}}), w.fn(),
                                        searchInput(log), rec.fn());
  ASSERT_TRUE(best);
  ASSERT_GE(w.calls.size(), 2u);
  EXPECT_EQ(w.calls[0], 24);
  EXPECT_EQ(w.calls[1], 25);
  EXPECT_TRUE(
      log.str().contains("[DETAIL] Coarse peak at concurrency 16; binary interval [16,32]\n"));
  EXPECT_EQ(best->Concurrency, 20);
  std::set<int> distinct(w.calls.begin(), w.calls.end());
  EXPECT_EQ(distinct.size(), w.calls.size()) << "a concurrency was measured twice";
  // The coarse levels are already measured and must be reused. No confirmation repeats occur
  // either, since the runners-up 19 and 21 score 450, 10% below 500, which also keeps the distinct
  // count equal to the number of calls.
  for (int c : {8, 16, 32}) EXPECT_EQ(distinct.count(c), 0u) << c;
  for (const auto& t : rec.trials) EXPECT_EQ(t.phase, "binary");
  EXPECT_TRUE(
      log.str().contains("[DETAIL] Binary tuning converged at concurrency 20 (500.00 tokens/s)\n"));
}

// At an edge there is one neighbour to choose. In the middle the better one wins, so 300 at level
// 4 beats 200 at level 16 and gives [4,8]. Ties go to the upper neighbour for the interval but to
// the lower level for the peak.
TEST(Refinement, NeighbourChoice) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, double>> coarse;
    std::string peak;  // "C; binary interval [LO,HI]"
  };
  const Case cases[] = {
      {"best first: the second level whatever its score",
       {{1, 500}, {2, 100}, {4, 50}},
       "1; binary interval [1,2]"},
      {"best last: the level below", {{1, 100}, {2, 200}, {4, 300}}, "4; binary interval [2,4]"},
      {"lower neighbour held up better",
       {{4, 300}, {8, 420}, {16, 200}},
       "8; binary interval [4,8]"},
      {"equal neighbours: the upper one",
       {{4, 300}, {8, 420}, {16, 300}},
       "8; binary interval [8,16]"},
      {"equal coarse scores: the lower level is the peak",
       {{4, 100}, {8, 420}, {16, 420}, {32, 90}},
       "8; binary interval [8,16]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorkload w;
    // Every probe scores 1, far below the coarse peaks, because only the logged interval matters
    // here.
    w.curve = [](int) { return Point{1}; };
    std::ostringstream log;
    ASSERT_TRUE(adaptiveConcurrencySearch(core::Context::background(), kEndpoint,
                                          coarseOf(c.coarse), w.fn(), searchInput(log)));
    EXPECT_TRUE(log.str().contains("Coarse peak at concurrency " + c.peak + "\n")) << log.str();
  }
}

// The interval [1,2] has no level between its ends, and 100 is too far below 500 to call for a
// confirmation. With no script set, an extra run would fail the test.
TEST(Refinement, AdjacentLevelsNeedNoNewRun) {
  ScriptedWorkload w;
  std::ostringstream log;
  auto best =
      adaptiveConcurrencySearch(core::Context::background(), kEndpoint,
                                coarseOf({{1, 500}, {2, 100}, {4, 50}}), w.fn(), searchInput(log));
  ASSERT_TRUE(best);
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(best->Concurrency, 1);
}

// Without a neighbour there is no interval to search, so the one measurement is returned as it is.
TEST(Refinement, SingleCoarseMeasurementIsTheResult) {
  ScriptedWorkload w;
  std::ostringstream log;
  auto best = adaptiveConcurrencySearch(core::Context::background(), kEndpoint, coarseOf({{1, 42}}),
                                        w.fn(), searchInput(log));
  ASSERT_TRUE(best);
  EXPECT_EQ(best->TokensPerSecond, 42);
  EXPECT_TRUE(w.calls.empty());
}

// The entry for 16 answers only its repeat, since its first score comes from the coarse list.
// Keeping the lower level on a tie avoids extra load that brings no throughput.
TEST(Refinement, EqualScoresPreferTheLowerConcurrency) {
  ScriptedWorkload w;
  // 24 ties with the coarse peak at 16; the confirmation repeats both and ties again.
  w.points = {{16, {420}}, {24, {420}}, {25, {400}}, {20, {380}},
              {21, {370}}, {18, {360}}, {19, {350}}, {17, {340}}};
  std::ostringstream log;
  Recorder rec;
  auto best = adaptiveConcurrencySearch(core::Context::background(), kEndpoint,
                                        coarseOf({{8, 300}, {16, 420}, {32, 410}}), w.fn(),
                                        searchInput(log), rec.fn());
  ASSERT_TRUE(best);
  EXPECT_EQ(best->Concurrency, 16);
}

// Level 24 reports the highest rate, 900, but its 800 ms exceeds the 500 ms limit. Scoring it zero
// steers the search away from it, while other probes reach at most 399 and leave the coarse 420 at
// 16 ahead.
TEST(Refinement, LatencyViolationScoresZeroButItsTrialKeepsTheMeasurement) {
  ScriptedWorkload w;
  w.curve = [](int c) {
    return Point{c == 24 ? 900.0 : 400.0 - std::abs(c - 16), c == 24 ? 800.0 : 10};
  };
  std::ostringstream log;
  Input in = searchInput(log);
  in.MaxTTFTP95MS = 500;
  Recorder rec;
  auto best =
      adaptiveConcurrencySearch(core::Context::background(), kEndpoint,
                                coarseOf({{8, 300}, {16, 420}, {32, 410}}), w.fn(), in, rec.fn());
  ASSERT_TRUE(best);
  EXPECT_NE(best->Concurrency, 24);
  EXPECT_EQ(best->Concurrency, 16);
  ASSERT_FALSE(rec.trials.empty());
  // The trial must show the measured 900 and no error, since the zero is a ranking score and not a
  // result.
  EXPECT_EQ(rec.trials[0], (Trial{"binary", 24, 900, ""}));
  EXPECT_TRUE(log.str().contains(
      "[SYSTEM] TTFT P95 800.00 ms exceeded limit 500.00 ms at concurrency 24\n"));
}

// The coarse scores 420 and 410 differ by about 2.4%, close enough for a confirmation, so the
// single call to 24 shows that the failure ended the search before that step.
TEST(Refinement, FailedBinaryRunKeepsTheBestWithoutConfirmation) {
  ScriptedWorkload w;
  w.points = {{24, {0, 0, "CUDA out of memory"}}};
  std::ostringstream log;
  Recorder rec;
  auto best = adaptiveConcurrencySearch(core::Context::background(), kEndpoint,
                                        coarseOf({{8, 300}, {16, 420}, {32, 410}}), w.fn(),
                                        searchInput(log), rec.fn());
  ASSERT_TRUE(best);
  EXPECT_EQ(best->Concurrency, 16);
  EXPECT_EQ(w.calls, (std::vector<int>{24})) << "no confirmation after a failed refinement";
  EXPECT_EQ(rec.trials, (std::vector<Trial>{{"binary", 24, 0, "CUDA out of memory"}}));
  EXPECT_TRUE(
      log.str().contains("[!] Workload failed at concurrency 24: CUDA out of memory; "
                         "keeping the best result\n"));
}

// The run at 24 fails just as in the test above, but its context is cancelled meanwhile. Then the
// coarse best is not returned: the caller gets the cancellation error, and the companion probe at
// 25 is not started.
TEST(Refinement, CancellationIsTheOnlyError) {
  ScriptedWorkload w;
  auto ctx = core::Context::withCancel(core::Context::background());
  w.curve = [](int) { return Point{0, 0, "context canceled"}; };
  w.onRun = [&] { ctx.cancel(); };
  std::ostringstream log;
  Input in = searchInput(log);
  in.Ctx = ctx;
  auto best = adaptiveConcurrencySearch(ctx, kEndpoint, coarseOf({{8, 300}, {16, 420}, {32, 410}}),
                                        w.fn(), in);
  ASSERT_FALSE(best);
  EXPECT_TRUE(core::is(best.error(), core::Canceled()));
  EXPECT_EQ(w.calls, (std::vector<int>{24}));
}

// The margin is measured from the best score: 3% below 420 is 407.4, so 410 triggers the repeats
// and 400 does not. The best is repeated first, then the runner-up; level 8 at 300 takes no part.
TEST(Confirmation, RepeatsTheTwoBestOnlyWhenWithinThreePercent) {
  struct Case {
    std::string name;
    double second;
    std::vector<int> wantRuns;
  };
  const Case cases[] = {
      {"410 is within 3% of 420", 410, {16, 24}},
      {"400 is not", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorkload w;
    w.points = {{16, {420}}, {24, {c.second}}};
    MeasuredTable table = {
        {8, measured(8, 300)}, {16, measured(16, 420)}, {24, measured(24, c.second)}};
    std::ostringstream log;
    Recorder rec;
    Metrics best =
        confirmCloseCandidates(kEndpoint, table, w.fn(), rec.fn(), searchInput(log), table[16]);
    EXPECT_EQ(w.calls, c.wantRuns);
    EXPECT_EQ(best.Concurrency, 16);
    EXPECT_EQ(rec.trials.size(), c.wantRuns.size());
    for (const auto& t : rec.trials) EXPECT_EQ(t.phase, "confirmation");
    EXPECT_EQ(
        log.str().contains("[DETAIL] Candidates are within 3%; repeating concurrency 16 and 24\n"),
        !c.wantRuns.empty());
  }
}

// Each candidate is ranked by the average of its first and repeated score, but the repeat's own
// metrics are returned. In the first case 16 averages (420 + 380) / 2 = 400 and 24 averages (410 +
// 415) / 2 = 412.5, so 24 wins and reports 415. In the second both average 415 and the lower level
// wins with 410.
TEST(Confirmation, BetterAverageWinsAndDisqualifiedRepeatsKeepTheBest) {
  struct Case {
    std::string name;
    Point repeat16, repeat24;
    int want;
    double wantTPS;
  };
  // A repeat that fails or breaks the limit removes its candidate, so 24 wins with a mere 300 once
  // 16 is out. If both drop out, the original measurement of 420 is returned unchanged.
  const Case cases[] = {
      {"higher average wins", {380}, {415}, 24, 415},
      {"equal averages prefer the lower concurrency", {410}, {420}, 16, 410},
      {"a failed repeat does not qualify", {0, 0, "boom"}, {300}, 24, 300},
      {"a repeat over the limit does not qualify", {500, 900}, {300}, 24, 300},
      {"neither qualifies", {0, 0, "boom"}, {500, 900}, 16, 420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorkload w;
    w.points = {{16, c.repeat16}, {24, c.repeat24}};
    MeasuredTable table = {{16, measured(16, 420)}, {24, measured(24, 410)}};
    std::ostringstream log;
    Input in = searchInput(log);
    in.MaxTTFTP95MS = 500;
    Metrics best = confirmCloseCandidates(kEndpoint, table, w.fn(), {}, in, table[16]);
    EXPECT_EQ(best.Concurrency, c.want);
    EXPECT_EQ(best.TokensPerSecond, c.wantTPS);
  }
}

// A failed warm-up is an ordinary outcome with warmUpFailed set and no best, so callers must check
// best before using it. The exact log comparison shows that no sweep began.
TEST(ProfileSearch, WarmUpFailureSkipsTheProfileUnrecorded) {
  ScriptedWorkload w;
  w.points = {{1, {0, 0, "boom"}}};
  std::ostringstream log;
  Recorder rec;
  auto out = searchProfileConcurrency(kEndpoint, {1, 2, 4}, w.fn(), searchInput(log), rec.fn());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->warmUpFailed);
  EXPECT_FALSE(out->best);
  EXPECT_TRUE(rec.trials.empty());
  EXPECT_EQ(log.str(),
            "[DETAIL] Warming up inference engine\n[!] Warm-up failed: boom; skipping profile\n");
}

// The calls equal the level list exactly, so there is neither an extra run at 1 ahead of it nor a
// probe at 3 after it.
TEST(ProfileSearch, PlainSweepHasNoWarmUpAndNoRefinement) {
  ScriptedWorkload w;
  w.points = {{1, {100}}, {2, {300}}, {4, {200}}};
  std::ostringstream log;
  Recorder rec;
  auto out =
      searchProfileConcurrency(kEndpoint, {1, 2, 4}, w.fn(), searchInput(log, false), rec.fn());
  ASSERT_TRUE(out);
  EXPECT_EQ(w.calls, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(out->best->Concurrency, 2);
  EXPECT_EQ(rec.trials.size(), 3u);
}

// The coarse sweep gives 900 at both 4 and 8. The lower level becomes the peak, and its better
// neighbour 8 makes the interval [4,8], whose middle, 6, scores 1000. Warm-up and first coarse run
// both use concurrency 1, so only the trial list tells them apart.
TEST(ProfileSearch, SearchModeWarmsUpThenRefines) {
  ScriptedWorkload w;
  w.curve = [](int c) { return Point{1000.0 - std::abs(c - 6) * 50}; };
  std::ostringstream log;
  Recorder rec;
  auto out =
      searchProfileConcurrency(kEndpoint, {1, 2, 4, 8, 16}, w.fn(), searchInput(log), rec.fn());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->best->Concurrency, 6);
  EXPECT_EQ(w.calls.front(), 1);
  EXPECT_EQ(rec.trials.front(), (Trial{"coarse", 1, 750, ""})) << "the warm-up is not a trial";
  for (bool flag : w.searchFlags) EXPECT_TRUE(flag);
}

// A server whose throughput grows with every stream it is given.
Point scales(int c) { return Point{10.0 * c, 50}; }

// Stops before the ceiling's number, so tests can also assert that no such line was printed for
// any level.
const std::string kRisingLine = "[SYSTEM] Throughput was still rising at the concurrency ceiling ";

// A fixed list is run in full: neither declines nor the latency limit cut it short, and nothing is
// probed between its levels. The limit still affects the choice: 256 delivers 2560 at 900 ms and
// loses to 640 at 64. When every level is over the limit, the highest score wins after all.
TEST(ProfileSearch, FixedListRunsExactlyItsLevels) {
  struct Case {
    std::string name;
    std::function<Point(int)> curve;
    double ttftLimit;
    bool quick, adaptive;
    std::vector<int> wantCalls;  // the warm-up at 1 included
    int wantBest;
  };
  const Case cases[] = {
      {"a server that scales", scales, 0, false, true, {1, 1, 64, 256}, 256},
      {"no decline stop and no refinement around a peak",
       [](int c) {
         return Point{c == 64 ? 900.0 : 100.0, 50};
       },
       0,
       false,
       true,
       {1, 1, 64, 256},
       64},
      {"a level over the latency limit runs but loses to one within it",
       [](int c) {
         return Point{10.0 * c, c == 256 ? 900.0 : 50};
       },
       500,
       false,
       true,
       {1, 1, 64, 256},
       64},
      {"all levels over the limit: the best score",
       [](int c) {
         return Point{10.0 * c, 900};
       },
       500,
       false,
       true,
       {1, 1, 64, 256},
       256},
      {"quick test: no warm-up", scales, 0, true, true, {1, 64, 256}, 256},
      {"without adaptive concurrency", scales, 0, false, false, {1, 1, 64, 256}, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorkload w;
    w.curve = c.curve;
    std::ostringstream log;
    Input in = searchInput(log, c.adaptive);
    in.QuickTest = c.quick;
    in.MaxTTFTP95MS = c.ttftLimit;
    // Given out of order on purpose; the expected calls are ascending because
    // coarseConcurrencyLevels sorts the list.
    in.FixedConcurrencies = {256, 1, 64};
    Recorder rec;
    serverConfig profile;
    profile.Name = "P";
    auto out = searchProfileConcurrency(kEndpoint, coarseConcurrencyLevels(profile, in), w.fn(), in,
                                        rec.fn());
    ASSERT_TRUE(out);
    EXPECT_EQ(w.calls, c.wantCalls);
    ASSERT_TRUE(out->best);
    EXPECT_EQ(out->best->Concurrency, c.wantBest);
    std::vector<int> trials;
    for (const auto& t : rec.trials) {
      EXPECT_EQ(t.phase, "coarse");
      trials.push_back(t.concurrency);
    }
    // The warm-up at 1 appears in the calls but not here, so each listed level yields one trial.
    EXPECT_EQ(trials, (std::vector<int>{1, 64, 256}));
    // The runs are sized like a search's, since the winner is validated.
    for (bool flag : w.searchFlags) EXPECT_EQ(flag, !c.quick);
    // The advice to raise the ceiling must stay away even when 256 wins, because a fixed list has
    // no ceiling that the user could raise.
    EXPECT_FALSE(log.str().contains(kRisingLine)) << log.str();
  }
}

// The line needs a winner at the last level with a lower level to compare against. With 100, 500
// and 500 the tie goes to 2, so nothing is reported. A top level that fails or exceeds the limit
// cannot win, which leaves the best below the ceiling.
TEST(ProfileSearch, RisingThroughputAtTheCeilingIsReported) {
  struct Case {
    std::string name;
    std::vector<int> levels;
    std::function<Point(int)> curve;
    bool search;
    double ttftLimit;
    std::string want;  // the ceiling named, or empty for no line
  };
  const Case cases[] = {
      {"host levels, still rising", {1, 2, 4}, scales, true, 0, "4"},
      {"user ceiling, still rising", {1, 2, 4, 8, 16, 32, 64, 128, 256}, scales, true, 0, "256"},
      {"plain sweep, still rising", {1, 2, 4}, scales, false, 0, "4"},
      {"peak below the ceiling",
       {1, 2, 4},
       [](int c) { return Point{c == 2 ? 500.0 : 100.0}; },
       true,
       0,
       ""},
      {"flat at the ceiling: the lower level wins",
       {1, 2, 4},
       [](int c) { return Point{c == 1 ? 100.0 : 500.0}; },
       false,
       0,
       ""},
      {"stopped by the latency limit",
       {1, 2, 4},
       [](int c) {
         return Point{10.0 * c, c == 4 ? 900.0 : 50};
       },
       true,
       500,
       ""},
      {"failed at the ceiling",
       {1, 2, 4},
       [](int c) {
         return c == 4 ? Point{0, 0, "boom"} : Point{10.0 * c};
       },
       true,
       0,
       ""},
      {"a single level", {1}, scales, true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorkload w;
    w.curve = c.curve;
    std::ostringstream log;
    Input in = searchInput(log, c.search);
    // The message must reach users in the simple mode too, so the helper's detail setting is
    // overridden.
    in.LogMode = LogMode::Simple;
    in.MaxTTFTP95MS = c.ttftLimit;
    ASSERT_TRUE(searchProfileConcurrency(kEndpoint, c.levels, w.fn(), in, {}));
    const std::string line =
        kRisingLine + c.want + "; a higher --max-concurrency may load the server further\n";
    EXPECT_EQ(log.str().contains(line), !c.want.empty()) << log.str();
    // Needed for the empty cases: the check above would look for a line without a number, which
    // could be absent even if a real ceiling had been reported.
    if (c.want.empty()) {
      EXPECT_FALSE(log.str().contains(kRisingLine)) << log.str();
    }
  }
}

// Scores of 100 and 101 are within 3%, so these two levels pass through warm-up, coarse sweep and
// confirmation, with the better level 2 repeated first. The interval [1,2] leaves nothing to
// probe, so no binary label is expected.
TEST(ProfileSearch, SpinnerLabelsNameThePhase) {
  ScriptedWorkload w;
  w.points = {{1, {100}}, {2, {101}}};
  std::ostringstream log;
  Input in = searchInput(log);
  in.LogMode = LogMode::Simple;
  // The labels take their two settings from this command line, written without the leading dashes,
  // so the values 0.90 and 4096 must reappear in the text.
  in.StartCommand = {"vllm", "serve",           "m",   "--gpu-memory-utilization",
                     "0.90", "--max-model-len", "4096"};
  ASSERT_TRUE(searchProfileConcurrency(kEndpoint, {1, 2}, w.fn(), in, {}));
  const std::string text = log.str();
  for (std::string_view phase : {"warmup | concurrency=1", "coarse | concurrency=2",
                                 "confirmation | concurrency=2", "confirmation | concurrency=1"}) {
    EXPECT_TRUE(
        text.contains(fmt::format("\r\u25C9 Testing {} | gpu-memory-utilization=0.90 | "
                                  "max-model-len=4096\n",
                                  phase)))
        << phase;
  }
}

// Each hint is compared in full, including colour codes and blank lines, so a change of wording
// must be made here as well.
TEST(CompilationHints, ExplainKnownStartupFailures) {
  std::ostringstream python;
  checkAndLogRuntimeCompilationErrors(core::Error("fatal error: Python.h: No such file"), python);
  EXPECT_EQ(python.str(),
            "\n\033[1m\033[31m[ERROR] Engine startup failed due to missing Python development "
            "headers ('Python.h') required for runtime CUDA compilation.\033[0m\n   "
            "\033[1m\033[33mFix: Please run 'sudo apt-get install -y python3-dev build-essential' "
            "(or 'korvanta doctor --auto-fix-deps').\033[0m\n\n");

  std::ostringstream nvcc;
  checkAndLogRuntimeCompilationErrors(core::Error("RuntimeError: cuda_home is not set"), nvcc);
  EXPECT_EQ(nvcc.str(),
            "\n\033[1m\033[31m[ERROR] Engine startup failed because CUDA compiler ('nvcc') or "
            "CUDA_HOME was not found.\033[0m\n"
            "   \033[1m\033[33mFix 1: Export your CUDA directory: 'export "
            "CUDA_HOME=/usr/local/cuda-12.2' and 'export PATH=$CUDA_HOME/bin:$PATH'.\033[0m\n"
            "   \033[1m\033[33mFix 2: Install CUDA toolkit: 'sudo apt-get install -y "
            "nvidia-cuda-toolkit'.\033[0m\n"
            "   \033[1m\033[33mFix 3: Run with 'export FLASHINFER_DISABLE=1' or 'export "
            "VLLM_ATTENTION_BACKEND=FLASH_ATTN' to bypass FlashInfer JIT compilation.\033[0m\n\n");

  // Both topics occur in this message but with different capitals from the errors above, and
  // nothing is printed, so matching is case-sensitive.
  std::ostringstream other;
  checkAndLogRuntimeCompilationErrors(core::Error("CUDA_HOME missing; python.h"), other);
  EXPECT_EQ(other.str(), "") << "the phrases are matched as written";
}

// For single-peaked throughput curves with the peak anywhere in 1..1024, the
// whole search (coarse, binary, confirmation) finds the peak in few runs.
TEST(SearchCost, UnimodalCurvesNeedFewRuns) {
  struct Shape {
    std::string name;
    std::function<double(int c, int peak)> score;
    bool logSymmetric;  // the doubling levels bracket the peak exactly
  };
  // The narrow curve falls to about 368 at half or double the peak. For a peak at 6, level 8
  // scores 842 and its neighbours 4 and 16 score 710 and 135, so the interval [4,8] contains the
  // peak. The linear curve is symmetric in plain distance, so this does not hold for it.
  const Shape shapes[] = {
      {"narrow",
       [](int c, int p) { return 1000 * std::exp(-std::pow(std::log2(double(c) / p), 2)); }, true},
      {"linear", [](int c, int p) { return 5000.0 - std::abs(c - p); }, false},
  };
  int worst = 0;
  std::string worstCase;
  for (const auto& shape : shapes) {
    for (int peak = 1; peak <= 1024; ++peak) {
      ScriptedWorkload w;
      w.curve = [&](int c) { return Point{shape.score(c, peak)}; };
      std::ostringstream unused;
      Input in = searchInput(unused);
      in.LogWriter = nullptr;  // dropped: a quarter of a million lines otherwise
      in.Host.GPUCount = 32;   // levels up to 1024
      // The empty profile sets no limit, so the levels come from the host, and the empty recorder
      // means that trials are not collected.
      auto out =
          searchProfileConcurrency(kEndpoint, coarseConcurrencyLevels({}, in), w.fn(), in, {});
      // The assertions end the test at the first failure, which guards the dereferences below and
      // prevents thousands of repeated reports across the 2048 searches.
      ASSERT_TRUE(out);
      if (shape.logSymmetric) {
        ASSERT_EQ(out->best->Concurrency, peak) << shape.name;
      } else {
        // The better coarse neighbour can sit on the far side of the peak.
        ASSERT_GE(out->best->TokensPerSecond, 0.95 * shape.score(peak, peak)) << peak;
      }
      // Relies on the warm-up being the first call; the distinct set skips it in the same way,
      // because it uses the same concurrency as the first coarse level.
      const int runs = static_cast<int>(w.calls.size()) - 1;  // without the warm-up
      // Only the two confirmation repeats may measure a concurrency again.
      std::set<int> distinct(w.calls.begin() + 1, w.calls.end());
      ASSERT_GE(distinct.size() + 2, static_cast<size_t>(runs)) << shape.name << " " << peak;
      if (runs > worst) {
        worst = runs;
        worstCase = fmt::format("{} curve peaking at {}", shape.name, peak);
      }
    }
  }
  std::cout << "[ search cost ] worst case " << worst << " runs (" << worstCase << ")\n";
  // Stores the figure in the test report, so a slow rise can be seen before the bound is reached.
  RecordProperty("worst_case_runs", worst);
  // Covers all stages together: at most 11 coarse levels from 1 to 1024, the binary probes and the
  // two confirmation repeats.
  EXPECT_LE(worst, 30);
}

}  // namespace
}  // namespace korvanta::bench
