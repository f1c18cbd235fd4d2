// The bench command's flags, parsed and checked once into one record, so that
// the steps that run the queue read plain values instead of a flag set.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "bench/input/arrivals.h"
#include "bench/input/cache_policy.h"
#include "bench/input/input.h"
#include "bench/input/log.h"
#include "domain/model_source.h"
#include "settings/settings.h"

namespace korvanta::cli {

struct BenchRequest {
  // What to benchmark.
  std::string modelList;  // --model as typed: comma-separated names
  bool autoMode = false;
  int autoLimit = 10;
  std::string quantization;  // "auto" under --auto unless given
  std::string modelSource;   // "huggingface", "hf", "modelscope" or "local", as typed
  domain::ModelSource source = domain::ModelSource::HuggingFace;  // modelSource parsed
  bool showAll = false;
  bool includeUnsuitable = false;

  // The engine and how to reach it.
  std::string engineType;  // as typed
  std::string endpoint;
  std::string engineCommand;
  std::string requestModel;
  bool autoUpgradeEngine = false;
  bool autoInstallVLLM = false;   // the deprecated spelling of the same request
  bool upgradeEngine = false;     // the request the two flags settle on
  bool upgradeFlagGiven = false;  // either flag on the command line: no prompt
  bool autoFixDeps = false;       // repair a failed environment check, then check again
  bool allowCPUOnly = false;      // a CPU-only engine environment is acceptable (as for doctor)

  // Model files.
  bool pullModel = true;
  std::string localModel;
  std::string modelCacheDir;
  std::string modelStorageDir;
  std::string cachePolicyText;
  bench::CachePolicy cachePolicy = bench::CachePolicy::Keep;
  double minFreeDiskGB = 5;

  // How the benchmark runs and reports progress.
  bool quickTest = false;  // on under --auto unless given
  bool adaptiveGPUCount = true;
  bool adaptiveConcurrency = true;
  std::string workloadProfile;
  double maxTTFTP95MS = 60000;
  double maxLatencyP95MS = 60000;
  // 0: the sweep's ceiling comes from this host (or the engine profile).
  int maxConcurrency = 0;
  std::string concurrencyList;       // --concurrency as typed
  std::vector<int> concurrencies;    // its levels; empty: the sweep decides
  std::string requestRateList;       // --request-rate as typed
  std::vector<double> requestRates;  // its rates; empty: closed loop
  std::string arrivalsText;          // --arrivals as typed
  bench::Arrivals arrivals = bench::Arrivals::Poisson;
  std::string logModeText;
  bench::LogMode logMode = bench::LogMode::Simple;

  // Economics.
  double gpuCostHour = 0;
  double inputPricePer1M = 0;
  double outputPricePer1M = 0;
  std::string priceDB;
  double utilization = 0.6;
  std::string inputOutputRatio;

  // Uploads.
  bool submit = false;
  std::string server;
  bool korvantaSubmit = true;
  std::string korvantaServer;
  std::string korvantaAPIKey;
  // Where the key came from ("--korvanta-api-key" or "KORVANTA_API_KEY"),
  // named when the results service refuses it.
  std::string korvantaAPIKeySource;
  std::string korvantaKeyFile;
  std::string clientSecret;  // the flag, else the settings' (environment, else the build's)
  std::string visibility;

  // Where the final result is also written; empty: standard output only.
  std::string outputPath;

  bool detail() const { return logMode == bench::LogMode::Detail; }
  // Whether names were given with --model.
  bool modelGiven() const;
};

// The flags parsed, defaulted (application files, results service, API key,
// key file and client secret from the settings) and validated in a fixed
// order. On failure the message is already on err and the error is the exit
// code: 1 when the application files cannot be resolved, 2 for flags and values.
std::expected<BenchRequest, int> parseBenchRequest(const std::vector<std::string>& args,
                                                   const settings::Settings& s, std::ostream& err);

// The benchmark input of one model from the request: the same for the bench
// command and the dashboard's runs. A local source names the model's own
// directory, so nothing is downloaded. The benchmark log goes to log.
bench::Input benchInput(const BenchRequest& q, const core::Context& ctx, const hardware::Host& host,
                        const models::Model& model, const std::string& quant, bool upgrade,
                        std::ostream& log);

}  // namespace korvanta::cli
