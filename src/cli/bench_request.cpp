/*
 * Turns the bench command line into a checked BenchRequest, and later a request plus one chosen
 * model into the input of a single benchmark run. Flags are declared with defaults from the
 * settings and the application directory, parsed, copied into the request, and then settled and
 * validated step by step. Those steps share the flag set, because several rules depend on whether
 * a flag was typed and not just on its value. Failures are written to the error stream and travel
 * back as exit codes: 1 when a default path cannot be resolved, 2 for a bad command line.
 */
#include "cli/bench_request.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>

#include "appdirs/appdirs.h"
#include "cli/bench_cmd.h"
#include "core/flags.h"
#include "core/strings.h"
#include "domain/workload_profile.h"
#include "report/client.h"

namespace korvanta::cli {

namespace {

// Files under the application directory that flag defaults point at.
struct AppFiles {
  // These become the defaults of --price-db, --model-storage-dir and --korvanta-key-file, in that
  // order.
  std::string db;
  std::string modelStorage;
  std::string keyFile;
};

// Runs before any flag is declared, since the paths are needed as defaults. A path that cannot be
// resolved therefore ends the command with 1 before the arguments are looked at.
std::expected<AppFiles, int> resolveAppFiles(const settings::Settings& s, std::ostream& err) {
  auto dbPath = appdirs::File(s, "korvanta.db");
  if (!dbPath) {
    err << dbPath.error().message() << "\n";
    return std::unexpected(1);
  }
  auto storageDir = appdirs::ModelStorageDir(s);
  if (!storageDir) {
    err << storageDir.error().message() << "\n";
    return std::unexpected(1);
  }
  // A key file named in the settings wins; the application directory is asked only when there is
  // none.
  std::string keyFile = s.keyFile;
  if (keyFile.empty()) {
    auto p = appdirs::File(s, "korvanta-key.json");
    if (!p) {
      err << p.error().message() << "\n";
      return std::unexpected(1);
    }
    keyFile = *p;
  }
  return AppFiles{*dbPath, *storageDir, keyFile};
}

// Declares flags straight onto fields of a record: the flag set owns the values
// while parsing, and apply() copies them to their fields afterwards.
class FlagBinder {
 public:
  explicit FlagBinder(core::FlagSet& fs) : fs_(fs) {}

  // The type of the field picks the overload, which is why a plain 0 can serve as the default of a
  // double field such as gpuCostHour.
  void bind(std::string& to, const std::string& name, const std::string& def,
            const std::string& usage) {
    keep(to, fs_.String(name, def, usage));
  }
  void bind(bool& to, const std::string& name, bool def, const std::string& usage) {
    keep(to, fs_.Bool(name, def, usage));
  }
  void bind(int& to, const std::string& name, int def, const std::string& usage) {
    keep(to, fs_.Int(name, def, usage));
  }
  void bind(double& to, const std::string& name, double def, const std::string& usage) {
    keep(to, fs_.Float64(name, def, usage));
  }
  // Call after a successful parse and while the flag set is still alive, because the copies read
  // through pointers it handed out. Fields hold their defaults or the typed values only from then
  // on.
  void apply() const {
    for (const auto& copy : copies_) copy();
  }

 private:
  // Captures the address of the field, so the bound record must not be moved or destroyed before
  // apply() has run.
  template <typename T>
  void keep(T& to, const T* from) {
    copies_.push_back([&to, from] { to = *from; });
  }

