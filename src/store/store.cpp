/*
 * Opens the benchmark database, brings its schema up to date and answers the leaderboard and price
 * queries. Open turns a path into a SQLite address, builds the pool and migrates inside one
 * transaction before a DB is returned, so queries can rely on the newest columns. Each query
 * borrows a connection, prepares and binds a statement, and returns the connection on leaving
 * scope. Writes also hold the handle's writer lock. Filter values and prices travel as bound
 * parameters, while the SQL text is put together from constants.
 */
#include "store/store.h"

#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <filesystem>

#include "core/files.h"
#include "core/strings.h"
#include "result/result.h"
#include "store/handle.h"

namespace korvanta::store {
namespace {

constexpr std::string_view kMigrationTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)";

// One statement per entry, because Connection::exec runs only the first statement of its text. IF
// NOT EXISTS lets the step pass over tables and indexes a file already has without a recorded
// version.
constexpr std::array<std::string_view, 5> kMigration1 = {
    "CREATE TABLE IF NOT EXISTS benchmarks ("
    "id TEXT PRIMARY KEY,"
    "schema_version INTEGER NOT NULL,"
    "raw_json TEXT NOT NULL,"
    "gpu_model TEXT NOT NULL,"
    "gpu_count INTEGER NOT NULL,"
    "vram_gb_per_gpu REAL NOT NULL,"
    "model_id TEXT NOT NULL,"
    "hf_repo TEXT NOT NULL,"
    "quantization TEXT NOT NULL,"
    "engine_name TEXT NOT NULL,"
    "engine_version TEXT,"
    "scenario TEXT NOT NULL,"
    "tokens_per_second REAL NOT NULL,"
    "requests_per_second REAL,"
    "time_to_first_token_ms REAL,"
    "latency_p50_ms REAL,"
    "latency_p95_ms REAL,"
    "estimated_revenue_per_hour REAL,"
    "estimated_profit_per_hour REAL,"
    "estimated_profit_per_day REAL,"
    "created_at TEXT DEFAULT CURRENT_TIMESTAMP)",
    "CREATE INDEX IF NOT EXISTS benchmarks_profit_idx ON benchmarks "
    "(estimated_profit_per_hour DESC)",
    "CREATE INDEX IF NOT EXISTS benchmarks_gpu_idx ON benchmarks (gpu_model)",
    "CREATE INDEX IF NOT EXISTS benchmarks_model_idx ON benchmarks (model_id)",
    "CREATE TABLE IF NOT EXISTS openrouter_prices ("
    "model_id TEXT PRIMARY KEY,"
    "openrouter_id TEXT NOT NULL,"
    "input_price_per_1m REAL,"
    "output_price_per_1m REAL,"
    "updated_at TEXT NOT NULL)",
};

struct Column {
  std::string_view name;
  std::string_view type;
};
// Declared without NOT NULL or a default, so rows from before this migration hold NULL here.
constexpr std::array<Column, 7> kMigration2 = {{
    {"model_source", "TEXT"},
    {"model_pull_command", "TEXT"},
    {"start_command", "TEXT"},
    {"input_tokens", "INTEGER"},
    {"output_tokens", "INTEGER"},
    {"concurrency", "INTEGER"},
    {"repetitions", "INTEGER"},
}};

// Runs in the same transaction as the schema change it records, so a rollback undoes both and the
// next open tries the step again.
core::Status recordVersion(Connection& c, int version) {
  auto st = c.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)");
  // From here s carries the first failure and the later steps are skipped, so st is not
  // dereferenced when preparing failed.
  core::Status s = st ? st->bind(1, static_cast<std::int64_t>(version)) : core::fail(st.error());
  if (s) s = st->bind(2, core::formatRFC3339(std::chrono::system_clock::now()));
  if (s) s = st->run();
  if (!s) return core::fail(core::wrap(s.error(), "record database migration {}", version));
  return {};
}

// SQLite has no ADD COLUMN IF NOT EXISTS, so migration 2 asks first and skips columns already
// there.
core::Result<bool> hasColumn(Connection& c, std::string_view name) {
  auto st = c.prepare("PRAGMA table_info(benchmarks)");
  if (!st) return core::fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return core::fail(row.error());
    if (!*row) return false;
    // table_info returns one row per column of the table, with the name at index 1.
    if (st->text(1) == name) return true;
  }
}

