/*
 * Runs the environment check and, with --auto-fix-deps, the repairs that follow from it.
 * doctorCommand picks the repairs, the runner's own or this machine's, and passes them to
 * runDoctor, which parses the flags, scans the host, may ask about a CPU-only setup and builds one
 * request for diagnose. Without auto-fix it stops after that report; otherwise autoFixDependencies
 * runs and the same request is diagnosed again. Exit code 2 means refused flags, 1 a failed
 * dependency repair and 0 everything else, including an environment that is not ready.
 */
#include <fmt/core.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/diagnose.h"
#include "cli/repair/repair.h"
#include "cli/terminal.h"
#include "core/flags.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "domain/model_source.h"
#include "hardware/scan.h"

namespace korvanta::cli {

namespace {

constexpr const char* kReset = "\033[0m";

// Stands in when no host scan is configured or the scan fails. Only these three fields are set;
// the others keep the defaults of Host.
hardware::Host fallbackHost() {
  hardware::Host h;
  h.OS = hardware::runtimeOS();
  h.CPUModel = "unknown";
  h.CPUCores = hardware::usableCPUCount();
  return h;
}

}  // namespace

DoctorRepairs machineRepairs(const Runner& r, const core::Context& ctx) {
  std::function<bool()> terminal = r.IsTerminal;
  // The runner may leave the terminal test unset; the repairs then use the process's own.
  if (!terminal) terminal = [] { return isTerminal(); };
  // Shared ownership lets both repairs work on one environment and keeps it alive after this
  // function returns, for as long as a copy of either callback exists.
  auto env = std::make_shared<RepairEnv>(
      defaultRepairEnv(r.Settings, r.In ? r.In : &std::cin, std::move(terminal)));
  env->ctx = ctx;
  DoctorRepairs repairs;
  repairs.fixDependencies = [env](std::ostream& w, std::string_view source, std::string_view engine,
                                  bool cpuOnly, const hardware::Host& host) {
    return fixDependencies(*env, w, source, engine, cpuOnly, host);
  };
  repairs.fixEngineDependency = [env](std::ostream& w, std::string_view engine,
                                      const hardware::Host& host) {
    return fixEngineDependency(*env, w, engine, host);
  };
  return repairs;
}

DoctorRepairs repairsFor(const Runner& r, const core::Context& ctx) {
  return r.Repairs ? r.Repairs(ctx) : machineRepairs(r, ctx);
}

bool autoFixDependencies(std::ostream& out, const DoctorRepairs& repairs,
                         std::string_view modelSource, std::string_view engineType,
                         bool cpuOnlyAllowed, const hardware::Host& host) {
  out << "\n\033[1m\033[36m🔧 Starting dependency auto-fix..." << kReset << "\n";
  // An absent repair becomes a failed Status, so it is reported like a real failure; calling an
  // empty std::function would throw.
  core::Status fixed =
      repairs.fixDependencies
          ? repairs.fixDependencies(out, modelSource, engineType, cpuOnlyAllowed, host)
          : core::fail(core::Error("automatic repair is not available yet"));
  if (!fixed) {
    out << fmt::format("\n{}🚨 Auto-fix failed: {}{}\n", "\033[1m\033[31m", fixed.error().message(),
                       kReset);
    return false;
  }
  core::Status engineFixed =
      repairs.fixEngineDependency
          ? repairs.fixEngineDependency(out, engineType, host)
          : core::fail(core::Error("automatic engine setup is not available yet"));
  if (!engineFixed) {
    out << fmt::format("\n{}🚨 Engine setup warning: {}{}\n", "\033[1m\033[33m",
                       engineFixed.error().message(), kReset);
  } else {
    out << "\n\033[1m\033[32m🎉 Auto-fix complete! Re-running diagnostics..." << kReset << "\n";
  }
  return true;
}

int runDoctor(const Runner& r, const core::Context& ctx, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err, const DoctorRepairs& repairs) {
  core::FlagSet fs("doctor");
  fs.setOutput(err);
  auto* server = fs.String("korvanta-server", r.Settings.resultsServiceURL, "Korvanta server URL");
  auto* autoFix =
      fs.Bool("auto-fix-deps", false, "try to automatically install missing dependencies");
  auto* allowCPU = fs.Bool("allow-cpu-only", false,
                           "allow creating and installing a CPU-only vLLM/SGLang environment");
  auto* source = fs.String("model-source",
                           std::string(domain::modelSourceName(domain::ModelSource::ModelScope)),
                           "model source: huggingface or modelscope");
  auto* engine =
      fs.String("engine-type", "vllm", "reasoning engine type: vllm, llama.cpp, ollama, sglang");
  // The flag pointers are read only after this succeeds; until then they hold the defaults.
  if (!fs.parse(args)) return 2;

  hardware::Host host;
  // The fallback is wrapped in a Result so that a runner without a scanner takes the same path as
  // a successful scan. A failed scan is replaced without a message.
  if (auto scanned = r.ScanHost ? r.ScanHost() : core::Result<hardware::Host>(fallbackHost());
      scanned) {
    host = *scanned;
  } else {
    host = fallbackHost();
  }

  bool cpuOnly = *allowCPU;
  const bool terminal = r.IsTerminal ? r.IsTerminal() : isTerminal();
  const auto engineKind = domain::parseEngineKind(*engine);
  // An engine name that does not parse counts as non-Python here, so it never triggers the
  // question below.
  const bool pythonEngine = engineKind && domain::isPythonEngine(*engineKind);
  // Asks only when the answer can matter: a repair was requested, the engine is a Python one, no
  // GPU was found and the flag has not settled it. Without a terminal nobody could answer, so
  // cpuOnly stays false.
  if (*autoFix && pythonEngine && host.GPUCount == 0 && !*allowCPU && terminal) {
    out << "\nNo usable GPU runtime was detected. Continue with a CPU-only engine environment? "
           "[y/N]: ";
    // The prompt ends without a newline, so it is flushed before the read waits.
    out.flush();
    std::istream& in = r.In ? *r.In : std::cin;
    std::string answer;
    // At end of input the answer stays empty, which counts as no. " Yes " is trimmed and compared
    // without case, so it counts as yes.
    std::getline(in, answer);
    answer = core::trim(answer);
    cpuOnly = core::equalFold(answer, "y") || core::equalFold(answer, "yes");
  }

  // Built after the question so that the check and the repairs see the same cpuOnly value.
  const DiagnoseRequest check{.downloadsExpected = true,
                              .modelSource = *source,
                              .resultsServiceURL = *server,
                              .host = host,
                              .engineType = *engine,
                              .cpuOnlyAllowed = cpuOnly,
                              .settings = r.Settings};
  bool ready = diagnose(ctx, out, check);
  if (!*autoFix) {
    if (!ready) {
      out << fmt::format(
          "\n{}💡 Tip: Use 'korvanta doctor --auto-fix-deps --engine-type={}' to automatically "
          "install missing packages.{}\n\n",
          "\033[1m\033[33m", *engine, kReset);
    }
    return 0;
  }

  if (!autoFixDependencies(out, repairs, *source, *engine, cpuOnly, host)) return 1;
  // Shows the state after the repairs; the result does not change the exit code.
  diagnose(ctx, out, check);
  return 0;
}

int doctorCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                  std::ostream& err) {
  return runDoctor(r, ctx, args, out, err, repairsFor(r, ctx));
}

}  // namespace korvanta::cli
