#include "bench/default_runner.h"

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
  // One host scan serves the commands, the engine table and every benchmark run;
  // the command's context ends the tools it runs.
  const hardware::HostScanFunc scanHost = [ctx] { return hardware::ScanHost(ctx); };
  Runner r;
  r.Settings = s;
  // Each benchmark gets an engine table bound to its own context: the command's,
  // or a dashboard run's, which ends when its page goes away while the server
  // goes on. Ending a run so also ends the installs and probes it started.
  r.RunBenchmark = [s, &err, scanHost](const bench::Input& in) {
    const bench::Runner engine = bench::DefaultRunner(bench::DefaultRunnerOptions{
        .settings = s, .err = &err, .scanHost = scanHost, .ctx = in.Ctx});
    bench::RunOptions options = bench::defaultRunOptions();
    options.scanHost = scanHost;
    return bench::Run(engine, in, options);
  };
  r.ScanHost = scanHost;
  r.LoadRegistry = [s] { return models::LoadDefaultRegistry(s); };
  r.SubmitBenchmark = [](const core::Context& ctx, const std::string& server,
                         const result::BenchmarkResult& res) {
    return submitBenchmark(ctx, server, res);
  };
  r.SubmitKorvanta = [](const core::Context& ctx, const KorvantaSubmission& req) {
    return submitKorvanta(ctx, req);
  };
  r.LookupCachedPrice = [](const std::string& id, const std::string& db) {
    return pricing::lookupCachedPrice(id, db);
  };
  // Without an address there is no model list to ask for: the operation stays
  // absent, so fit and the bench menu neither wait nor warn.
  if (!s.vornModelsURL.empty()) {
    r.VornexModels = [url = s.vornModelsURL](const core::Context& ctx) {
      vornex::Client client;
      client.ModelsURL = url;
      return client.Models(ctx);
    };
  }
  r.MeasurePower = [](const core::Context& ctx, std::chrono::milliseconds d) {
    return bench::MeasurePower(ctx, d);
  };
  r.Serve = [base = r, &err](const core::Context& ctx, const std::string& addr,
                             const std::string& db, std::ostream& out) {
    return serveAPI(base, out, err, ctx, addr, db);
  };
  return r;
}

int RunContext(const core::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  return defaultRunner(settings::fromEnvironment(), err, ctx).RunContext(ctx, args, out, err);
}

}  // namespace korvanta::cli