// The steps between BEGIN and COMMIT; any error leaves the caller to roll back.
core::Status applyMigrations(Connection& c, const OpenOptions& opts) {
  if (auto s = c.exec(kMigrationTable); !s) {
    return core::fail(core::wrap(s.error(), "create migration table"));
  }
  std::int64_t version = 0;
  {
    // An empty table gives 0, so a new file goes through both migrations, while a file at version
    // 1 gets only the second. The block finalizes this statement before any schema change starts.
    auto st = c.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    core::Result<bool> row = st ? st->step() : core::fail(st.error());
    if (!row) return core::fail(core::wrap(row.error(), "read database schema version"));
    if (*row) version = st->integer(0);
  }
  auto hook = [&](int v) -> core::Status {
    return opts.afterMigration ? opts.afterMigration(v) : core::Status{};
  };
  if (version <= 0) {
    for (std::string_view sql : kMigration1) {
      if (auto s = c.exec(sql); !s) {
        return core::fail(core::wrap(s.error(), "apply database migration 1"));
      }
    }
    // The hook runs before the version is recorded, so an error from it rolls the whole migration
    // back.
    if (auto s = hook(1); !s)
      return core::fail(core::wrap(s.error(), "apply database migration 1"));
    if (auto s = recordVersion(c, 1); !s) return s;
  }
  if (version < 2) {
    for (const Column& col : kMigration2) {
      auto has = hasColumn(c, col.name);
      if (!has) return core::fail(core::wrap(has.error(), "apply database migration 2"));
      if (*has) continue;
      // Names and types are the constants above, never outside text.
      auto s = c.exec(fmt::format("ALTER TABLE benchmarks ADD COLUMN {} {}", col.name, col.type));
      if (!s) return core::fail(core::wrap(s.error(), "apply database migration 2"));
    }
    if (auto s = hook(2); !s)
      return core::fail(core::wrap(s.error(), "apply database migration 2"));
    if (auto s = recordVersion(c, 2); !s) return s;
  }
  return {};
}

core::Status migrate(const core::Context& ctx, Pool& pool, const OpenOptions& opts) {
  // One lease spans BEGIN to COMMIT, because a transaction belongs to the connection that started
  // it.
  auto lease = pool.acquire(ctx);
  if (!lease) return core::fail(core::wrap(lease.error(), "begin database migration"));
  Connection& c = **lease;
  // IMMEDIATE takes the write lock up front, so two processes opening the same
  // file at once queue on the busy timeout instead of failing on lock upgrade.
  if (auto s = c.exec("BEGIN IMMEDIATE"); !s) {
    return core::fail(core::wrap(s.error(), "begin database migration"));
  }
  if (auto s = applyMigrations(c, opts); !s) {
    (void)c.exec("ROLLBACK");
    return s;
  }
  if (auto s = c.exec("COMMIT"); !s) {
    (void)c.exec("ROLLBACK");
    return core::fail(core::wrap(s.error(), "commit database migrations"));
  }
  return {};
}

core::Status checkContext(const core::Context& ctx) {
  if (auto err = ctx.err()) return core::fail(*err);
  return {};
}

// Refuses empty input, signs and spaces, so that the short pieces passed on to parseInt consist of
// digits alone and its result can be dereferenced.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<core::SystemTime> parseSQLiteForm(std::string_view s) {
  // 2006-01-02 15:04:05, optionally with a fraction of a second.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Start and length of year, month, day, hour, minute and second within the text.
  const std::array<std::pair<size_t, size_t>, 6> parts = {
      {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}};
  std::array<int, 6> v{};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto piece = s.substr(parts[i].first, parts[i].second);
    if (!allDigits(piece)) return std::nullopt;
    v[i] = static_cast<int>(*core::parseInt(piece));
  }
  std::chrono::nanoseconds frac{0};
  std::string_view rest = s.substr(19);
  if (!rest.empty()) {
    // Allows a point followed by one to nine digits, so a lone point is refused.
    if (rest[0] != '.' || !allDigits(rest.substr(1)) || rest.size() > 10) return std::nullopt;
    std::string digits(rest.substr(1));
    // Padding on the right turns the fraction into nanoseconds: ".5" becomes "500000000", which is
    // half a second.
    digits.resize(9, '0');
    frac = std::chrono::nanoseconds(*core::parseInt(digits));
  }
  using namespace std::chrono;
  year_month_day ymd{year(v[0]), month(static_cast<unsigned>(v[1])),
                     day(static_cast<unsigned>(v[2]))};
  // Range checks come after the digit checks: 2024-02-30 consists of digits but is no calendar
  // date, and a second of 60 is refused too.
  if (!ymd.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  return core::SystemTime(sys_days(ymd).time_since_epoch() + hours(v[3]) + minutes(v[4]) +
                          seconds(v[5]) + duration_cast<system_clock::duration>(frac));
}

