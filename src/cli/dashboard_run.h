// The body of a benchmark the dashboard starts: the bench command's pipeline
// for one model (host scan, model lookup, the benchmark, economics), then the
// local database and, on request, the results service. It writes its whole log
// to one stream, the process's standard error, which the server's capture
// carries to every open run stream; the log is the page's progress protocol.
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "cli/bench_request.h"
#include "cli/runner.h"
#include "core/context.h"
#include "models/model.h"
#include "report/client.h"
#include "server/server.h"
#include "store/store.h"

namespace korvanta::cli {

struct DashboardRun {
  // ScanHost, LoadRegistry, RunBenchmark and the settings (API key, key file).
  Runner runner;
  store::DB* db = nullptr;
  std::ostream* log = nullptr;
  // The host key file (korvanta-key.json in the application directory).
  std::string hostKeyFile;
  // The guest-key file: the settings' key file, else the host key file.
  std::string guestKeyFile;
  // The community models of the results service.
  std::function<core::Result<std::vector<models::Model>>(const core::Context&)>
      fetchUnofficialModels;
  // Where reports go and how they are signed.
  report::Client client;
  // At most one dashboard run at a time; null means the process's own.
  std::mutex* guard = nullptr;
};

// One run to the end: every outcome is a log line, and the guard is released
// on every path. ctx is the stream's: closing the page cancels the run.
void runDashboardBench(const DashboardRun& run, const core::Context& ctx,
                       const server::RunBenchRequest& req);

// The model a run names: the enabled registry entry with that exact id, else
// the community entry with that id, else an ad-hoc entry built from the text
// (a hub repository or a local path).
models::Model dashboardModel(const DashboardRun& run, const core::Context& ctx,
                             const models::Registry& registry, const std::string& text);

// The run's settings in the bench command's request record.
BenchRequest dashboardBenchRequest(const server::RunBenchRequest& req);

}  // namespace korvanta::cli