  core::FlagSet& fs_;
  std::vector<std::function<void()>> copies_;
};

// The cache policy and the model source are bound as plain text here; validate and
// settleModelSource turn them into enum values and reject unknown words.
void bindModelFlags(FlagBinder& b, BenchRequest& q, const AppFiles& files) {
  b.bind(q.modelList, "model", "", "model id");
  b.bind(q.autoMode, "auto", false,
         "beginner mode: benchmark the largest fitting models without prompting");
  b.bind(q.autoLimit, "auto-limit", 10, "maximum fitting models benchmarked by --auto");
  b.bind(q.quantization, "quantization", "fp16", "quantization");
  b.bind(q.pullModel, "pull-model", true, "download the selected model before benchmarking");
  b.bind(q.modelSource, "model-source", "huggingface",
         "model source: huggingface, modelscope, or local");
  b.bind(q.modelCacheDir, "model-cache-dir", "", "optional local model cache directory");
  b.bind(q.modelStorageDir, "model-storage-dir", files.modelStorage,
         "local model storage directory");
  b.bind(q.cachePolicyText, "cache-policy", "keep",
         "model cache policy: keep, lru, or after-bench");
  b.bind(q.minFreeDiskGB, "min-free-disk-gb", 5,
         "free disk space retained while downloading models");
  b.bind(q.localModel, "local-model", "", "local model path to serve or benchmark");
  b.bind(q.showAll, "show-all", false,
         "show all models including unsuitable ones that exceed VRAM capacity");
  b.bind(q.includeUnsuitable, "include-unsuitable", false,
         "include unsuitable models that exceed VRAM capacity");
}

// The upgrade flag and its deprecated alias keep separate fields, so that settleUpgradeRequest can
// still tell which of them to follow.
void bindEngineFlags(FlagBinder& b, BenchRequest& q) {
  b.bind(q.autoUpgradeEngine, "auto-upgrade-engine", false,
         "upgrade the selected managed engine before benchmarking");
  b.bind(q.autoInstallVLLM, "auto-install-vllm", false,
         "deprecated alias for --auto-upgrade-engine");
  b.bind(q.autoFixDeps, "auto-fix-deps", false,
         "try to automatically install missing dependencies");
  b.bind(q.allowCPUOnly, "allow-cpu-only", false,
         "allow creating and installing a CPU-only vLLM/SGLang environment");
  b.bind(q.requestModel, "request-model", "", "model name sent to the OpenAI-compatible endpoint");
  b.bind(q.endpoint, "endpoint", "",
         "OpenAI-compatible endpoint, for example http://127.0.0.1:8000/v1");
  b.bind(q.engineCommand, "engine-command", "",
         "custom command that starts an OpenAI-compatible inference server");
  b.bind(q.engineType, "engine-type", "vllm",
         "reasoning engine type: vllm, llama.cpp, ollama, sglang");
}

void bindRunFlags(FlagBinder& b, BenchRequest& q) {
  b.bind(q.quickTest, "quick-test", false,
         "run only 1 concurrency, 1 repetition, and default configs for rapid local testing");
  b.bind(q.adaptiveGPUCount, "adaptive-gpu-count", true,
         "benchmark valid GPU counts from the minimum fit to the maximum visible");
  b.bind(q.adaptiveConcurrency, "adaptive-concurrency", true,
         "extend the coarse concurrency sweep to the tuned engine limit and refine the "
         "measured throughput peak");
  b.bind(q.workloadProfile, "workload-profile", "natural",
         "workload profile: natural, no-cache, shared-prefix, or "
         "multi-turn");
  // Unlike the concurrency ceiling below, 0 is a legal value for both latency limits and switches
  // them off.
  b.bind(q.maxTTFTP95MS, "max-ttft-p95-ms", 60000,
         "stop concurrency tuning above this P95 time-to-first-token in milliseconds; 0 disables");
  b.bind(q.maxLatencyP95MS, "max-latency-p95-ms", 60000,
         "stop concurrency tuning above this P95 latency in milliseconds; 0 disables");
  b.bind(q.logModeText, "log-mode", "simple", "benchmark log mode: simple or detail");
  // The default 0 means "not set". validateConcurrency refuses a typed 0, so the two cannot be
  // confused.
  b.bind(q.maxConcurrency, "max-concurrency", 0,
         "highest client concurrency of the sweep, for a server bigger than this machine "
         "(unset: 32 per local GPU, else 2 per local CPU core); with --request-rate, the most "
         "requests in flight (a due request waits for a free slot, and the wait counts in its "
         "latency)");
  b.bind(q.concurrencyList, "concurrency", "",
         "measure exactly these client concurrencies, comma-separated (for example 1,8,64,256); "
         "no search");
  b.bind(q.requestRateList, "request-rate", "",
         "offer requests at this rate per second instead of searching concurrencies (open loop; "
         "latency counts from when each request was due); comma-separated rates are measured "
         "in turn (for example 1,2,4,8)");
  b.bind(q.arrivalsText, "arrivals", "poisson",
         "arrival times at --request-rate: poisson (drawn from the workload seed) or constant");
  b.bind(q.outputPath, "output", "",
         "also write the final JSON result to this file (a list for several models)");
}

// Prices and the hourly cost default to 0, while the price database defaults to the file in the
// application directory.
void bindPriceFlags(FlagBinder& b, BenchRequest& q, const AppFiles& files) {
  b.bind(q.gpuCostHour, "gpu-cost-hour", 0, "GPU cost per hour");
  b.bind(q.inputPricePer1M, "input-price-per-1m", 0, "input price per 1M tokens");
  b.bind(q.outputPricePer1M, "output-price-per-1m", 0, "output price per 1M tokens");
  b.bind(q.priceDB, "price-db", files.db, "sqlite database path for cached OpenRouter prices");
  b.bind(q.utilization, "utilization", 0.6, "utilization ratio");
  b.bind(q.inputOutputRatio, "input-output-ratio", "1:1", "input:output token ratio");
}

void bindUploadFlags(FlagBinder& b, BenchRequest& q, const AppFiles& files,
                     const settings::Settings& s) {
  b.bind(q.submit, "submit", false, "submit result to server");
  b.bind(q.server, "server", "", "benchmark server URL");
  b.bind(q.korvantaSubmit, "korvanta-submit", true, "submit result to Korvanta");
  // The address from the settings is the default here, so a typed flag overrides it without any
  // later step.
  b.bind(q.korvantaServer, "korvanta-server", s.resultsServiceURL, "Korvanta server URL");
  // The environment's key is applied after parsing (settleSecrets): as the
  // flag's default it would be printed by -h.
  b.bind(q.korvantaAPIKey, "korvanta-api-key", "",
         "Korvanta API key; guest key is created when omitted");
  b.bind(q.korvantaKeyFile, "korvanta-key-file", files.keyFile,
         "file used to cache a generated Korvanta guest key");
  b.bind(q.clientSecret, "korvanta-client-secret", "",
         "Korvanta TOTP client secret (value hidden; defaults to environment or embedded "
         "credential)");
  b.bind(q.visibility, "korvanta-visibility", "PUBLIC", "Korvanta report visibility");
}

// Only the report upload reads the key and the secret; they are settled here so
// that every upload of the queue sees the same values.
void settleSecrets(const core::FlagSet& fs, BenchRequest& q, const settings::Settings& s) {
  // Must follow apply(), which would otherwise overwrite the key with the flag's default. The
  // source label names where the key was looked for, and is set even when the environment supplied
  // none.
  if (fs.given("korvanta-api-key")) {
    q.korvantaAPIKeySource = "--korvanta-api-key";
  } else {
    q.korvantaAPIKey = s.apiKey;
    q.korvantaAPIKeySource = "KORVANTA_API_KEY";
  }
  // The order is flag, settings, built-in value. Trimming comes first, so a flag holding only
  // blanks falls through to the next source.
  q.clientSecret = core::trim(q.clientSecret);
  if (q.clientSecret.empty()) q.clientSecret = s.clientTOTPSecret;
  if (q.clientSecret.empty()) q.clientSecret = report::builtInClientSecret();
}

// In this order, so that a command line with several faults always names the
// same one first.
std::expected<void, int> validate(BenchRequest& q, std::ostream& err) {
  // Prints the message and yields exit code 2, so each check below can stop at the first fault
  // with a single return.
  auto usage = [&](std::string_view msg) {
    err << msg << "\n";
    return std::unexpected(2);
  };
  // Checking and converting are one step: the parsed value is stored at once, and later code uses
  // logMode and cachePolicy instead of the texts.
  auto logMode = bench::ParseLogMode(q.logModeText);
  if (!logMode) return usage("--log-mode must be simple or detail");
  q.logMode = *logMode;
  auto policy = bench::ParseCachePolicy(q.cachePolicyText);
  if (!policy) return usage("--cache-policy must be keep, lru, or after-bench");
  q.cachePolicy = *policy;
  if (q.minFreeDiskGB < 0) return usage("--min-free-disk-gb must be 0 or greater");
  if (q.autoLimit < 1) return usage("--auto-limit must be 1 or greater");
  // Tests the model text and not whether the flag was typed, so --auto beside a blank --model
  // passes.
  if (q.autoMode && q.modelGiven()) return usage("--auto and --model cannot be used together");
  if (q.maxTTFTP95MS < 0 || q.maxLatencyP95MS < 0) {
    return usage("--max-ttft-p95-ms and --max-latency-p95-ms must be 0 or greater");
  }
  if (!validWorkloadProfile(q.workloadProfile)) {
    return usage("--workload-profile must be natural, no-cache, shared-prefix, or multi-turn");
  }
  return {};
}

// --auto is for beginners: any quantization that fits, and a quick run,
// unless they said otherwise.
void applyBeginnerDefaults(const core::FlagSet& fs, BenchRequest& q) {
  // Asks whether the flags were typed, not what they hold: --auto --quick-test=false keeps the
  // full run, and an explicit --quantization fp16 stays fp16 although it equals the default.
  if (!q.autoMode) return;
  if (!fs.given("quantization")) q.quantization = "auto";
  if (!fs.given("quick-test")) q.quickTest = true;
}

// The deprecated spelling counts only when the current one was not given.
void settleUpgradeRequest(const core::FlagSet& fs, BenchRequest& q) {
  // With --auto-install-vllm alone the result is true; with --auto-upgrade-engine=false beside it
  // the result is false, since the current spelling decides.
  q.upgradeEngine = q.autoUpgradeEngine;
  if (!fs.given("auto-upgrade-engine") && fs.given("auto-install-vllm")) {
    q.upgradeEngine = q.autoInstallVLLM;
  }
  // Records that a choice was made, so it is true for an explicit "false" as well.
  q.upgradeFlagGiven = fs.given("auto-upgrade-engine") || fs.given("auto-install-vllm");
}

// A comma-separated list of numbers, blanks around them allowed, each of
// which `fits`; nullopt when an item is not such a number.
template <typename T, typename Fits>
std::optional<std::vector<T>> parseNumberList(std::string_view text, Fits fits) {
  std::vector<T> values;
  for (const auto& raw : core::split(text, ",")) {
    const std::string item = core::trim(raw);
    // from_chars stops at the first character it cannot use, so the end pointer has to reach the
    // end of the item: as integers, "8x" and "1.5" are refused. An empty item and a number too
    // large for T fail as well.
    T value{};
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() || !fits(value)) {
      return std::nullopt;
    }
    // Values keep the order in which they were typed, and duplicates are not removed.
    values.push_back(value);
  }
  return values;
}

// "64" or "1,8,64,256": positive integers.
std::optional<std::vector<int>> parseConcurrencyList(std::string_view text) {
  // "-4" and "0" parse as integers and are turned down by this test.
  return parseNumberList<int>(text, [](int v) { return v >= 1; });
}

// Checked after the other values so that their messages keep coming first.
std::expected<void, int> validateConcurrency(const core::FlagSet& fs, BenchRequest& q,
                                             std::ostream& err) {
  auto usage = [&](std::string_view msg) {
    err << msg << "\n";
    return std::unexpected(2);
  };
  // Both rules go by what was typed, because the defaults, 0 and an empty list, would not pass as
  // typed values.
  const bool maxGiven = fs.given("max-concurrency"), listGiven = fs.given("concurrency");
  if (maxGiven && q.maxConcurrency < 1) return usage("--max-concurrency must be 1 or greater");
  if (listGiven) {
    auto levels = parseConcurrencyList(q.concurrencyList);
    if (!levels) {
      return usage("--concurrency must be a comma-separated list of integers of 1 or greater");
    }
    // Stays empty unless --concurrency was typed and every item was valid.
    q.concurrencies = *levels;
  }
  // A fixed list has no ceiling to raise; taking both would leave one of them
  // silently unused.
  if (maxGiven && listGiven)
    return usage("--concurrency and --max-concurrency cannot be used together");
  return {};
}

// "4" or "0.5,1,2": finite numbers above 0.
std::optional<std::vector<double>> parseRequestRates(std::string_view text) {
  // from_chars also reads "inf" and "nan" as doubles. Infinity would pass the comparison with 0,
  // so finiteness is tested too.
  return parseNumberList<double>(text, [](double v) { return std::isfinite(v) && v > 0; });
}

// Open-loop load replaces the concurrency search, so the flags that shape a
// closed loop are refused beside it rather than left silently unused.
std::expected<void, int> validateRequestRate(const core::FlagSet& fs, BenchRequest& q,
                                             std::ostream& err) {
  auto usage = [&](std::string_view msg) {
    err << msg << "\n";
    return std::unexpected(2);
  };
  const bool rateGiven = fs.given("request-rate");
  if (rateGiven) {
    auto rates = parseRequestRates(q.requestRateList);
    if (!rates) {
      return usage("--request-rate must be a comma-separated list of numbers greater than 0");
    }
    q.requestRates = *rates;
  }
  // Parsed even without --request-rate, so the request ends up with a valid arrival mode and a
  // misspelled one is reported before the missing rate.
  auto arrivals = bench::ParseArrivals(q.arrivalsText);
  if (!arrivals) return usage("--arrivals must be poisson or constant");
  q.arrivals = *arrivals;
  // Without a rate the closed-loop flags are free to use, and only a typed --arrivals is an error;
  // its default does not count.
  if (!rateGiven) {
    if (fs.given("arrivals")) return usage("--arrivals needs --request-rate");
    return {};
  }
  // --max-concurrency is not refused here: together with a rate it limits the requests in flight.
  if (fs.given("concurrency")) {
    return usage("--request-rate and --concurrency cannot be used together");
  }
  // A conversation's next turn is sent when the last answer is in: it cannot
  // fall due on a schedule.
  if (domain::parseWorkloadProfile(q.workloadProfile) == domain::WorkloadProfile::MultiTurn) {
    return usage("--request-rate cannot be used with --workload-profile multi-turn");
  }
  return {};
}

// Kept apart from validate so that a bad source is reported after the faults found there. The text
// in modelSource stays as typed, and benchInput passes that text on.
std::expected<void, int> settleModelSource(BenchRequest& q, std::ostream& err) {
  auto source = domain::parseModelSource(q.modelSource);
  if (!source) {
    err << "--model-source must be huggingface, modelscope, or local\n";
    return std::unexpected(2);
  }
  q.source = *source;
  return {};
}

}  // namespace

