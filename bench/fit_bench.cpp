// How long `korvanta fit` takes with the registry already on disk: the real
// registry load and the real host scan, with the worker-network list absent so
// that no network time is counted. The target is well under 100 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "cli/runner.h"
#include "hardware/scan.h"
#include "models/model.h"

namespace {

using namespace korvanta;

struct Home {
  std::string dir;
  Home() {
    char tmpl[] = "/tmp/korvanta-fit-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("KORVANTA_HOME", dir.c_str(), 1);
    (void)models::LoadDefaultRegistry();  // writes models.yaml once
  }
  ~Home() { std::filesystem::remove_all(dir); }
};

cli::Runner runner(bool realScan) {
  cli::Runner r;
  if (realScan) {
    r.ScanHost = [] { return hardware::ScanHost(); };
  } else {
    r.ScanHost = [] {
      hardware::Host h;
      h.GPUModel = "NVIDIA GeForce RTX 4090";
      h.GPUCount = 1;
      h.VRAMGBPerGPU = 24;
      h.TotalVRAMGB = 24;
      h.GPUs.push_back({0, h.GPUModel, 24, "550.54"});
      h.RAMGB = 64;
      return core::Result<hardware::Host>(h);
    };
  }
  r.LoadRegistry = [] { return models::LoadDefaultRegistry(); };
  return r;
}

void runFit(benchmark::State& state, bool realScan, std::vector<std::string> args) {
  Home home;
  auto r = runner(realScan);
  args.insert(args.begin(), "fit");
  for (auto _ : state) {
    std::ostringstream out, err;
    int code = r.RunContext(core::Context::background(), args, out, err);
    if (code != 0) state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(out.str().size());
  }
}

void BM_FitTable(benchmark::State& s) { runFit(s, true, {}); }
void BM_FitShowAllJSON(benchmark::State& s) { runFit(s, true, {"--show-all", "--json"}); }
void BM_FitAllQuantizationsGPUHost(benchmark::State& s) {
  runFit(s, false, {"--all-quantizations", "--bench-cmd"});
}

BENCHMARK(BM_FitTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitShowAllJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitAllQuantizationsGPUHost)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
