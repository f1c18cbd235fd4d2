// Insert throughput of the result store: one writer, then four writers sharing
// one handle, against a bare SQLite insert loop of the same rows as reference.
//   store_bench [results-per-writer]
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "result/result.h"
#include "store/store.h"

namespace {

using namespace korvanta;
using Clock = std::chrono::steady_clock;

// Builds the row for index i. The model ID cycles through 17 values and the token rate rises with
// i, so sample(20) gives model-3 at 120 tokens/s; the remaining fields are the same for each row.
result::BenchmarkResult sample(int i) {
  result::BenchmarkResult r;
  r.Host.GPUModel = "NVIDIA GeForce RTX 4090";
  r.Host.GPUCount = 1;
  r.Host.VRAMGBPerGPU = 24;
  r.Model.ID = fmt::format("model-{}", i % 17);
  r.Model.HFRepo = "Qwen/Qwen3-8B";
  r.Model.Quantization = "fp16";
  r.Engine.Name = "vllm";
  r.Engine.StartCommand = {"vllm", "serve", "Qwen/Qwen3-8B", "--port", "8000"};
  r.Benchmark.Scenario = "natural";
  r.Benchmark.TokensPerSecond = 100 + i;
  r.Benchmark.LatencyP95MS = 900;
  r.Economics = result::Economics{1, 2, 0.5, 0.6, 5, 0.3, -0.2, -4.8};
  return r;
}

std::string scratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer, and tmpl then holds the
  // path of the directory it made.
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  return tmpl;
}

// Returns rows per second over all writers together. The database is opened before the clock
// starts, so setup is not counted.
double run(const std::string& path, int writers, int each) {
  auto ctx = core::Context::background();
  auto db = store::DB::Open(ctx, path);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  auto start = Clock::now();
  {
    // The inner scope is part of the measurement: jthread joins in its destructor, so the closing
    // brace waits for the last writer before the clock is read again.
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
      // The handle and context are shared by reference, but w is copied because the loop changes
      // it while earlier threads are running.
      threads.emplace_back([&, w] {
        for (int i = 0; i < each; ++i) {
          // Gives each writer its own index range: with 2000 rows each, writer 1 inserts samples
          // 2000 to 3999. Building the sample is timed here, as it is in the reference loop.
          auto id = db->InsertBenchmark(ctx, sample(w * each + i));
          if (!id) {
            std::fprintf(stderr, "insert: %s\n", id.error().message().c_str());
            std::exit(1);
          }
        }
      });
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return writers * each / secs;
}

// The same rows through one bare connection: what SQLite itself manages.
double reference(const std::string& path, int count) {
  auto ctx = core::Context::background();
  (void)store::DB::Open(ctx, path);  // schema
  auto conn = store::Connection::open("file:" + path);
  if (!conn || !conn->exec("PRAGMA journal_mode = WAL")) std::exit(1);
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto r = sample(i);
    // The statement is prepared again for each row and no transaction is opened, so the reference
    // pays for a prepare and a commit per insert.
    auto st = conn->prepare(
        "INSERT INTO benchmarks (id, schema_version, raw_json, gpu_model, gpu_count, "
        "vram_gb_per_gpu, model_id, hf_repo, quantization, engine_name, scenario, "
        "tokens_per_second) VALUES (?, 1, ?, ?, 1, 24, ?, ?, ?, ?, ?, ?)");
    if (!st) std::exit(1);
    const store::Value args[] = {store::newID(), result::toJSON(r),    r.Host.GPUModel,
                                 r.Model.ID,     r.Model.HFRepo,       r.Model.Quantization,
                                 r.Engine.Name,  r.Benchmark.Scenario, r.Benchmark.TokensPerSecond};
    // SQLite numbers parameters from 1 while the array starts at 0. The 9 must match both the
    // question marks in the statement and the entries in args.
    for (int k = 0; k < 9; ++k) (void)st->bind(k + 1, args[k]);
    if (!st->run()) std::exit(1);
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int each = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string dir = scratchDir();
  // Each measurement gets its own database file, so none starts with rows left by another. The
  // last one inserts four times as many rows, 8000 by default.
  double ref = reference(dir + "/reference.db", each);
  double one = run(dir + "/single.db", 1, each);
  double four = run(dir + "/four.db", 4, each);
  std::filesystem::remove_all(dir);
  std::printf("bare SQLite inserts (reference): %10.0f results/s\n", ref);
  std::printf("InsertBenchmark, 1 writer:       %10.0f results/s  (%.2fx reference)\n", one,
              one / ref);
  std::printf("InsertBenchmark, 4 writers:      %10.0f results/s  (%.2fx reference)\n", four,
              four / ref);
  return 0;
}