// readRow picks these columns by position, from 0 for id to 24 for the reason, so any change of
// order or number must be made in both places.
constexpr std::string_view kLeaderboardColumns =
    "SELECT id, gpu_model, vram_gb_per_gpu, model_id, quantization, engine_name, model_source, "
    "model_pull_command, start_command, tokens_per_second, requests_per_second, "
    "time_to_first_token_ms, latency_p50_ms, latency_p95_ms, input_tokens, output_tokens, "
    "concurrency, repetitions, estimated_revenue_per_hour, estimated_profit_per_hour, "
    "estimated_profit_per_day, created_at, "
    "json_extract(raw_json, '$.benchmark.server_counters.verdict'), "
    "json_extract(raw_json, '$.benchmark.server_counters.relative_difference'), "
    "json_extract(raw_json, '$.benchmark.server_counters.reason') FROM benchmarks";

// The verdict lives in the stored document, where the result put it; rows
// written before it existed have none.
constexpr std::string_view kVerdictOfWinner =
    "json_extract(raw_json, '$.benchmark.server_counters.verdict')";

// Plain fields read NULL as "" or 0, as happens for model_source in rows older than migration 2.
// The money fields stay optional, so a missing profit is not shown as zero.
LeaderboardRow readRow(const Statement& st) {
  LeaderboardRow r;
  r.ID = st.text(0);
  r.GPUModel = st.text(1);
  r.VRAMGBPerGPU = st.real(2);
  r.ModelID = st.text(3);
  r.Quantization = st.text(4);
  r.EngineName = st.text(5);
  r.ModelSource = st.text(6);
  r.ModelPullCommand = st.text(7);
  r.StartCommand = st.text(8);
  r.TokensPerSecond = st.real(9);
  r.RequestsPerSecond = st.real(10);
  r.TimeToFirstTokenMS = st.real(11);
  r.LatencyP50MS = st.real(12);
  r.LatencyP95MS = st.real(13);
  r.InputTokens = st.integer(14);
  r.OutputTokens = st.integer(15);
  r.Concurrency = st.integer(16);
  r.Repetitions = st.integer(17);
  r.RevenuePerHour = st.optionalReal(18);
  r.ProfitPerHour = st.optionalReal(19);
  r.ProfitPerDay = st.optionalReal(20);
  r.CreatedAt = parseSQLiteTime(st.text(21));
  // A NULL verdict means the document has no such entry, and the row's ServerCounters is then left
  // as it was constructed.
  if (!st.isNull(22)) {
    result::ServerCounters c;
    c.Verdict = st.text(22);
    c.RelativeDifference = st.optionalReal(23).value_or(0);
    c.Reason = st.text(24);
    r.ServerCounters = result::describeServerCounters(c);
  }
  return r;
}

}  // namespace

namespace {

// The path part of a "file:" address: SQLite ends the path at "?" or "#" and
// decodes "%HH", so a folder named "we#ird" would silently become "we".
// Everything but unreserved characters and the separators is escaped.
std::string uriPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    // The unsigned form keeps bytes above 127 from being formatted as negative numbers: the two
    // UTF-8 bytes of "é" become "%C3%A9", and a space becomes "%20".
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
        std::string_view("-._~/:").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

std::string sqliteDSN(std::string_view path) {
  std::string dsn;
  if (path == ":memory:") {
    // A shared cache lets all connections of one pool see the same in-memory database, and the
    // fresh name keeps two handles apart. SQLite drops such a database with its last connection;
    // the pool keeps returned ones open until it is closed.
    dsn = "file:korvanta-" + newID() + "?mode=memory&cache=shared";
  } else if (path.starts_with("file:")) {
    dsn = std::string(path);
  } else {
    dsn = "file:" + uriPath(core::replaceAll(path, "\\", "/"));
  }
  // A "file:" address may already have a query, in which case the settings are added with "&".
  // They come last and so take effect after any given in the address.
  dsn += dsn.find('?') != std::string::npos ? "&" : "?";
  dsn += "_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(ON)";
  return dsn;
}

// Normally 16 random bytes written as 32 hex digits. If the random source fails, the id is the
// local time down to the nanosecond, such as 20240102150405.000000123.
std::string newID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) == 1) {
    std::string out;
    out.reserve(32);
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
  }
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns);
}

// Tries SQLite's own form, as CURRENT_TIMESTAMP writes it, and then RFC 3339, as formatRFC3339
// writes it. Unreadable text gives the zero time, which LatestPriceStatus takes to mean no value.
core::SystemTime parseSQLiteTime(std::string_view s) {
  if (auto t = parseSQLiteForm(s)) return *t;
  if (auto t = core::parseRFC3339(s)) return *t;
  return core::SystemTime{};
}

