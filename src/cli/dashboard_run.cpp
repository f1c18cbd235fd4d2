#include "cli/dashboard_run.h"

#include <fmt/core.h>

#include "cli/submit.h"
#include "core/strings.h"
#include "econ/economics.h"
#include "report/errors.h"
#include "report/report.h"

namespace korvanta::cli {

namespace {

std::mutex processRunGuard;

void say(const DashboardRun& run, std::string_view text) {
  if (!run.log) return;
  *run.log << text;
  run.log->flush();
}

// A key for the results service, and whether it is a guest key (a guest key
// refused as unknown is replaced once).
struct SubmitKey {
  std::string key;
  bool guest = false;
};

core::Result<std::string> newGuestKey(const DashboardRun& run, const core::Context& ctx) {
  auto key = run.client.CreateGuestKey(ctx, "gui-benchmark");
  if (!key) return key;
  say(run, "[SYSTEM] Successfully registered a new guest key\n");
  if (auto ok = writeKorvantaKey(run.guestKeyFile, *key, KeyKind::Guest); !ok) {
    say(run, fmt::format("[!] Failed to store the guest key: {}\n", ok.error().message()));
  }
  return key;
}

// The page's key (stored unless the user chose to use it once), the
// environment's, the stored host key, the guest-key file, else a new guest key.
SubmitKey submitKey(const DashboardRun& run, const core::Context& ctx,
                    const server::RunBenchRequest& req) {
  if (!req.APIKey.empty()) {
    if (req.SaveKey) {
      if (auto ok = server::writeHostKey(run.hostKeyFile, req.APIKey); !ok) {
        say(run, fmt::format("[!] Failed to store the API key: {}\n", ok.error().message()));
      }
    }
    return {req.APIKey, false};
  }
  if (!run.runner.Settings.apiKey.empty()) return {run.runner.Settings.apiKey, false};
  // Both files may be one: its mark says whether it holds a guest key.
  for (const auto* file : {&run.hostKeyFile, &run.guestKeyFile}) {
    if (auto stored = readKorvantaKeyFile(*file); stored && !stored->Key.empty()) {
      return {stored->Key, stored->Kind == KeyKind::Guest};
    }
  }
  auto created = newGuestKey(run, ctx);
  if (!created) {
    say(run, fmt::format("[SYSTEM] Failed to create guest key: {}\n", created.error().message()));
    return {};
  }
  return {*created, true};
}

void submitResult(const DashboardRun& run, const core::Context& ctx,
                  const server::RunBenchRequest& req, const result::BenchmarkResult& result) {
  say(run, "\n[SYSTEM] Submitting to Korvanta Leaderboard...\n");
  if (run.hostKeyFile.empty()) {
    say(run, "[SYSTEM] Failed to resolve key file: the application directory is unknown\n");
    return;
  }
  SubmitKey key = submitKey(run, ctx, req);
  auto doc = report::BuildReport(result, "gui-dev", "PUBLIC", {});
  auto sent = run.client.SubmitReport(ctx, key.key, doc);
  if (!sent && key.guest && report::isKeyRefused(sent.error())) {
    // The service forgot this guest key: start over with a new one, which
    // takes the old one's place only once it is there.
    if (auto fresh = newGuestKey(run, ctx)) {
      sent = run.client.SubmitReport(ctx, *fresh, doc);
    } else {
      sent = core::fail(fresh.error());
    }
  }
  if (!sent) {
    say(run, fmt::format("[SYSTEM] Korvanta Submit Failed: {}\n", sent.error().message()));
    return;
  }
  std::string base = run.client.BaseURL.empty() ? report::defaultBaseURL() : run.client.BaseURL;
  if (base.ends_with('/')) base.pop_back();
  say(run, fmt::format("[SYSTEM] Korvanta Submit Success! Report ID: {}\n", sent->ReportID));
  say(run, fmt::format("[SYSTEM] View Report: {}/reports/{}\n", base, sent->ReportID));
}

// The run after the guard is taken; each failure ends it with its line.
void runGuarded(const DashboardRun& run, const core::Context& ctx,
                const server::RunBenchRequest& req) {
  const Runner& r = run.runner;
  if (!r.ScanHost || !r.LoadRegistry || !r.RunBenchmark) {
    say(run, "[SYSTEM] Benchmark runs are not configured.\n");
    return;
  }
  hardware::Host host;
  if (auto scanned = r.ScanHost()) {
    host = *scanned;
  } else {
    say(run, fmt::format("[!] Host scan failed: {}\n", scanned.error().message()));
  }
  auto registry = r.LoadRegistry();
  if (!registry) {
    say(run, fmt::format("\n[SYSTEM] Failed to load registry: {}\n", registry.error().message()));
    return;
  }
  models::Model model = dashboardModel(run, ctx, *registry, req.Model);
  const BenchRequest q = dashboardBenchRequest(req);
  bench::Input input = benchInput(q, ctx, host, model, q.quantization, /*upgrade=*/false, *run.log);
  // Only what the page asks for: no cache management, disk reserve or GPU-count
  // search, which the command line offers as flags.
  input.ManageModelCache = false;

  auto result = r.RunBenchmark(input);
  if (!result) {
    say(run, fmt::format("\n[SYSTEM] Benchmark Sweep Failed: {}\n", result.error().message()));
    return;
  }
  say(run, fmt::format("\n[SYSTEM] Benchmark Complete! Best Concurrency: {}, TPS: {:.2f}{}\n",
                       result->Benchmark.Concurrency, result->Benchmark.TokensPerSecond,
                       result::serverCountersSuffix(result->Benchmark)));
  if (auto e =
          econ::BuildEconomics(req.InOutRatio, result->Benchmark.TokensPerSecond, req.InputPrice,
                               req.OutputPrice, req.GPUCost, req.Utilization / 100)) {
    result->Economics = *e;
  }
  if (auto id = run.db ? run.db->InsertBenchmark(ctx, *result)
                       : core::Result<std::string>(core::fail(core::Error("no database")))) {
    say(run, "[SYSTEM] Saved benchmark to local database.\n");
    // The page opens the result's charts by this id.
    say(run, fmt::format("[SYSTEM] Result ID: {}\n", *id));
  } else {
    say(run, fmt::format("[SYSTEM] Failed to save benchmark to local database: {}\n",
                         id.error().message()));
  }
  if (req.Submit) submitResult(run, ctx, req, *result);
}

}  // namespace

BenchRequest dashboardBenchRequest(const server::RunBenchRequest& req) {
  BenchRequest q;
  // The page always names one; a request without it (curl) gets the page's
  // first choice, since a result without a quantization cannot be stored.
  q.quantization = req.Quant.empty() ? "fp16" : req.Quant;
  q.modelSource = req.Source;
  // The page offers the command line's spellings; anything else downloads
  // from the default hub, as the command line would refuse it earlier.
  q.source = domain::parseModelSource(req.Source).value_or(q.source);
  q.engineType = req.Engine;
  q.pullModel = q.source != domain::ModelSource::Local;
  q.modelStorageDir = req.StorageDir;
  q.minFreeDiskGB = 0;
  q.quickTest = req.Quick;
  q.adaptiveGPUCount = false;
  q.adaptiveConcurrency = req.Adaptive;
  q.workloadProfile = req.WorkloadProfile;
  q.maxTTFTP95MS = 60000;
  q.maxLatencyP95MS = 60000;
  return q;
}

models::Model dashboardModel(const DashboardRun& run, const core::Context& ctx,
                             const models::Registry& registry, const std::string& text) {
  for (const auto& m : registry.Models) {
    if (m.Enabled && m.ID == text) return m;
  }
  if (run.fetchUnofficialModels) {
    if (auto community = run.fetchUnofficialModels(ctx)) {
      for (const auto& m : *community) {
        if (m.ID == text) return m;
      }
    }
  }
  models::Model m;
  m.ID = text;
  m.HFRepo = text;
  m.ModelScopeID = text;
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
  m.Name = trimmed.substr(trimmed.rfind('/') == std::string::npos ? 0 : trimmed.rfind('/') + 1);
  m.Publisher = "Custom";
  m.Family = "custom";
  m.Enabled = true;
  m.Official = false;
  auto specs = models::GuessModelSpecs(text);
  m.ParamsB = specs.paramsB;
  m.ContextLen = specs.contextLength;
  return m;
}

void runDashboardBench(const DashboardRun& run, const core::Context& ctx,
                       const server::RunBenchRequest& req) {
  std::mutex& guard = run.guard ? *run.guard : processRunGuard;
  std::unique_lock lock(guard, std::try_to_lock);
  if (!lock.owns_lock()) {
    say(run, "[SYSTEM] Another benchmark is already running.\n");
    return;
  }
  runGuarded(run, ctx, req);
}

}  // namespace korvanta::cli
