// The local result store: benchmark results (whole JSON plus flat leaderboard
// columns) and cached OpenRouter prices in one SQLite database.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "store/price.h"
#include "store/sqlite.h"

namespace korvanta::result {
struct BenchmarkResult;
}

namespace korvanta::store {

class Pool;
struct Handle;

struct LeaderboardFilter {
  std::string GPUModel;
  std::string ModelID;
  double MinVRAMGB = 0;
  std::string Sort;
  // Only results whose winning run the engine's own counters confirmed.
  bool VerifiedOnly = false;
};

struct LeaderboardRow {
  std::string ID;
  std::string GPUModel;
  double VRAMGBPerGPU = 0;
  std::string ModelID;
  std::string Quantization;
  std::string EngineName;
  std::string ModelSource;
  std::string ModelPullCommand;
  std::string StartCommand;
  double TokensPerSecond = 0;
  double RequestsPerSecond = 0;
  double TimeToFirstTokenMS = 0;
  double LatencyP50MS = 0;
  double LatencyP95MS = 0;
  long long InputTokens = 0;
  long long OutputTokens = 0;
  long long Concurrency = 0;
  long long Repetitions = 0;
  std::optional<double> RevenuePerHour;
  std::optional<double> ProfitPerHour;
  std::optional<double> ProfitPerDay;
  core::SystemTime CreatedAt{};
  // The engine counters' verdict on the winning run as shown beside it
  // ("verified", "mismatch (+2.5%)", ...); empty for results never checked.
  std::string ServerCounters;
};

struct LeaderboardStats {
  long long BenchmarkCount = 0;
  long long HostCount = 0;
  std::optional<double> BestProfitHour;
  std::optional<double> BestTokensSecond;
};

struct PriceStatus {
  bool Available = false;
  bool Fresh = false;
  core::SystemTime UpdatedAt{};
};

// Knobs tests use to reach failure paths that a healthy database never takes.
struct OpenOptions {
  // Called after a migration's changes are made and before its version is
  // recorded; an error aborts (and rolls back) the migration.
  std::function<core::Status(int version)> afterMigration;
};

class DB {
 public:
  // Opens or creates the database at path (":memory:" gives a private
  // in-memory database) and brings its schema up to date.
  static core::Result<DB> Open(const core::Context& ctx, const std::string& path,
                               const OpenOptions& opts = {});

  DB(DB&&) noexcept;
  DB& operator=(DB&&) noexcept;
  ~DB();

  core::Status Close();

  // Validates the result first; an invalid result never reaches the database.
  core::Result<std::string> InsertBenchmark(const core::Context& ctx,
                                            const result::BenchmarkResult& r);
  // The stored result with this id as it was stored, every trial included;
  // nullopt when there is none.
  core::Result<std::optional<result::BenchmarkResult>> Benchmark(const core::Context& ctx,
                                                                 std::string_view id);
  core::Result<std::vector<LeaderboardRow>> Leaderboard(const core::Context& ctx,
                                                        const LeaderboardFilter& f);
  core::Result<store::LeaderboardStats> LeaderboardStats(const core::Context& ctx);
  core::Status UpsertPrice(const core::Context& ctx, const Price& p);
  // nullopt when the model has no cached price.
  core::Result<std::optional<Price>> PriceForModel(const core::Context& ctx,
                                                   std::string_view modelID);
  core::Result<PriceStatus> LatestPriceStatus(const core::Context& ctx, core::SystemTime now,
                                              std::chrono::seconds maxAge);

  // The connections currently open (for checks of the pool limit).
  int OpenConnections() const;

 private:
  explicit DB(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

inline constexpr int kMaxConnections = 4;
inline constexpr int kBusyTimeoutMS = 5000;

// The SQLite address for a database path: ":memory:" becomes a fresh shared-cache
// in-memory database, other paths a "file:" address with the connection settings.
std::string sqliteDSN(std::string_view path);

// 32 lower-case hex digits from the system's random source (a time stamp when
// that fails).
std::string newID();

// SQLite's "YYYY-MM-DD HH:MM:SS" (UTC) or RFC 3339 with or without fraction;
// the zero time (SystemTime{}) when nothing parses.
core::SystemTime parseSQLiteTime(std::string_view s);

// The leaderboard statement and its bound values, in order.
struct LeaderboardQuery {
  std::string sql;
  std::vector<Value> args;
};
LeaderboardQuery buildLeaderboardQuery(const LeaderboardFilter& f);

}  // namespace korvanta::store
