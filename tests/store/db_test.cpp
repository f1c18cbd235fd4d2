/*
 * Exercises opening, migrating and querying the store on real SQLite databases, in temporary
 * directories or in memory. Schema tests prepare or inspect the file through a raw Connection, so
 * what DB::Open did is judged from the file and not from the store's own answers. They close the
 * DB before looking at the file. The price tests cover overwriting, misses and the freshness
 * limit, and the pool tests cover the connection limit and a cancelled context.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/time.h"
#include "open_db.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace korvanta::store {
namespace {

using namespace std::chrono_literals;
using korvanta::testing::TempDir;

using storetest::bg;
using storetest::mustOpen;

// The schema as the first release of the store left it.
void createVersion1Database(const std::string& path) {
  // A raw connection runs no migrations, so the file stays at version 1 until a test opens it
  // through DB::Open.
  auto c = Connection::open("file:" + path);
  ASSERT_TRUE(c);
  // The benchmarks table has 21 columns here, the number the migration tests count from. The row
  // in schema_migrations marks version 1 as done, so only version 2 is left to apply, and the row
  // 'old' shows whether existing data survives.
  const char* sql[] = {
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)",
      "CREATE TABLE benchmarks (id TEXT PRIMARY KEY, schema_version INTEGER NOT NULL, raw_json "
      "TEXT NOT NULL, gpu_model TEXT NOT NULL, gpu_count INTEGER NOT NULL, vram_gb_per_gpu REAL "
      "NOT NULL, model_id TEXT NOT NULL, hf_repo TEXT NOT NULL, quantization TEXT NOT NULL, "
      "engine_name TEXT NOT NULL, engine_version TEXT, scenario TEXT NOT NULL, "
      "tokens_per_second REAL NOT NULL, requests_per_second REAL, time_to_first_token_ms REAL, "
      "latency_p50_ms REAL, latency_p95_ms REAL, estimated_revenue_per_hour REAL, "
      "estimated_profit_per_hour REAL, estimated_profit_per_day REAL, created_at TEXT DEFAULT "
      "CURRENT_TIMESTAMP)",
      "CREATE TABLE openrouter_prices (model_id TEXT PRIMARY KEY, openrouter_id TEXT NOT NULL, "
      "input_price_per_1m REAL, output_price_per_1m REAL, updated_at TEXT NOT NULL)",
      "INSERT INTO schema_migrations VALUES (1, '2024-01-01T00:00:00Z')",
      "INSERT INTO benchmarks (id, schema_version, raw_json, gpu_model, gpu_count, "
      "vram_gb_per_gpu, model_id, hf_repo, quantization, engine_name, scenario, "
      "tokens_per_second) VALUES ('old', 1, '{}', 'A100', 1, 80, 'm', 'o/m', 'fp16', 'vllm', "
      "'s', 10)",
  };
  for (const char* s : sql) ASSERT_TRUE(c->exec(s)) << s;
}

// A snapshot of what a migration can change, taken before and after so that the two can be
// compared. versions and appliedAt run in parallel, in ascending order of version.
struct Schema {
  std::vector<std::string> columns;
  std::vector<std::int64_t> versions;
  std::vector<std::string> appliedAt;
  long long rows = 0;
};

// Reads the file without going through DB::Open, which would migrate it first. Tables that do not
// exist leave their part of the snapshot empty instead of stopping the test.
Schema readSchema(const std::string& path) {
  Schema out;
  auto c = Connection::open("file:" + path);
  EXPECT_TRUE(c);
  auto cols = c->prepare("PRAGMA table_info(benchmarks)");
  while (cols && *cols->step()) out.columns.push_back(cols->text(1));
  // Preparing a query on a missing table fails, so the loop condition tests the statement before
  // stepping it.
  auto vers = c->prepare("SELECT version, applied_at FROM schema_migrations ORDER BY version");
  while (vers && *vers->step()) {
    out.versions.push_back(vers->integer(0));
    out.appliedAt.push_back(vers->text(1));
  }
  auto n = c->prepare("SELECT COUNT(*) FROM benchmarks");
  if (n && *n->step()) out.rows = n->integer(0);
  return out;
}

TEST(Open, MemoryDatabasesAreSeparate) {
  DB a = mustOpen(":memory:");
  DB b = mustOpen(":memory:");
  Price p{"m", "o/m", 1, 2, std::chrono::system_clock::now()};
  ASSERT_TRUE(a.UpsertPrice(bg, p));
  auto inA = a.PriceForModel(bg, "m");
  auto inB = b.PriceForModel(bg, "m");
  // The lookup has two layers: the outer value says the query ran, the inner optional says whether
  // a price was found. Database b must succeed and find nothing.
  ASSERT_TRUE(inA && inB);
  EXPECT_TRUE(inA->has_value());
  EXPECT_FALSE(inB->has_value());
}

TEST(Open, FreshFileGetsFullSchemaInPrivateDirectory) {
  TempDir dir;
  std::string path = dir.join("app/data/korvanta.db");
  DB db = mustOpen(path);
  auto mode = std::filesystem::status(dir.join("app/data")).permissions();
  // The mask keeps the nine permission bits, so the directory must be exactly 0700: full access
  // for the owner and none for group or others.
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  ASSERT_TRUE(db.Close());
  Schema s = readSchema(path);
  // A new file goes through both migrations: 21 columns from the first and 7 more from the second.
  EXPECT_EQ(s.columns.size(), 28u);
  EXPECT_EQ(s.columns.back(), "repetitions");
  EXPECT_EQ(s.versions, (std::vector<std::int64_t>{1, 2}));
  for (const auto& at : s.appliedAt) EXPECT_TRUE(core::parseRFC3339(at)) << at;
}

// These names matter because SQLite can be given its path as a URI, where '#' and '?' end the path
// and "%41" decodes to "A". Left unescaped, "what?/korvanta.db" would be cut to "what". "%41" must
// therefore stay a folder with that literal name.
TEST(Open, AwkwardFolderNamesHoldTheDatabaseWhereItWasAsked) {
  for (std::string folder : {"we#ird", "what?", "100%", "my data", "%41", "a&b=c"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    std::string path = dir.join(folder + "/korvanta.db");
    DB db = mustOpen(path);
    ASSERT_TRUE(db.Close());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    // Nothing next to the folder: the address was not cut short.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_GT(std::filesystem::file_size(path), 0u);
  }
}

TEST(Open, Version1DatabaseGainsSevenColumnsOnceAndKeepsRows) {
  TempDir dir;
  std::string path = dir.join("korvanta.db");
  createVersion1Database(path);
  ASSERT_EQ(readSchema(path).columns.size(), 21u);

  mustOpen(path).Close();
  Schema once = readSchema(path);
  EXPECT_EQ(once.columns.size(), 28u);
  // Skips the 21 old columns and compares the rest, so both the names and the order of the added
  // seven are pinned.
  EXPECT_EQ(
      std::vector<std::string>(once.columns.begin() + 21, once.columns.end()),
      (std::vector<std::string>{"model_source", "model_pull_command", "start_command",
                                "input_tokens", "output_tokens", "concurrency", "repetitions"}));
  EXPECT_EQ(once.versions, (std::vector<std::int64_t>{1, 2}));
  // The old timestamp shows that migration 1 was recognised as done and not recorded again.
  EXPECT_EQ(once.appliedAt[0], "2024-01-01T00:00:00Z");
  EXPECT_EQ(once.rows, 1);

  // A second open finds nothing to apply: a repeated migration would show up as extra columns or
  // new timestamps.
  mustOpen(path).Close();
  Schema twice = readSchema(path);
  EXPECT_EQ(twice.columns, once.columns);
  EXPECT_EQ(twice.appliedAt, once.appliedAt);
}

TEST(Open, FailedMigrationLeavesDatabaseAsItWas) {
  TempDir dir;
  std::string path = dir.join("korvanta.db");
  createVersion1Database(path);
  Schema before = readSchema(path);

  OpenOptions opts;
  // The hook fails for version 2 only, once its changes are made. The schema can match the earlier
  // snapshot only if the columns and the version row are undone together.
  opts.afterMigration = [](int v) -> core::Status {
    if (v == 2) return core::fail(core::Error("disk on fire"));
    return {};
  };
  auto db = DB::Open(bg, path, opts);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "apply database migration 2: disk on fire");

  Schema after = readSchema(path);
  EXPECT_EQ(after.columns, before.columns);
  EXPECT_EQ(after.versions, before.versions);
  EXPECT_EQ(after.rows, 1);
}

TEST(Open, FailedFirstMigrationLeavesNoTables) {
  TempDir dir;
  std::string path = dir.join("korvanta.db");
  OpenOptions opts;
  opts.afterMigration = [](int) -> core::Status { return core::fail(core::Error("boom")); };
  auto db = DB::Open(bg, path, opts);
  ASSERT_FALSE(db);
  // The hook fails for any version, yet the error names migration 1: opening stops at the first
  // failure and does not go on to the next.
  EXPECT_EQ(db.error().message(), "apply database migration 1: boom");
  Schema after = readSchema(path);
  EXPECT_TRUE(after.columns.empty());
}

TEST(Open, UnusableDirectoryIsReported) {
  TempDir dir;
  std::string blocker = dir.join("plain-file");
  ASSERT_TRUE(Connection::open("file:" + blocker));  // creates a regular file
  // A regular file stands where a parent directory is needed, so the directory cannot be created
  // whatever rights the test runs with.
  auto db = DB::Open(bg, blocker + "/sub/korvanta.db");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("create database directory: "))
      << db.error().message();
}

TEST(Prices, UpsertOverwritesAndLookupMisses) {
  DB db = mustOpen(":memory:");
  // Cut to whole seconds so that the equality check below does not depend on fractions surviving
  // storage as text.
  auto t1 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
  ASSERT_TRUE(db.UpsertPrice(bg, {"m", "org/m", 1.5, 2, t1}));
  // Same model, every other field changed: the second write must replace the whole row, not just
  // the prices.
  ASSERT_TRUE(db.UpsertPrice(bg, {"m", "org/m2", 3, 4.25, t1 + 30min}));

  auto got = db.PriceForModel(bg, "m");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->OpenRouterID, "org/m2");
  EXPECT_EQ((*got)->InputPricePer1M, 3);
  EXPECT_EQ((*got)->OutputPricePer1M, 4.25);
  EXPECT_EQ((*got)->UpdatedAt, t1 + 30min);

  auto miss = db.PriceForModel(bg, "other");
  // An unknown model is a successful lookup with an empty result, not an error.
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->has_value());
}

// The age limit is inclusive: with 24h allowed, a price exactly 24 hours old is still fresh and
// one of 25 hours is available but stale. All ages are counted from the one now that is also
// passed to the query, so the boundary case does not drift while the test runs.
TEST(Prices, StatusReflectsNewestPriceAge) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    std::string name;
    std::vector<std::chrono::seconds> ages;  // one price per age
    bool available, fresh;
  };
  const Case cases[] = {
      {"empty table", {}, false, false},           {"23 hours old", {23h}, true, true},
      {"exactly 24 hours old", {24h}, true, true}, {"25 hours old", {25h}, true, false},
      {"newest wins", {48h, 1h}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DB db = mustOpen(":memory:");
    int i = 0;
    for (auto age : c.ages) {
      // Each price gets its own model id, since a repeated id would overwrite the earlier price
      // and leave one row.
      ASSERT_TRUE(db.UpsertPrice(bg, {fmt::format("m{}", i++), "o", 1, 1, now - age}));
    }
    auto st = db.LatestPriceStatus(bg, now, 24h);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Available, c.available);
    EXPECT_EQ(st->Fresh, c.fresh);
    if (c.available) {
      // The smallest age is the newest price: ages of 48h and 1h give now - 1h. The check is
      // skipped for the empty table, where min_element would have no element to point to.
      EXPECT_EQ(st->UpdatedAt, now - *std::min_element(c.ages.begin(), c.ages.end()));
    }
  }
}

// The bad timestamp goes in through a raw connection, after a first open has created the tables.
// The inner block closes that connection before the store opens again. The status query must
// succeed and report no price rather than fail.
TEST(Prices, UnparsableTimestampIsNotAvailable) {
  TempDir dir;
  std::string path = dir.join("korvanta.db");
  mustOpen(path).Close();
  {
    auto c = Connection::open("file:" + path);
    ASSERT_TRUE(c->exec("INSERT INTO openrouter_prices VALUES ('m', 'o', 1, 1, 'soon')"));
  }
  DB db = mustOpen(path);
  auto st = db.LatestPriceStatus(bg, std::chrono::system_clock::now(), 24h);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Available);
}

TEST(Pool, NeverOpensMoreThanFourConnections) {
  TempDir dir;
  DB db = mustOpen(dir.join("korvanta.db"));
  std::vector<std::jthread> readers;
  // Twelve threads compete for fewer connections, so some have to wait for one to be returned. The
  // limit is checked inside the loop as well, because a brief excess under load would be gone by
  // the end.
  for (int i = 0; i < 12; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto st = db.LatestPriceStatus(bg, std::chrono::system_clock::now(), 24h);
        EXPECT_TRUE(st);
        EXPECT_LE(db.OpenConnections(), kMaxConnections);
      }
    });
  }
  // Destroying a jthread joins it, so the readers are finished before the final counts.
  readers.clear();
  EXPECT_LE(db.OpenConnections(), kMaxConnections);
  // The pool keeps at least one connection open after the load instead of closing them all.
  EXPECT_GE(db.OpenConnections(), 1);
}

// The context is cancelled before the call, so the query must be refused with the cancellation
// error, not with a result that says the price is missing.
TEST(Pool, CancelledContextIsRefused) {
  DB db = mustOpen(":memory:");
  auto ctx = core::Context::withCancel(bg);
  ctx.cancel();
  auto got = db.PriceForModel(ctx, "m");
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::is(got.error(), core::Canceled()));
}

}  // namespace
}  // namespace korvanta::store