// A value made only of blanks counts as no model.
bool BenchRequest::modelGiven() const { return !core::trim(modelList).empty(); }

// The order of the steps is part of the behavior: each check returns at once, so it decides which
// fault is reported, and the later checks rely on values settled by the earlier ones.
std::expected<BenchRequest, int> parseBenchRequest(const std::vector<std::string>& args,
                                                   const settings::Settings& s, std::ostream& err) {
  auto files = resolveAppFiles(s, err);
  if (!files) return std::unexpected(files.error());
  core::FlagSet fs("bench");
  fs.setOutput(err);
  BenchRequest q;
  FlagBinder b(fs);
  bindModelFlags(b, q, *files);
  bindEngineFlags(b, q);
  bindRunFlags(b, q);
  bindPriceFlags(b, q, *files);
  bindUploadFlags(b, q, *files, s);
  if (!fs.parse(args)) return std::unexpected(2);
  // From here on q holds real values. The flag set is still needed afterwards to answer which
  // flags were given.
  b.apply();
  settleSecrets(fs, q, s);
  if (auto ok = validate(q, err); !ok) return std::unexpected(ok.error());
  // Comes after validate, so the log mode, cache policy and limits have already passed when the
  // quantization and the quick run are filled in.
  applyBeginnerDefaults(fs, q);
  settleUpgradeRequest(fs, q);
  if (auto ok = settleModelSource(q, err); !ok) return std::unexpected(ok.error());
  if (auto ok = validateConcurrency(fs, q, err); !ok) return std::unexpected(ok.error());
  if (auto ok = validateRequestRate(fs, q, err); !ok) return std::unexpected(ok.error());
  return q;
}

