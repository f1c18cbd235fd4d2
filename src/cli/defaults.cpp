/*
 * Binds each operation of a command runner to a real backend: host scan, model registry,
 * benchmark, price lookup, Vornex model list and power measurement. RunContext builds a fresh
 * runner for every call and hands the command line to it.
 */
#include <iostream>

#include "bench/default_runner.h"
#include "bench/power.h"
#include "bench/run.h"
#include "cli/runner.h"
#include "hardware/scan.h"
#include "models/model.h"
#include "pricing/pricing.h"
#include "vornex/client.h"

namespace korvanta::cli {

Runner defaultRunner() {
  Runner r;
  r.ScanHost = [] { return hardware::ScanHost(); };
  r.LoadRegistry = [] { return models::LoadDefaultRegistry(); };
  r.RunBenchmark = [](const bench::Input& in) {
    // A null LogWriter sends the engine log to std::cerr; the pointer is dereferenced only after
    // that test.
    return bench::Run(bench::DefaultRunner(in.LogWriter ? *in.LogWriter : std::cerr), in);
  };
  r.LookupCachedPrice = [](const std::string& id, const std::string& db) {
    return pricing::lookupCachedPrice(id, db);
  };
  r.VornexModels = [](const core::Context& ctx) { return vornex::Client{}.Models(ctx); };
  r.MeasurePower = [](const core::Context& ctx, std::chrono::milliseconds d) {
    return bench::MeasurePower(ctx, d);
  };
  return r;
}

int RunContext(const core::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  return defaultRunner().RunContext(ctx, args, out, err);
}

}  // namespace korvanta::cli
