/*
 * Stores one benchmark result as a row and reads it back by id. An insert validates the result,
 * flattens it into pairs of column name and value, and builds both the statement text and the
 * bindings from that one list, so names and values keep the same order. The result's JSON document
 * goes into raw_json beside the flat columns. Reading decodes only that document, while the flat
 * columns serve the leaderboard queries.
 */
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "result/measurement.h"
#include "result/result.h"
#include "store/handle.h"
#include "store/store.h"

namespace korvanta::store {
namespace {

struct Cell {
  // The view does not own its text, so it must point at a string literal or at a field key that
  // outlives the cell.
  std::string_view column;
  Value value;
};

// Converts a field to one of the types Value can hold: a float widens to double, and an integer or
// bool becomes a 64-bit integer, true being stored as 1.
template <typename T>
Value cellValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else {
    static_assert(std::is_integral_v<T>, "a stored column is text, a number or a count");
    return static_cast<std::int64_t>(v);
  }
}

// The flat columns of one result: those of the record around the measurement,
// then the measurement's own stored fields, each named by its JSON key.
std::vector<Cell> rowCells(const std::string& id, const std::string& raw,
                           const result::BenchmarkResult& r) {
  // Without economics these stay null and are stored as SQL NULL, which keeps "not calculated"
  // apart from a real zero.
  Value revenue = nullptr, profitHour = nullptr, profitDay = nullptr;
  if (r.Economics) {
    revenue = r.Economics->RevenuePerHour;
    profitHour = r.Economics->ProfitPerHour;
    profitDay = r.Economics->ProfitPerDay;
  }
  std::vector<Cell> cells = {
      {"id", id},
      {"schema_version", std::int64_t{r.SchemaVersion}},
      {"raw_json", raw},
      {"gpu_model", r.Host.GPUModel},
      {"gpu_count", std::int64_t{r.Host.GPUCount}},
      {"vram_gb_per_gpu", r.Host.VRAMGBPerGPU},
      {"model_id", r.Model.ID},
      {"hf_repo", r.Model.HFRepo},
      {"quantization", r.Model.Quantization},
      {"engine_name", r.Engine.Name},
      {"engine_version", r.Engine.Version},
      {"estimated_revenue_per_hour", revenue},
      {"estimated_profit_per_hour", profitHour},
      {"estimated_profit_per_day", profitDay},
      {"model_source", r.Engine.ModelSource},
      {"model_pull_command", core::join(r.Engine.ModelPullCommand, " ")},
      {"start_command", core::join(r.Engine.StartCommand, " ")},
  };
  result::forEachField(result::kBenchmarkFields, [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(r.Benchmark.*f.member)>;
    // The lambda is compiled for each field type, so the compile-time test must come first: it
    // keeps a type without a column form from reaching the static_assert in cellValue.
    if constexpr (result::kStorableColumn<T>) {
      if (f.column == result::Column::Stored) {
        cells.push_back({f.key, cellValue(r.Benchmark.*f.member)});
      }
    }
  });
  return cells;
}

// The statement's text is made of the column names above, never outside text.
std::string insertStatement(const std::vector<Cell>& cells) {
  std::vector<std::string> names, marks;
  for (const Cell& c : cells) {
    names.emplace_back(c.column);
    marks.emplace_back("?");
  }
  return "INSERT INTO benchmarks (" + core::join(names, ", ") + ") VALUES (" +
         core::join(marks, ", ") + ")";
}

}  // namespace

core::Result<std::string> DB::InsertBenchmark(const core::Context& ctx,
                                              const result::BenchmarkResult& r) {
  if (auto s = r.Validate(); !s) return core::fail(s.error());
  std::string id = newID();
  const std::vector<Cell> cells = rowCells(id, result::toJSON(r), r);

  if (auto err = ctx.err()) return core::fail(*err);
  // Locals are destroyed in reverse order: the statement is finalized, the connection goes back to
  // the pool, and only then may the next writer enter.
  std::lock_guard writing(h_->writeMu);
  auto lease = h_->pool.acquire(ctx);
  if (!lease) return core::fail(lease.error());
  auto st = (*lease)->prepare(insertStatement(cells));
  if (!st) return core::fail(st.error());
  // Parameters count from 1, so cells[0] binds to parameter 1.
  for (size_t i = 0; i < cells.size(); ++i) {
    if (auto s = st->bind(static_cast<int>(i + 1), cells[i].value); !s) {
      return core::fail(s.error());
    }
  }
  if (auto s = st->run(); !s) return core::fail(s.error());
  return id;
}

core::Result<std::optional<result::BenchmarkResult>> DB::Benchmark(const core::Context& ctx,
                                                                   std::string_view id) {
  if (auto err = ctx.err()) return core::fail(*err);
  auto lease = h_->pool.acquire(ctx);
  if (!lease) return core::fail(lease.error());
  auto st = (*lease)->prepare("SELECT raw_json FROM benchmarks WHERE id = ?");
  if (!st) return core::fail(st.error());
  if (auto s = st->bind(1, std::string(id)); !s) return core::fail(s.error());
  auto row = st->step();
  if (!row) return core::fail(row.error());
  // An unknown id is a successful call with an empty optional, not an error.
  if (!*row) return std::optional<result::BenchmarkResult>();
  auto decoded = result::fromJSON(st->text(0));
  if (!decoded) return core::fail(core::wrap(decoded.error(), "stored result {}", id));
  return std::optional<result::BenchmarkResult>(std::move(*decoded));
}

}  // namespace korvanta::store
