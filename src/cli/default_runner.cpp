#include "bench/default_runner.h"

#include <memory>

#include "bench/power/power.h"
#include "bench/run.h"
#include "cli/runner.h"
#include "cli/serve_cmd.h"
#include "hardware/scan.h"
#include "models/model.h"
#include "pricing/pricing.h"
#include "vornex/client.h"

namespace korvanta::cli {

Runner defaultRunner(const settings::Settings& s, std::ostream& err) {
  return defaultRunner(s, err, core::Context::background());
}

Runner defaultRunner(const settings::Settings& s, std::ostream& err, const core::Context& ctx) {
  Runner r;
  r.Settings = s;
  bench::DefaultRunnerOptions engineOptions;
  engineOptions.settings = s;
  engineOptions.err = &err;
  engineOptions.ctx = ctx;
  auto engine = std::make_shared<bench::Runner>(bench::DefaultRunner(engineOptions));
  r.RunBenchmark = [engine](const bench::Input& in) { return bench::Run(*engine, in); };
  r.ScanHost = [ctx] { return hardware::ScanHost(ctx); };
  r.LoadRegistry = [s] { return models::LoadDefaultRegistry(s); };
  r.LookupCachedPrice = [](const std::string& id, const std::string& db) {
    return pricing::lookupCachedPrice(id, db);
  };
  r.VornexModels = [url = s.vornModelsURL](const core::Context& ctx) {
    vornex::Client client;
    client.ModelsURL = url;
    return client.Models(ctx);
  };
  r.MeasurePower = [](const core::Context& ctx, std::chrono::milliseconds d) {
    return bench::MeasurePower(ctx, d);
  };
  r.Serve = [base = r, &err](const core::Context& ctx, const std::string& addr,
                             const std::string& db) { return serveAPI(base, err, ctx, addr, db); };
  return r;
}

int RunContext(const core::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  return defaultRunner(settings::fromEnvironment(), err, ctx).RunContext(ctx, args, out, err);
}

}  // namespace korvanta::cli
