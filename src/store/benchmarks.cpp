#include <array>

#include "core/strings.h"
#include "result/result.h"
#include "store/handle.h"
#include "store/store.h"

namespace korvanta::store {

core::Result<std::string> DB::InsertBenchmark(const core::Context& ctx,
                                              const result::BenchmarkResult& r) {
  if (auto s = r.Validate(); !s) return core::fail(s.error());
  std::string raw = result::toJSON(r);
  std::string id = newID();

  Value revenue = nullptr, profitHour = nullptr, profitDay = nullptr;
  if (r.Economics) {
    revenue = r.Economics->RevenuePerHour;
    profitHour = r.Economics->ProfitPerHour;
    profitDay = r.Economics->ProfitPerDay;
  }
  const auto& b = r.Benchmark;
  const std::array<Value, 27> args = {
      id,
      std::int64_t{r.SchemaVersion},
      raw,
      r.Host.GPUModel,
      std::int64_t{r.Host.GPUCount},
      r.Host.VRAMGBPerGPU,
      r.Model.ID,
      r.Model.HFRepo,
      r.Model.Quantization,
      r.Engine.Name,
      r.Engine.Version,
      b.Scenario,
      b.TokensPerSecond,
      b.RequestsPerSecond,
      b.TimeToFirstTokenMS,
      b.LatencyP50MS,
      b.LatencyP95MS,
      revenue,
      profitHour,
      profitDay,
      r.Engine.ModelSource,
      core::join(r.Engine.ModelPullCommand, " "),
      core::join(r.Engine.StartCommand, " "),
      std::int64_t{b.InputTokens},
      std::int64_t{b.OutputTokens},
      std::int64_t{b.Concurrency},
      std::int64_t{b.Repetitions},
  };

  if (auto err = ctx.err()) return core::fail(*err);
  std::lock_guard writing(h_->writeMu);
  auto lease = h_->pool.acquire(ctx);
  if (!lease) return core::fail(lease.error());
  auto st = (*lease)->prepare(
      "INSERT INTO benchmarks (id, schema_version, raw_json, gpu_model, gpu_count, "
      "vram_gb_per_gpu, model_id, hf_repo, quantization, engine_name, engine_version, scenario, "
      "tokens_per_second, requests_per_second, time_to_first_token_ms, latency_p50_ms, "
      "latency_p95_ms, estimated_revenue_per_hour, estimated_profit_per_hour, "
      "estimated_profit_per_day, model_source, model_pull_command, start_command, input_tokens, "
      "output_tokens, concurrency, repetitions) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return core::fail(st.error());
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto s = st->bind(static_cast<int>(i + 1), args[i]); !s) return core::fail(s.error());
  }
  if (auto s = st->run(); !s) return core::fail(s.error());
  return id;
}

}  // namespace korvanta::store
