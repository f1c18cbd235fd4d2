/*
 * Pins the exact output of the helpers that prepare text for SQLite: address strings, settings
 * read back from them, ids, timestamps and the leaderboard query. No database is opened; the tests
 * compare strings and values only. Where one rule has several inputs, a table of cases is looped
 * over and SCOPED_TRACE names the failing one.
 */
#include <gtest/gtest.h>

#include "store/pool.h"
#include "store/store.h"

namespace korvanta::store {
namespace {

TEST(SqliteDSN, BuildsAddressWithSettings) {
  const std::string pragmas =
      "_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(ON)";
  struct Case {
    std::string path, want;
  };
  // In a file: address, ? starts the settings, # a fragment and % an escape, so those characters
  // in a plain path must be percent-encoded: /d/100%/k.db becomes /d/100%25/k.db. Input that
  // already begins with file: is kept as it is, and the settings join an existing query with &
  // instead of a second ?.
  const Case cases[] = {
      {"/tmp/k/korvanta.db", "file:/tmp/k/korvanta.db?" + pragmas},
      {R"(C:\Users\me\korvanta.db)", "file:C:/Users/me/korvanta.db?" + pragmas},
      {"file:/x/db.sqlite", "file:/x/db.sqlite?" + pragmas},
      {"file:/x/db.sqlite?mode=ro", "file:/x/db.sqlite?mode=ro&" + pragmas},
      {"data/we#ird/korvanta.db", "file:data/we%23ird/korvanta.db?" + pragmas},
      {"/d/what?/k.db", "file:/d/what%3F/k.db?" + pragmas},
      {"/d/100%/k.db", "file:/d/100%25/k.db?" + pragmas},
      {"/my data/k v.db", "file:/my%20data/k%20v.db?" + pragmas},
      {"/d/a&b=c/k.db", "file:/d/a%26b%3Dc/k.db?" + pragmas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sqliteDSN(c.path), c.want);
  }
}

// SQLite connections that name the same shared-cache memory database see the same tables, so two
// :memory: requests need different names to stay separate.
TEST(SqliteDSN, MemoryGetsItsOwnSharedCacheName) {
  std::string a = sqliteDSN(":memory:"), b = sqliteDSN(":memory:");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("file:korvanta-")) << a;
  EXPECT_NE(a.find("?mode=memory&cache=shared&_pragma=busy_timeout(5000)"), std::string::npos) << a;
}

TEST(NewID, Is32LowerHexDigitsAndUnique) {
  std::string a = newID();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, newID());
}

TEST(PragmasOf, AcceptsOnlyPlainSettings) {
  auto ok = pragmasOf("file:x?mode=ro&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  ASSERT_TRUE(ok) << ok.error().message();
  // Only the two _pragma entries count; mode=ro is skipped. The size is asserted because the next
  // lines index the result.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], (std::pair<std::string, std::string>{"busy_timeout", "5000"}));
  EXPECT_EQ((*ok)[1], (std::pair<std::string, std::string>{"journal_mode", "WAL"}));
  // Refused are text after the closing parenthesis, a space in the name, and a name with no value
  // in parentheses.
  for (std::string bad : {"file:x?_pragma=foo(1);DROP TABLE t", "file:x?_pragma=a b(1)",
                          "file:x?_pragma=busy_timeout"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(pragmasOf(bad));
  }
}

TEST(ParseSQLiteTime, AcceptsSQLiteAndRFC3339Forms) {
  using namespace std::chrono;
  // The forms naming this instant must agree in UTC: 14:04:05+01:00 is one hour ahead, so it is
  // 13:04:05. A bare date, other words and empty text give the default time point instead of an
  // error.
  const core::SystemTime base = sys_days(2024y / 3 / 5) + 13h + 4min + 5s;
  struct Case {
    std::string text;
    core::SystemTime want;
  };
  const Case cases[] = {
      {"2024-03-05 13:04:05", base},
      {"2024-03-05T13:04:05Z", base},
      {"2024-03-05T14:04:05+01:00", base},
      {"2024-03-05T13:04:05.25Z", base + 250ms},
      {"2024-03-05", core::SystemTime{}},
      {"yesterday", core::SystemTime{}},
      {"", core::SystemTime{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSQLiteTime(c.text), c.want);
  }
}

// Leaves VerifiedOnly at its default; a case that needs it sets it afterwards.
LeaderboardFilter filter(std::string gpu, std::string model, double vram, std::string sort = "") {
  LeaderboardFilter f;
  f.GPUModel = std::move(gpu);
  f.ModelID = std::move(model);
  f.MinVRAMGB = vram;
  f.Sort = std::move(sort);
  return f;
}

TEST(LeaderboardQuery, ConditionsAndBoundValuesFollowTheFilter) {
  struct Case {
    LeaderboardFilter f;
    std::string where;
    std::vector<Value> args;
  };
  // Empty strings and a VRAM of 0 add no condition. The values must stand in the order of their ?
  // marks, and the model text containing a quote shows up only among the values, not in the SQL.
  const Case cases[] = {
      {filter("", "", 0), "", {}},
      {filter("RTX 4090", "", 24),
       " WHERE gpu_model = ? AND vram_gb_per_gpu >= ?",
       {std::string("RTX 4090"), 24.0}},
      {filter("A", "m", 8.5),
       " WHERE gpu_model = ? AND model_id = ? AND vram_gb_per_gpu >= ?",
       {std::string("A"), std::string("m"), 8.5}},
      {filter("", "x' OR 1=1 --", 0), " WHERE model_id = ?", {std::string("x' OR 1=1 --")}},
      {[] {
         auto f = filter("A", "", 0);
         f.VerifiedOnly = true;
         return f;
       }(),
       " WHERE gpu_model = ? AND json_extract(raw_json, '$.benchmark.server_counters.verdict') = ?",
       {std::string("A"), std::string("verified")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto q = buildLeaderboardQuery(c.f);
    auto from = q.sql.find(" FROM benchmarks");
    auto order = q.sql.find(" ORDER BY");
    ASSERT_NE(from, std::string::npos);
    // The text " FROM benchmarks" is 16 characters long, so this cuts out what lies between it and
    // ORDER BY. Without conditions the two touch and the piece is empty.
    EXPECT_EQ(q.sql.substr(from + 16, order - from - 16), c.where);
    EXPECT_EQ(q.args, c.args);
  }
}

TEST(LeaderboardQuery, SortNamesChooseTheOrder) {
  const std::string profit = " ORDER BY estimated_profit_per_hour DESC, tokens_per_second DESC";
  const std::string speed = " ORDER BY tokens_per_second DESC, estimated_profit_per_hour DESC";
  const std::string p95 = " ORDER BY latency_p95_ms ASC, tokens_per_second DESC";
  struct Case {
    std::string sort, want;
  };
  // Names match by exact case: Speed and P95 fall back to the profit order, as does an empty name.
  const Case cases[] = {{"", profit},     {"profit", profit},    {"Speed", profit},
                        {"speed", speed}, {"tokens_sec", speed}, {"tokens_per_second", speed},
                        {"p95", p95},     {"latency", p95},      {"P95", profit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    EXPECT_TRUE(buildLeaderboardQuery(filter("", "", 0, c.sort)).sql.ends_with(c.want));
  }
}

}  // namespace
}  // namespace korvanta::store