// Each condition adds its "?" and its argument together, so args stay in the order of the marks.
// GPUModel "X" with MinVRAMGB 24 gives "WHERE gpu_model = ? AND vram_gb_per_gpu >= ?" and the
// arguments "X" and 24. Empty or zero filter fields add nothing.
LeaderboardQuery buildLeaderboardQuery(const LeaderboardFilter& f) {
  LeaderboardQuery q;
  std::vector<std::string> conds;
  if (!f.GPUModel.empty()) {
    conds.emplace_back("gpu_model = ?");
    q.args.emplace_back(f.GPUModel);
  }
  if (!f.ModelID.empty()) {
    conds.emplace_back("model_id = ?");
    q.args.emplace_back(f.ModelID);
  }
  if (f.MinVRAMGB != 0) {
    conds.emplace_back("vram_gb_per_gpu >= ?");
    q.args.emplace_back(f.MinVRAMGB);
  }
  if (f.VerifiedOnly) {
    // For a row without a verdict the comparison yields NULL, which WHERE treats as not matching,
    // so the row is left out.
    conds.emplace_back(std::string(kVerdictOfWinner) + " = ?");
    q.args.emplace_back(std::string(result::kCountersVerified));
  }
  q.sql = std::string(kLeaderboardColumns);
  if (!conds.empty()) q.sql += " WHERE " + core::join(conds, " AND ");
  // The sort word is only compared and is not copied into the SQL; an unknown or empty one falls
  // through to profit. SQLite ranks NULL below numbers, so in that descending order rows without a
  // profit come last.
  if (f.Sort == "p95" || f.Sort == "latency") {
    q.sql += " ORDER BY latency_p95_ms ASC, tokens_per_second DESC";
  } else if (f.Sort == "speed" || f.Sort == "tokens_sec" || f.Sort == "tokens_per_second") {
    q.sql += " ORDER BY tokens_per_second DESC, estimated_profit_per_hour DESC";
  } else {
    q.sql += " ORDER BY estimated_profit_per_hour DESC, tokens_per_second DESC";
  }
  return q;
}

DB::DB(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
// Defaulted here, where Handle is a complete type, as the unique_ptr needs in order to delete it.
DB::DB(DB&&) noexcept = default;
DB& DB::operator=(DB&&) noexcept = default;
DB::~DB() {
  // A moved-from DB has no handle. Closing again after Close is harmless, since the idle list is
  // already empty.
  if (h_) h_->pool.close();
}

core::Result<DB> DB::Open(const core::Context& ctx, const std::string& path,
                          const OpenOptions& opts) {
  // Only a plain path gets its folder created, with access for the owner alone. A bare file name
  // has no parent part and needs none.
  if (path != ":memory:" && !path.starts_with("file:")) {
    auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) {
      if (auto s = core::makeDirs(dir, 0700); !s) {
        return core::fail(core::wrap(s.error(), "create database directory"));
      }
    }
  }
  auto h = std::make_unique<Handle>(sqliteDSN(path), kMaxConnections);
  // A failed migration closes the pool and returns the error, so no DB exists with a half-prepared
  // schema.
  if (auto s = migrate(ctx, h->pool, opts); !s) {
    h->pool.close();
    return core::fail(s.error());
  }
  return DB(std::move(h));
}

core::Status DB::Close() {
  if (h_) h_->pool.close();
  return {};
}

int DB::OpenConnections() const { return h_ ? h_->pool.openCount() : 0; }

core::Result<std::vector<LeaderboardRow>> DB::Leaderboard(const core::Context& ctx,
                                                          const LeaderboardFilter& f) {
  if (auto s = checkContext(ctx); !s) return core::fail(s.error());
  auto lease = h_->pool.acquire(ctx);
  if (!lease) return core::fail(lease.error());
  LeaderboardQuery q = buildLeaderboardQuery(f);
  auto st = (*lease)->prepare(q.sql);
  if (!st) return core::fail(st.error());
  for (size_t i = 0; i < q.args.size(); ++i) {
    if (auto s = st->bind(static_cast<int>(i + 1), q.args[i]); !s) return core::fail(s.error());
  }
  std::vector<LeaderboardRow> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return core::fail(row.error());
    if (!*row) break;
    rows.push_back(readRow(*st));
  }
  return rows;
}

