#include "cli/bench_cmd.h"

#include <fmt/core.h>

#include <iostream>
#include <sstream>

#include "bench/input/input.h"
#include "cli/bench_request.h"
#include "cli/commands.h"
#include "cli/doctor_cmd.h"
#include "cli/fit_rows.h"
#include "cli/select.h"
#include "cli/terminal.h"
#include "core/ansi.h"
#include "core/files.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "domain/model_source.h"
#include "econ/economics.h"
#include "models/hub.h"

namespace korvanta::cli {

namespace {

using core::ansi::kBold;
using core::ansi::kBoldCyan;
using core::ansi::kBoldGreen;
using core::ansi::kGreen;
using core::ansi::kReset;
const std::string kWideRule(89, '=');
constexpr std::string_view kCanceled =
    "[SYSTEM] Benchmark canceled; stopping the remaining queue.\n";

// A step either yields its value or ends the command with an exit code, its
// message already written.
template <typename T>
using OrExit = std::expected<T, int>;

std::unexpected<int> fail(std::ostream& err, std::string_view message, int code = 1) {
  err << message << "\n";
  return std::unexpected(code);
}

// What every step of one invocation shares.
struct BenchCall {
  const Runner& runner;
  const core::Context& ctx;
  std::ostream& out;
  std::ostream& err;
};

// The scanned machine, and the same machine as the fit checks see it: only the
// GPUs left visible to the engines.
struct Hosts {
  hardware::Host scanned;
  hardware::Host selection;
};

struct Queued {
  models::Model model;
  std::string shownName;  // what the user typed, else the model id
};

// What the queue produced; reportURLs runs parallel to results.
struct QueueOutcome {
  std::vector<result::BenchmarkResult> results;
  std::vector<std::string> reportURLs;
  bool cancelled = false;
};

OrExit<Hosts> scanHosts(const BenchCall& call) {
  const Runner& r = call.runner;
  if (!r.ScanHost || !r.LoadRegistry) return fail(call.err, "bench is not configured");
  auto host = r.ScanHost();
  if (!host) return fail(call.err, host.error().message());
  auto selection = hostForModelSelection(*host, r.Settings.cudaVisibleDevices);
  if (!selection) {
    call.err << fmt::format("cannot evaluate model compatibility: {}\n",
                            selection.error().message());
    return std::unexpected(1);
  }
  return Hosts{*host, *selection};
}

// One run of the environment check. Simple mode shows one line, and the report
// only when the check fails.
bool reportEnvironment(const BenchCall& call, const BenchRequest& q,
                       const doctor::DiagnoseRequest& check) {
  if (q.detail()) return diagnose(call.ctx, call.out, check);
  std::ostringstream report;
  bool ready = diagnose(call.ctx, report, check);
  if (call.ctx.cancelled()) return ready;
  if (!ready) {
    call.out << report.str();
  } else {
    call.out << fmt::format("[0/4] Environment ready: {}, {}\n",
                            hardware::FormattedGPUSummary(check.host), q.engineType);
  }
  return ready;
}

// The doctor's check before anything is downloaded or started, with the
// doctor's repairs under --auto-fix-deps.
OrExit<void> checkEnvironment(const BenchCall& call, const BenchRequest& q,
                              const hardware::Host& host) {
  const doctor::DiagnoseRequest check{
      .endpoint = q.endpoint,
      // A local model is never downloaded (the queue turns the pull off), so
      // the download tools and hubs must not decide the verdict.
      .downloadsExpected = q.pullModel && q.source != domain::ModelSource::Local,
      .modelSource = q.modelSource,
      .resultsServiceURL = q.korvantaSubmit ? q.korvantaServer : "",
      .host = host,
      .engineType = q.engineType,
      // The repair's advice on a host without GPU names this flag, as the
      // doctor's does.
      .cpuOnlyAllowed = q.allowCPUOnly,
      .settings = call.runner.Settings,
  };
  auto& out = call.out;
  if (!q.detail()) {
    out << "[0/4] Checking environment\n";
    out.flush();
  }
  bool ready = reportEnvironment(call, q, check);
  if (!ready && q.autoFixDeps && !call.ctx.cancelled()) {
    // A failed repair is reported by the repair itself; the check then fails.
    if (autoFixDependencies(out, repairsFor(call.runner, call.ctx), q.modelSource, q.engineType,
                            check.cpuOnlyAllowed, host)) {
      ready = reportEnvironment(call, q, check);
    }
  }
  if (call.ctx.cancelled()) {
    call.err << kCanceled;
    return std::unexpected(130);
  }
  if (!ready) return fail(call.err, "environment check failed");
  return {};
}

// Worker-network models are marked only when the user is going to choose.
OrExit<models::Registry> loadRegistry(const BenchCall& call, const BenchRequest& q) {
  auto registry = call.runner.LoadRegistry();
  if (!registry) return fail(call.err, registry.error().message());
  if (!q.modelGiven() && !q.autoMode) markVornexModels(call.ctx, call.runner, *registry, call.err);
  return *registry;
}

std::istream& promptInput(const Runner& r) { return r.In ? *r.In : std::cin; }

// --auto: the largest fitting models, up to the limit.
OrExit<std::vector<Queued>> autoQueue(const BenchCall& call, const BenchRequest& q,
                                      const models::Registry& registry,
                                      const hardware::Host& selection) {
  auto picked =
      selectSuitableModels(registry.Models, q.quantization, q.modelSource, q.autoLimit, selection);
  if (picked.empty()) return fail(call.err, "no enabled model fits this host");
  call.out << fmt::format(
      "Auto mode: selected {} fitting model(s), largest first; quantization={}, "
      "quick-test={}\n",
      picked.size(), q.quantization, q.quickTest);
  std::vector<Queued> queue;
  for (auto& m : picked) queue.push_back({m, m.ID});
  return queue;
}

// --model: every non-blank name in order, duplicates kept; names the registry
// does not know are looked up on the hubs.
std::vector<Queued> namedQueue(const BenchCall& call, const BenchRequest& q,
                               const models::Registry& registry) {
  std::vector<Queued> queue;
  for (const auto& raw : core::split(q.modelList, ",")) {
    auto name = core::trim(raw);
    if (name.empty()) continue;
    queue.push_back(
        {models::ResolveOrDiscoverModel(call.ctx, registry.Models, name, q.modelSource,
                                        models::HubOptions::fromSettings(call.runner.Settings)),
         name});
  }
  return queue;
}

OrExit<std::vector<Queued>> promptedQueue(const BenchCall& call, const BenchRequest& q,
                                          const models::Registry& registry,
                                          const hardware::Host& selection) {
  auto picked = promptMultiModelSelectionFrom(
      call.out, promptInput(call.runner), registry.Models, q.quantization, selection, q.modelSource,
      q.showAll || q.includeUnsuitable, call.runner.Settings.connectorEnabled);
  if (!picked) {
    call.err << fmt::format("Error selecting models: {}\n", picked.error().message());
    return std::unexpected(1);
  }
  std::vector<Queued> queue;
  for (auto& m : *picked) queue.push_back({m, m.ID});
  return queue;
}

// Nobody to ask: the one model that suits best.
OrExit<std::vector<Queued>> bestFitQueue(const BenchCall& call, const BenchRequest& q,
                                         const models::Registry& registry,
                                         const hardware::Host& selection) {
  auto picked = selectSuitableModel(registry.Models, q.quantization, q.modelSource, selection);
  if (!picked) return fail(call.err, "no enabled model fits this host");
  call.out << fmt::format("auto-selected model: {} ({})\n", picked->ID, q.quantization);
  return std::vector<Queued>{{*picked, picked->ID}};
}

OrExit<std::vector<Queued>> buildQueue(const BenchCall& call, const BenchRequest& q,
                                       const models::Registry& registry,
                                       const hardware::Host& selection, bool terminal) {
  if (q.autoMode) return autoQueue(call, q, registry, selection);
  if (q.modelGiven()) return namedQueue(call, q, registry);
  if (terminal) return promptedQueue(call, q, registry, selection);
  return bestFitQueue(call, q, registry, selection);
}

// Without either upgrade flag a user at a terminal is asked, when the engine
// is a managed one that is already installed.
bool decideUpgrade(const BenchCall& call, const BenchRequest& q, bool terminal) {
  if (q.upgradeFlagGiven || !terminal) return q.upgradeEngine;
  const auto engine = domain::parseEngineKind(q.engineType);
  if (engine && domain::isPythonEngine(*engine) &&
      doctor::lookUpEngineExecutable(std::string(domain::engineExecutable(*engine)))) {
    return promptEngineUpgrade(promptInput(call.runner), call.out, domain::engineName(*engine));
  }
  return q.upgradeEngine;
}

// The checks before the first model, the upgrade decision and the banner;
// yields the upgrade decision.
OrExit<bool> prepareQueue(const BenchCall& call, const BenchRequest& q,
                          const std::vector<Queued>& queue, bool terminal) {
  if (!call.runner.RunBenchmark) return fail(call.err, "bench is not configured");
  if (queue.empty()) {
    return fail(call.err, "no models specified for benchmark queue");
  }
  const bool upgrade = decideUpgrade(call, q, terminal);
  const size_t n = queue.size();
  if (n <= 1) return upgrade;
  if (q.detail()) {
    call.out << "\n"
             << kBoldCyan
             << fmt::format("🚀 Batch Benchmark Queue Started: {} model(s) queued for execution", n)
             << kReset << "\n"
             << kWideRule << "\n";
  } else {
    call.out << fmt::format("Benchmark queue: {} model(s)\n", n);
  }
  return upgrade;
}

void announceItem(const BenchCall& call, const BenchRequest& q, size_t i, size_t n,
                  const models::Model& model) {
  if (n <= 1) return;
  auto& out = call.out;
  if (q.detail()) {
    out << "\n"
        << kBoldCyan << kWideRule << kReset << "\n"
        << kBoldCyan
        << fmt::format("🚀 [QUEUE ITEM {}/{}] Benchmarking Model {} of {}: {} ({})", i, n, i, n,
                       model.Name, model.ID)
        << kReset << "\n"
        << kBoldCyan << kWideRule << kReset << "\n\n";
  } else {
    out << fmt::format("[{}/{}] Benchmarking {}\n", i, n, model.ID);
  }
  out.flush();
}

// The quantization to run the model at; none (and a skip line) when the model
// is not on the source or fits nothing asked for.
std::optional<std::string> admitModel(const BenchCall& call, const BenchRequest& q,
                                      const models::Model& model, const hardware::Host& selection) {
  if (!models::ModelAvailableForSource(q.modelSource, model)) {
    call.err << fmt::format("[!] Skip: model {} is not available from {}\n", core::quote(model.ID),
                            q.modelSource);
    return std::nullopt;
  }
  auto [quant, fits] = resolveBenchQuantization(q.quantization, model, selection);
  if (fits) return quant;
  if (q.quantization == "auto") {
    call.err << fmt::format("[!] Skip: model {} does not fit any supported quantization\n",
                            core::quote(model.ID));
  } else {
    call.err << fmt::format("[!] Skip: model {} does not fit quantization {}\n",
                            core::quote(model.ID), core::quote(q.quantization));
  }
  return std::nullopt;
}

// Prices missing from the flags come from the cached price list.
void addEconomics(const Runner& r, const BenchRequest& q, const std::string& modelID,
                  result::BenchmarkResult& result) {
  double inPrice = q.inputPricePer1M, outPrice = q.outputPricePer1M;
  if ((inPrice == 0 || outPrice == 0) && r.LookupCachedPrice) {
    auto cached = r.LookupCachedPrice(modelID, q.priceDB);
    if (!cached) {
      result.Reason = "price unavailable";
    } else if (*cached) {
      if (inPrice == 0) inPrice = (*cached)->InputPricePer1M;
      if (outPrice == 0) outPrice = (*cached)->OutputPricePer1M;
    }
  }
  if (auto e = econ::BuildEconomics(q.inputOutputRatio, result.Benchmark.TokensPerSecond, inPrice,
                                    outPrice, q.gpuCostHour, q.utilization)) {
    result.Economics = *e;
  } else {
    result.Reason = "price unavailable";
  }
}

// The public report (--korvanta-submit). A refused or failed upload is only a
// warning: the result is still the user's. Yields the report's address, or ""
// when there is none.
std::string uploadReport(const BenchCall& call, const BenchRequest& q,
                         const result::BenchmarkResult& result) {
  const std::string& id = result.Model.ID;
  call.out << "\n"
           << kBoldCyan
           << fmt::format("[4/4] 📤 Uploading result for {} to Korvanta ({})...", id,
                          q.korvantaServer)
           << kReset << "\n";
  call.out.flush();
  // Waits and warnings of the upload, as they happen.
  auto say = [&err = call.err](std::string_view line) {
    err << "   " << line << "\n";
    err.flush();
  };
  auto sent = call.runner.SubmitKorvanta(call.ctx, {.Result = result,
                                                    .ServerURL = q.korvantaServer,
                                                    .APIKey = q.korvantaAPIKey,
                                                    .APIKeySource = q.korvantaAPIKeySource,
                                                    .ClientSecret = q.clientSecret,
                                                    .Visibility = q.visibility,
                                                    .KeyFile = q.korvantaKeyFile,
                                                    .LogDir = "",
                                                    .Settings = call.runner.Settings,
                                                    .Say = say});
  if (!sent) {
    call.err << fmt::format("   [!] Korvanta upload warning for {}: {}\n", id,
                            sent.error().message());
    return "";
  }
  if (sent->ReportID.empty()) return "";
  std::string base = q.korvantaServer;
  if (base.ends_with('/')) base.pop_back();
  const std::string url = fmt::format("{}/reports/{}", base, sent->ReportID);
  call.out << fmt::format("   {}[✓]{} Submission successful! Report ID: {}{}{}\n", kGreen, kReset,
                          kBold, sent->ReportID, kReset)
           << fmt::format("       View Report: {}\n\n", url);
  return url;
}

// The plain upload (--submit), then the report. A missing --server is only
// found out here, after the first benchmark. Yields the report's address.
OrExit<std::string> uploadResult(const BenchCall& call, const BenchRequest& q,
                                 const result::BenchmarkResult& result) {
  if (q.submit) {
    if (core::trim(q.server).empty()) {
      return fail(call.err, "--server is required when --submit is used", 2);
    }
    if (!call.runner.SubmitBenchmark) return fail(call.err, "submit is not configured");
    if (auto s = call.runner.SubmitBenchmark(call.ctx, q.server, result); !s) {
      if (call.ctx.cancelled()) {
        call.err << kCanceled;
        return std::unexpected(130);
      }
      return fail(call.err, s.error().message());
    }
  }
  if (!q.korvantaSubmit || !call.runner.SubmitKorvanta) return std::string();
  return uploadReport(call, q, result);
}

// One model after another; a failed model ends a single-model queue, else the
// queue goes on. A cancellation stops it wherever it comes.
OrExit<QueueOutcome> runQueue(const BenchCall& call, const BenchRequest& q, const Hosts& hosts,
                              const std::vector<Queued>& queue, bool upgrade) {
  QueueOutcome done;
  const size_t n = queue.size();
  for (size_t i = 1; i <= n; ++i) {
    if (call.ctx.cancelled()) {
      done.cancelled = true;
      break;
    }
    const auto& model = queue[i - 1].model;
    announceItem(call, q, i, n, model);
    auto quant = admitModel(call, q, model, hosts.selection);
    if (!quant) continue;
    auto res = call.runner.RunBenchmark(
        benchInput(q, call.ctx, hosts.scanned, model, *quant, upgrade, call.err));
    if (!res) {
      printModelBenchError(call.err, queue[i - 1].shownName, res.error(),
                           models::HubOptions::fromSettings(call.runner.Settings));
      if (core::is(res.error(), core::Canceled()) || call.ctx.cancelled()) {
        done.cancelled = true;
        break;
      }
      if (n == 1) return std::unexpected(1);
      continue;
    }
    if (call.ctx.cancelled()) {
      done.cancelled = true;
      break;
    }
    addEconomics(call.runner, q, model.ID, *res);
    auto reportURL = uploadResult(call, q, *res);
    if (!reportURL) return std::unexpected(reportURL.error());
    done.results.push_back(*res);
    done.reportURLs.push_back(*reportURL);
    if (n > 1 && !q.detail()) {
      call.out << fmt::format("[{}/{}] Complete: {:.2f} tokens/s at concurrency {}{}\n", i, n,
                              res->Benchmark.TokensPerSecond, res->Benchmark.Concurrency,
                              result::serverCountersSuffix(res->Benchmark));
    }
  }
  return done;
}

// --output: the JSON of standard output's last line for one model, the list of
// results for several. Written after standard output, so that a file that
// cannot be written loses nothing the run produced.
int writeOutputFile(const BenchCall& call, const BenchRequest& q,
                    const std::vector<result::BenchmarkResult>& results, size_t n) {
  if (q.outputPath.empty()) return 0;
  std::string text;
  if (n == 1) {
    text = result::toJSON(results.front());
  } else {
    text = "[";
    for (size_t i = 0; i < results.size(); ++i) {
      if (i > 0) text += ",";
      text += result::toJSON(results[i]);
    }
    text += "]";
  }
  if (auto st = core::writeFileAtomic(q.outputPath, text + "\n"); !st) {
    call.err << fmt::format("write result to {}: {}\n", q.outputPath, st.error().message());
    return 1;
  }
  return 0;
}

// The closing banner, then one result as JSON or several as reports.
int finishQueue(const BenchCall& call, const BenchRequest& q, const QueueOutcome& done, size_t n) {
  auto& out = call.out;
  if (done.cancelled) {
    call.err << kCanceled;
    return 130;
  }
  if (n > 1) {
    if (q.detail()) {
      out << "\n"
          << kBoldGreen
          << fmt::format(
                 "🎉 Batch Benchmark Queue Completed: {} of {} models successfully tested and "
                 "reported.",
                 done.results.size(), n)
          << kReset << "\n\n";
    } else {
      out << fmt::format("Queue complete: {}/{} model(s) succeeded\n", done.results.size(), n);
    }
  }
  if (done.results.empty()) {
    call.err << "no benchmark result was produced\n";
    return 1;
  }
  if (n == 1) {
    out << result::toJSON(done.results.front()) << "\n";
    out.flush();
    return writeOutputFile(call, q, done.results, n);
  }
  auto printed = q.detail() ? printBatchReports(out, done.results, done.reportURLs)
                            : printSimpleBatchReports(out, done.results, done.reportURLs);
  if (!printed) {
    call.err << printed.error().message() << "\n";
    return 1;
  }
  return writeOutputFile(call, q, done.results, n);
}

}  // namespace

// Set-up, the environment check and the queue of models, then one benchmark per
// model and the results; each stage ends the command on its own failure.
int benchCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                 std::ostream& err) {
  auto request = parseBenchRequest(args, r.Settings, err);
  if (!request) return request.error();
  const BenchRequest& q = *request;
  const BenchCall call{r, ctx, out, err};

  auto hosts = scanHosts(call);
  if (!hosts) return hosts.error();
  if (auto ready = checkEnvironment(call, q, hosts->scanned); !ready) return ready.error();
  auto registry = loadRegistry(call, q);
  if (!registry) return registry.error();

  const bool terminal = r.IsTerminal ? r.IsTerminal() : isTerminal();
  auto queue = buildQueue(call, q, *registry, hosts->selection, terminal);
  if (!queue) return queue.error();
  auto upgrade = prepareQueue(call, q, *queue, terminal);
  if (!upgrade) return upgrade.error();

  auto done = runQueue(call, q, *hosts, *queue, *upgrade);
  if (!done) return done.error();
  return finishQueue(call, q, *done, queue->size());
}

}  // namespace korvanta::cli
