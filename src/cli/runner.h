// The command runner: the table of replaceable operations every command gets.
// An absent operation makes the command that needs it report "not configured".
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/input/input.h"
#include "bench/power/power.h"
#include "cli/doctor_cmd.h"
#include "cli/submit.h"
#include "core/context.h"
#include "core/error.h"
#include "hardware/host.h"
#include "models/model.h"
#include "result/result.h"
#include "settings/settings.h"
#include "store/price.h"
#include "vornex/client.h"

namespace korvanta::cli {

struct Runner {
  hardware::HostScanFunc ScanHost;
  std::function<core::Result<models::Registry>()> LoadRegistry;
  std::function<core::Result<result::BenchmarkResult>(const bench::Input&)> RunBenchmark;
  // The plain result upload to a server's result endpoint (--server).
  std::function<core::Status(const core::Context&, const std::string& serverURL,
                             const result::BenchmarkResult&)>
      SubmitBenchmark;
  // The public report upload to the results service (--korvanta-submit).
  std::function<core::Result<report::SubmitResponse>(const core::Context&,
                                                     const KorvantaSubmission&)>
      SubmitKorvanta;
  // Cached price of a model in the database at dbPath; nullopt when none.
  std::function<core::Result<std::optional<store::Price>>(const std::string& modelID,
                                                          const std::string& dbPath)>
      LookupCachedPrice;
  std::function<core::Result<std::vector<vornex::Model>>(const core::Context&)> VornexModels;
  std::function<bench::PowerMeasurement(const core::Context&, std::chrono::milliseconds)>
      MeasurePower;
  // The headless HTTP API on a loopback address (serve); says on out where it
  // listens, with the launch token, and returns when it stops.
  std::function<core::Status(const core::Context&, const std::string& address,
                             const std::string& dbPath, std::ostream& out)>
      Serve;

  // The repairs behind --auto-fix-deps (doctor and bench); absent means this
  // machine's (machineRepairs).
  std::function<DoctorRepairs(const core::Context&)> Repairs;

  // Where prompts read answers; null means standard input.
  std::istream* In = nullptr;
  // Whether to prompt at all; absent means "standard output is a terminal".
  std::function<bool()> IsTerminal;

  // Outside addresses, tokens and switches. A default-constructed runner has the
  // build's defaults; the entry point's runner has the environment's.
  settings::Settings Settings;

  // Dispatches args[0] to its command; returns the exit code.
  int RunContext(const core::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err) const;
};

// The runner with the production operations bound to the settings; engine
// output goes to err.
Runner defaultRunner(const settings::Settings& s, std::ostream& err);
// The same with every child of the benchmark table bound to the command's
// context, so that an interrupt ends probes and installs as well.
Runner defaultRunner(const settings::Settings& s, std::ostream& err, const core::Context& ctx);

// RunContext of the default runner with the environment's settings, read once
// here: what the entry point calls.
int RunContext(const core::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

// Printed by "version", "-v" and "--version"; also sent with reports.
std::string_view versionText();

}  // namespace korvanta::cli