// An aggregate query returns one row even for an empty table: the counts are 0 and each MAX is
// NULL, which leaves the two best values empty. A host is a distinct pair of GPU model and memory
// size, so X with 24 and X with 48 count as two, however many rows each has.
core::Result<store::LeaderboardStats> DB::LeaderboardStats(const core::Context& ctx) {
  if (auto s = checkContext(ctx); !s) return core::fail(s.error());
  auto lease = h_->pool.acquire(ctx);
  if (!lease) return core::fail(lease.error());
  auto st = (*lease)->prepare(
      "SELECT COUNT(*), COUNT(DISTINCT gpu_model || ':' || vram_gb_per_gpu), "
      "MAX(estimated_profit_per_hour), MAX(tokens_per_second) FROM benchmarks");
  if (!st) return core::fail(st.error());
  auto row = st->step();
  if (!row) return core::fail(row.error());
  // Needs the namespace, because inside the class the bare name means this method.
  store::LeaderboardStats out;
  if (*row) {
    out.BenchmarkCount = st->integer(0);
    out.HostCount = st->integer(1);
    out.BestProfitHour = st->optionalReal(2);
    out.BestTokensSecond = st->optionalReal(3);
  }
  return out;
}

// Keeps one row per model: when model_id already exists, the other four columns are overwritten
// with the new values.
core::Status DB::UpsertPrice(const core::Context& ctx, const Price& p) {
  if (auto s = checkContext(ctx); !s) return s;
  std::lock_guard writing(h_->writeMu);
  auto lease = h_->pool.acquire(ctx);
  if (!lease) return core::fail(lease.error());
  auto st = (*lease)->prepare(
      "INSERT INTO openrouter_prices (model_id, openrouter_id, input_price_per_1m, "
      "output_price_per_1m, updated_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(model_id) DO UPDATE SET openrouter_id = excluded.openrouter_id, "
      "input_price_per_1m = excluded.input_price_per_1m, "
      "output_price_per_1m = excluded.output_price_per_1m, updated_at = excluded.updated_at");
  if (!st) return core::fail(st.error());
  // Must follow the column order in the INSERT, because binding goes by position.
  const std::array<Value, 5> args = {p.ModelID, p.OpenRouterID, p.InputPricePer1M,
                                     p.OutputPricePer1M, core::formatRFC3339(p.UpdatedAt)};
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto s = st->bind(static_cast<int>(i + 1), args[i]); !s) return s;
  }
  return st->run();
}

core::Result<std::optional<Price>> DB::PriceForModel(const core::Context& ctx,
                                                     std::string_view modelID) {
  if (auto s = checkContext(ctx); !s) return core::fail(s.error());
  auto lease = h_->pool.acquire(ctx);
  if (!lease) return core::fail(lease.error());
  auto st = (*lease)->prepare(
      "SELECT model_id, openrouter_id, input_price_per_1m, output_price_per_1m, updated_at "
      "FROM openrouter_prices WHERE model_id = ?");
  if (!st) return core::fail(st.error());
  if (auto s = st->bind(1, std::string(modelID)); !s) return core::fail(s.error());
  auto row = st->step();
  if (!row) return core::fail(row.error());
  // A model without a cached price gives an empty optional, which callers can tell apart from a
  // failed query.
  if (!*row) return std::optional<Price>();
  Price p;
  p.ModelID = st->text(0);
  p.OpenRouterID = st->text(1);
  p.InputPricePer1M = st->real(2);
  p.OutputPricePer1M = st->real(3);
  p.UpdatedAt = parseSQLiteTime(st->text(4));
  return std::optional<Price>(std::move(p));
}

core::Result<PriceStatus> DB::LatestPriceStatus(const core::Context& ctx, core::SystemTime now,
                                                std::chrono::seconds maxAge) {
  // No readable value means no cached prices: the page shows "unavailable"
  // rather than an error.
  PriceStatus status;
  if (!checkContext(ctx)) return status;
  auto lease = h_->pool.acquire(ctx);
  if (!lease) return status;
  auto st = (*lease)->prepare("SELECT MAX(updated_at) FROM openrouter_prices");
  if (!st) return status;
  auto row = st->step();
  // MAX over an empty table still returns a row, but its value is NULL, so both have to be tested.
  if (!row || !*row || st->isNull(0)) return status;
  core::SystemTime t = parseSQLiteTime(st->text(0));
  if (t == core::SystemTime{}) return status;
  status.Available = true;
  status.UpdatedAt = t;
  // The limit is inclusive: with a maxAge of 3600 seconds, a price exactly 3600 seconds old is
  // still fresh. A time later than now gives a negative age and counts as fresh as well.
  status.Fresh = now - t <= maxAge;
  return status;
}

}  // namespace korvanta::store
