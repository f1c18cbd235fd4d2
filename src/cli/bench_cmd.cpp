#include "cli/bench_cmd.h"

#include <fmt/format.h>

#include <iostream>
#include <sstream>

#include "appdirs/appdirs.h"
#include "bench/cache_policy.h"
#include "bench/input.h"
#include "bench/log.h"
#include "cli/commands.h"
#include "cli/diagnose.h"
#include "cli/fit_rows.h"
#include "cli/select.h"
#include "cli/util.h"
#include "core/env.h"
#include "core/flags.h"
#include "core/strings.h"
#include "econ/economics.h"
#include "models/hub.h"

namespace korvanta::cli {

namespace {

constexpr const char* kReset = "\033[0m";
constexpr const char* kBoldCyan = "\033[1m\033[36m";
const std::string kWideRule(89, '=');

// The client credential built into release builds; none in this one.
constexpr std::string_view kBuiltinClientSecret = "";

struct Queued {
  models::Model model;
  std::string shownName;  // what the user typed, else the model id
};

}  // namespace

int benchCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                 std::ostream& err) {
  // 1. Application files.
  auto dbPath = appdirs::File("korvanta.db");
  if (!dbPath) {
    err << dbPath.error().message() << "\n";
    return 1;
  }
  auto storageDir = appdirs::ModelStorageDir();
  if (!storageDir) {
    err << storageDir.error().message() << "\n";
    return 1;
  }
  std::string keyFile = core::trim(core::getEnv("KORVANTA_KEY_FILE"));
  if (keyFile.empty()) {
    auto p = appdirs::File("korvanta-key.json");
    if (!p) {
      err << p.error().message() << "\n";
      return 1;
    }
    keyFile = *p;
  }

  // 2. Flags.
  core::FlagSet fs("bench");
  fs.setOutput(err);
  auto* modelFlag = fs.String("model", "", "model id");
  auto* autoMode = fs.Bool("auto", false,
                           "beginner mode: benchmark the largest fitting models without prompting");
  auto* autoLimit = fs.Int("auto-limit", 10, "maximum fitting models benchmarked by --auto");
  auto* quantization = fs.String("quantization", "fp16", "quantization");
  auto* autoUpgrade = fs.Bool("auto-upgrade-engine", false,
                              "upgrade the selected managed engine before benchmarking");
  auto* autoInstallVLLM =
      fs.Bool("auto-install-vllm", false, "deprecated alias for --auto-upgrade-engine");
  auto* pullModel = fs.Bool("pull-model", true, "download the selected model before benchmarking");
  auto* modelSource =
      fs.String("model-source", "huggingface", "model source: huggingface, modelscope, or local");
  auto* modelCacheDir = fs.String("model-cache-dir", "", "optional local model cache directory");
  auto* modelStorageDir =
      fs.String("model-storage-dir", *storageDir, "local model storage directory");
  auto* cachePolicy =
      fs.String("cache-policy", "keep", "model cache policy: keep, lru, or after-bench");
  auto* minFreeDisk =
      fs.Float64("min-free-disk-gb", 5, "free disk space retained while downloading models");
  auto* localModel = fs.String("local-model", "", "local model path to serve or benchmark");
  auto* requestModel =
      fs.String("request-model", "", "model name sent to the OpenAI-compatible endpoint");
  auto* endpoint =
      fs.String("endpoint", "", "OpenAI-compatible endpoint, for example http://127.0.0.1:8000/v1");
  auto* engineCommand = fs.String(
      "engine-command", "", "custom command that starts an OpenAI-compatible inference server");
  auto* engineType =
      fs.String("engine-type", "vllm", "reasoning engine type: vllm, llama.cpp, ollama, sglang");
  auto* gpuCost = fs.Float64("gpu-cost-hour", 0, "GPU cost per hour");
  auto* inputPrice = fs.Float64("input-price-per-1m", 0, "input price per 1M tokens");
  auto* outputPrice = fs.Float64("output-price-per-1m", 0, "output price per 1M tokens");
  auto* priceDB =
      fs.String("price-db", *dbPath, "sqlite database path for cached OpenRouter prices");
  auto* utilization = fs.Float64("utilization", 0.6, "utilization ratio");
  auto* ioRatio = fs.String("input-output-ratio", "1:1", "input:output token ratio");
  auto* submit = fs.Bool("submit", false, "submit result to server");
  auto* server = fs.String("server", "", "benchmark server URL");
  auto* korvantaSubmit = fs.Bool("korvanta-submit", true, "submit result to Korvanta");
  auto* korvantaServer =
      fs.String("korvanta-server", models::resultsServiceURL(), "Korvanta server URL");
  auto* korvantaAPIKey = fs.String("korvanta-api-key", core::getEnv("KORVANTA_API_KEY"),
                                   "Korvanta API key; guest key is created when omitted");
  auto* korvantaKeyFile =
      fs.String("korvanta-key-file", keyFile, "file used to cache a generated Korvanta guest key");
  auto* clientSecret = fs.String(
      "korvanta-client-secret", "",
      "Korvanta TOTP client secret (value hidden; defaults to environment or embedded credential)");
  auto* visibility = fs.String("korvanta-visibility", "PUBLIC", "Korvanta report visibility");
  auto* quickTest =
      fs.Bool("quick-test", false,
              "run only 1 concurrency, 1 repetition, and default configs for rapid local testing");
  auto* adaptiveGPU =
      fs.Bool("adaptive-gpu-count", true,
              "benchmark valid GPU counts from the minimum fit to the maximum visible");
  auto* adaptiveConcurrency =
      fs.Bool("adaptive-concurrency", true,
              "extend the coarse concurrency sweep to the tuned engine limit and refine the "
              "measured throughput peak");
  auto* workloadProfile = fs.String("workload-profile", "natural",
                                    "workload profile: natural, no-cache, shared-prefix, or "
                                    "multi-turn");
  auto* maxTTFT = fs.Float64(
      "max-ttft-p95-ms", 60000,
      "stop concurrency tuning above this P95 time-to-first-token in milliseconds; 0 disables");
  auto* maxLatency =
      fs.Float64("max-latency-p95-ms", 60000,
                 "stop concurrency tuning above this P95 latency in milliseconds; 0 disables");
  auto* showAll = fs.Bool("show-all", false,
                          "show all models including unsuitable ones that exceed VRAM capacity");
  auto* includeUnsuitable =
      fs.Bool("include-unsuitable", false, "include unsuitable models that exceed VRAM capacity");
  auto* logModeFlag = fs.String("log-mode", "simple", "benchmark log mode: simple or detail");
  if (!fs.parse(args)) return 2;
  // Only the report upload reads these; they are settled here so that every
  // upload of the queue sees the same values.
  std::string secret = core::trim(*clientSecret);
  if (secret.empty()) secret = core::getEnv("KORVANTA_CLIENT_TOTP_SECRET");
  if (secret.empty()) secret = std::string(kBuiltinClientSecret);
  (void)secret;
  (void)korvantaAPIKey;
  (void)korvantaKeyFile;
  (void)visibility;

  // 3. Validation, in a fixed order.
  auto usage = [&](std::string_view msg) {
    err << msg << "\n";
    return 2;
  };
  auto logMode = bench::ParseLogMode(*logModeFlag);
  if (!logMode) return usage("--log-mode must be simple or detail");
  auto policy = bench::ParseCachePolicy(*cachePolicy);
  if (!policy) return usage("--cache-policy must be keep, lru, or after-bench");
  if (*minFreeDisk < 0) return usage("--min-free-disk-gb must be 0 or greater");
  if (*autoLimit < 1) return usage("--auto-limit must be 1 or greater");
  if (*autoMode && !core::trim(*modelFlag).empty()) {
    return usage("--auto and --model cannot be used together");
  }
  if (*maxTTFT < 0 || *maxLatency < 0) {
    return usage("--max-ttft-p95-ms and --max-latency-p95-ms must be 0 or greater");
  }
  if (!validWorkloadProfile(*workloadProfile)) {
    return usage("--workload-profile must be natural, no-cache, shared-prefix, or multi-turn");
  }
  const bool detail = *logMode == bench::LogMode::Detail;

  // 4-5. Beginner defaults and the upgrade request.
  if (*autoMode) {
    if (!fs.given("quantization")) *quantization = "auto";
    if (!fs.given("quick-test")) *quickTest = true;
  }
  bool upgrade = *autoUpgrade;
  if (!fs.given("auto-upgrade-engine") && fs.given("auto-install-vllm")) upgrade = *autoInstallVLLM;

  // 6. Model source.
  const std::string& source = *modelSource;
  if (source != "huggingface" && source != "hf" && source != "modelscope" && source != "local") {
    return usage("--model-source must be huggingface, modelscope, or local");
  }

  // 7-8. Host.
  if (!r.ScanHost || !r.LoadRegistry) {
    err << "bench is not configured\n";
    return 1;
  }
  auto host = r.ScanHost();
  if (!host) {
    err << host.error().message() << "\n";
    return 1;
  }
  auto selectionHost = hostForModelSelection(*host);
  if (!selectionHost) {
    err << fmt::format("cannot evaluate model compatibility: {}\n",
                       selectionHost.error().message());
    return 1;
  }

  // 9. Environment check.
  const std::string resultsURL = *korvantaSubmit ? *korvantaServer : "";
  // A local model is never downloaded (the queue turns the pull off), so the
  // download tools and hubs must not decide the verdict.
  const bool downloads = *pullModel && source != "local";
  bool ready;
  if (detail) {
    ready = diagnose(ctx, out, *endpoint, downloads, source, resultsURL, *host, *engineType, false);
  } else {
    out << "[0/4] Checking environment\n";
    out.flush();
    std::ostringstream report;
    ready =
        diagnose(ctx, report, *endpoint, downloads, source, resultsURL, *host, *engineType, false);
    if (!ready) {
      out << report.str();
    } else {
      out << fmt::format("[0/4] Environment ready: {}, {}\n", hardware::FormattedGPUSummary(*host),
                         *engineType);
    }
  }
  if (ctx.cancelled()) {
    err << "[SYSTEM] Benchmark canceled; stopping the remaining queue.\n";
    return 130;
  }
  if (!ready) {
    err << "environment check failed\n";
    return 1;
  }

  // 10-11. Registry.
  auto registry = r.LoadRegistry();
  if (!registry) {
    err << registry.error().message() << "\n";
    return 1;
  }
  const bool modelGiven = !core::trim(*modelFlag).empty();
  if (!modelGiven && !*autoMode) markVornexModels(r, *registry, err);

  // The queue.
  const bool terminal = r.IsTerminal ? r.IsTerminal() : isTerminal();
  std::istream& in = r.In ? *r.In : std::cin;
  std::vector<Queued> queue;
  if (*autoMode) {
    auto picked =
        selectSuitableModels(registry->Models, *quantization, source, *autoLimit, *selectionHost);
    if (picked.empty()) {
      err << "no enabled model fits this host\n";
      return 1;
    }
    out << fmt::format(
        "Auto mode: selected {} fitting model(s), largest first; quantization={}, "
        "quick-test={}\n",
        picked.size(), *quantization, *quickTest);
    for (auto& m : picked) queue.push_back({m, m.ID});
  } else if (modelGiven) {
    for (const auto& raw : core::split(*modelFlag, ",")) {
      auto name = core::trim(raw);
      if (name.empty()) continue;
      queue.push_back({models::ResolveOrDiscoverModel(ctx, registry->Models, name, source), name});
    }
  } else if (terminal) {
    auto picked =
        promptMultiModelSelectionFrom(out, in, registry->Models, *quantization, *selectionHost,
                                      source, *showAll || *includeUnsuitable);
    if (!picked) {
      err << fmt::format("Error selecting models: {}\n", picked.error().message());
      return 1;
    }
    for (auto& m : *picked) queue.push_back({m, m.ID});
  } else {
    auto picked = selectSuitableModel(registry->Models, *quantization, source, *selectionHost);
    if (!picked) {
      err << "no enabled model fits this host\n";
      return 1;
    }
    out << fmt::format("auto-selected model: {} ({})\n", picked->ID, *quantization);
    queue.push_back({*picked, picked->ID});
  }

  // Before the loop.
  if (!r.RunBenchmark) {
    err << "bench is not wired yet\n";
    return 1;
  }
  if (queue.empty()) {
    err << "no models specified for benchmark queue\n";
    return 1;
  }
  if (!fs.given("auto-upgrade-engine") && !fs.given("auto-install-vllm") && terminal) {
    std::string engine = core::toLower(*engineType);
    if (engine == "sg-lang") engine = "sglang";
    if ((engine == "vllm" || engine == "sglang") && lookUpEngineExecutable(engine)) {
      upgrade = promptEngineUpgrade(in, out, engine);
    }
  }
  const size_t n = queue.size();
  if (n > 1) {
    if (detail) {
      out << "\n"
          << kBoldCyan
          << fmt::format("🚀 Batch Benchmark Queue Started: {} model(s) queued for execution", n)
          << kReset << "\n"
          << kWideRule << "\n";
    } else {
      out << fmt::format("Benchmark queue: {} model(s)\n", n);
    }
  }

  // The loop.
  std::vector<result::BenchmarkResult> results;
  std::vector<std::string> reportURLs;
  bool cancelled = false;
  for (size_t i = 1; i <= n; ++i) {
    if (ctx.cancelled()) {
      cancelled = true;
      break;
    }
    const auto& model = queue[i - 1].model;
    if (n > 1) {
      if (detail) {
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
    if (!models::ModelAvailableForSource(source, model)) {
      err << fmt::format("[!] Skip: model {} is not available from {}\n", core::quote(model.ID),
                         source);
      continue;
    }
    auto [quant, fits] = resolveBenchQuantization(*quantization, model, *selectionHost);
    if (!fits) {
      if (*quantization == "auto") {
        err << fmt::format("[!] Skip: model {} does not fit any supported quantization\n",
                           core::quote(model.ID));
      } else {
        err << fmt::format("[!] Skip: model {} does not fit quantization {}\n",
                           core::quote(model.ID), core::quote(*quantization));
      }
      continue;
    }

    bench::Input input;
    input.Ctx = ctx;
    input.Host = *host;
    input.Model = model;
    input.Quantization = quant;
    input.AutoUpgradeEngine = upgrade;
    input.PullModel = *pullModel;
    input.LocalModelPath = *localModel;
    if (source == "local") {
      input.PullModel = false;
      input.LocalModelPath = model.ID;
    }
    input.ModelSource = source;
    input.ModelCacheDir = *modelCacheDir;
    input.ModelStorageDir = *modelStorageDir;
    input.CachePolicy = *policy;
    input.MinFreeDiskGB = *minFreeDisk;
    input.ManageModelCache = input.PullModel;
    input.RequestModel = *requestModel;
    input.Endpoint = *endpoint;
    input.EngineCommand = *engineCommand;
    input.EngineName = *engineType;
    input.QuickTest = *quickTest;
    input.AdaptiveGPUCount = *adaptiveGPU;
    input.AdaptiveConcurrency = *adaptiveConcurrency;
    input.WorkloadProfile = *workloadProfile;
    input.MaxTTFTP95MS = *maxTTFT;
    input.MaxLatencyP95MS = *maxLatency;
    input.LogMode = *logMode;
    input.LogWriter = &err;

    auto res = r.RunBenchmark(input);
    if (!res) {
      printModelBenchError(err, queue[i - 1].shownName, res.error());
      if (core::is(res.error(), core::Canceled()) || ctx.cancelled()) {
        cancelled = true;
        break;
      }
      if (n == 1) return 1;
      continue;
    }
    if (ctx.cancelled()) {
      cancelled = true;
      break;
    }
    auto& result = *res;

    // Economics.
    double inPrice = *inputPrice, outPrice = *outputPrice;
    if ((inPrice == 0 || outPrice == 0) && r.LookupCachedPrice) {
      auto cached = r.LookupCachedPrice(model.ID, *priceDB);
      if (!cached) {
        result.Reason = "price unavailable";
      } else if (*cached) {
        if (inPrice == 0) inPrice = (*cached)->InputPricePer1M;
        if (outPrice == 0) outPrice = (*cached)->OutputPricePer1M;
      }
    }
    if (auto e = econ::BuildEconomics(*ioRatio, result.Benchmark.TokensPerSecond, inPrice, outPrice,
                                      *gpuCost, *utilization)) {
      result.Economics = *e;
    } else {
      result.Reason = "price unavailable";
    }

    // Plain upload.
    if (*submit) {
      if (core::trim(*server).empty()) return usage("--server is required when --submit is used");
      if (!r.SubmitBenchmark) {
        err << "submit is not wired yet\n";
        return 1;
      }
      if (auto s = r.SubmitBenchmark(*server, result); !s) {
        err << s.error().message() << "\n";
        return 1;
      }
    }
    // The report upload needs the submission operation, which this runner does
    // not have yet; without it the result stays local.

    results.push_back(result);
    reportURLs.emplace_back();
    if (n > 1 && !detail) {
      out << fmt::format("[{}/{}] Complete: {:.2f} tokens/s at concurrency {}\n", i, n,
                         result.Benchmark.TokensPerSecond, result.Benchmark.Concurrency);
    }
  }

  // After the loop.
  if (cancelled) {
    err << "[SYSTEM] Benchmark canceled; stopping the remaining queue.\n";
    return 130;
  }
  if (n > 1) {
    if (detail) {
      out << "\n"
          << "\033[1m\033[32m"
          << fmt::format(
                 "🎉 Batch Benchmark Queue Completed: {} of {} models successfully tested and "
                 "reported.",
                 results.size(), n)
          << kReset << "\n\n";
    } else {
      out << fmt::format("Queue complete: {}/{} model(s) succeeded\n", results.size(), n);
    }
  }
  if (results.empty()) {
    err << "no benchmark result was produced\n";
    return 1;
  }
  if (n == 1) {
    out << result::toJSON(results.front()) << "\n";
    return 0;
  }
  auto printed = detail ? printBatchReports(out, results, reportURLs)
                        : printSimpleBatchReports(out, results, reportURLs);
  if (!printed) {
    err << printed.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace korvanta::cli