// Called with one model and one quantization, so the same request can serve several runs. The
// host, model and context come from the caller and nothing in the request is changed.
bench::Input benchInput(const BenchRequest& q, const core::Context& ctx, const hardware::Host& host,
                        const models::Model& model, const std::string& quant, bool upgrade,
                        std::ostream& log) {
  bench::Input input;
  input.Ctx = ctx;
  input.Host = host;
  input.Model = model;
  input.Quantization = quant;
  // Taken from the argument, not from q.upgradeEngine, so the caller has the last word on
  // upgrading.
  input.AutoUpgradeEngine = upgrade;
  input.PullModel = q.pullModel;
  input.LocalModelPath = q.localModel;
  // A local source names the model's own directory: nothing to download.
  if (q.source == domain::ModelSource::Local) {
    // Overrides both --pull-model and --local-model, which were copied just above; the model's ID
    // is used as the path.
    input.PullModel = false;
    input.LocalModelPath = model.ID;
  }
  input.ModelSource = q.modelSource;
  input.ModelCacheDir = q.modelCacheDir;
  input.ModelStorageDir = q.modelStorageDir;
  input.CachePolicy = q.cachePolicy;
  input.MinFreeDiskGB = q.minFreeDiskGB;
  // Reads the adjusted flag and not q.pullModel, so a local source also turns cache management
  // off. Keep it below the override.
  input.ManageModelCache = input.PullModel;
  input.RequestModel = q.requestModel;
  input.Endpoint = q.endpoint;
  input.EngineCommand = q.engineCommand;
  input.EngineName = q.engineType;
  input.QuickTest = q.quickTest;
  input.AdaptiveGPUCount = q.adaptiveGPUCount;
  input.AdaptiveConcurrency = q.adaptiveConcurrency;
  input.WorkloadProfile = q.workloadProfile;
  input.MaxTTFTP95MS = q.maxTTFTP95MS;
  input.MaxLatencyP95MS = q.maxLatencyP95MS;
  // 0 and empty lists are passed through unchanged and mean that the matching flag was not given.
  input.MaxConcurrency = q.maxConcurrency;
  input.FixedConcurrencies = q.concurrencies;
  input.RequestRates = q.requestRates;
  input.Arrivals = q.arrivals;
  input.LogMode = q.logMode;
  // Only the address is stored, so the log stream must outlive the input and the run that uses it.
  input.LogWriter = &log;
  return input;
}

}  // namespace korvanta::cli
