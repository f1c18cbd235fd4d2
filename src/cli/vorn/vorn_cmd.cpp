// The `vorn` dispatcher, its help, and the subcommands that wrap one manager
// operation: models, stop, restart, status, logs, info, check, upgrade and
// uninstall.
#include "cli/vorn/vorn_cmd.h"

#include <fmt/format.h>

#include "cli/vorn/vorn_internal.h"
#include "core/flags.h"
#include "core/strings.h"
#include "vornex/catalog.h"
#include "vornex/model_list.h"

namespace korvanta::cli {
namespace {

namespace detail = vorn_detail;

// Goes to out when the user asks for it, and to err when the command word is missing or unknown.
// The words wait-model and run-connector are dispatched below but not listed here.
constexpr std::string_view kHelp = R"(Vorn worker and model-service management

Usage:
  korvanta vorn <command> [flags]

Commands:
  models [flags]      List models currently supported by Vorn.
  install [flags]     Install, configure, and start the connector and optional managed vLLM service.
  configure [flags]   Update an existing worker configuration and service mode.
  start [flags]       Select a supported model, start its service, then connect the worker.
  stop                Stop the connector, then the managed model service when present.
  restart             Restart the managed model service and connector in dependency order.
  status              Show Vorn executable, configuration path, version, and service status.
  logs [flags]        View Linux systemd logs for the connector and managed model service.
  info [flags]        Display detailed information directly from the Vorn client.
  check [flags]       Perform a diagnostic system check directly via the Vorn client.
  upgrade [flags]     Upgrade the vorn-client package to the latest version and optionally restart running services.
  uninstall           Stop services and remove Korvanta-managed Vorn files.

Models flags:
  --models-url URL        Vornex GraphQL model API URL (VORN_MODELS_API)

Install and configure flags:
  --server-url URL        Vorn server URL (VORN_SERVER_URL)
  --api-key KEY           Vorn API key (or VORN_API_KEY / VORNEX_API_KEY)
  --worker-name NAME      Vorn worker name (defaults to hostname)
  --model-name NAME       official Vorn model name
  --model-port PORT       local model service port (default 8000)
  --models-url URL        Vorn GraphQL model API URL (VORN_MODELS_API)
  --model-service MODE    model service mode: managed or existing
  --model-source SOURCE   model source for managed mode: auto, huggingface, or modelscope (default auto)
  --model-ref REF         model repository/path for managed mode
  --vllm-path PATH        vLLM executable for managed mode

Start flags:
  --model-name NAME       official Vorn model name
  --model-port PORT       local model service port (defaults to configured port)
  --models-url URL        Vorn GraphQL model API URL (VORN_MODELS_API)
  --model-service MODE    model service mode: managed or existing
  --model-source SOURCE   model source for managed mode: auto, huggingface, or modelscope (default auto)
  --model-ref REF         model repository/path for managed mode
  --vllm-path PATH        vLLM executable for managed mode

Logs flags:
  --service NAME          logs to show: all, connector, or model (default all)
  --lines N               number of recent journal lines (default 200)
  --follow                continue streaming new log entries

Upgrade flags:
  --yes, -y               automatically confirm prompts
  --no-restart            do not restart the running service after upgrade

Examples:
  korvanta vorn models
  sudo korvanta vorn install
  sudo korvanta vorn install --api-key KEY --worker-name gpu-01 --model-name qwen3.5-9b
  sudo korvanta vorn configure --model-service existing --model-port 8000
  sudo korvanta vorn start --model-name qwen3.5-9b --model-source huggingface
  sudo korvanta vorn stop
  korvanta vorn status
  korvanta vorn logs --service model --lines 100 --follow
  sudo korvanta vorn upgrade --yes

Linux service mutations require sudo; status and logs may work without sudo when journal permissions allow it.
)";

// Ends a subcommand that returned st: the completion line, or the failure line
// (exit 1), or exit 2 when its flags did not parse.
int finish(std::string_view word, const core::Status& st, std::ostream& out, std::ostream& err) {
  // The usage sentinel is tested before the failure line is written, so bad flags give 2 with no
  // "failed" text from here; every other error is printed and gives 1.
  if (!st) {
    if (core::is(st.error(), detail::ErrFlagUsage())) return 2;
    err << fmt::format("Vorn {} failed: {}\n", word, st.error().message());
    return 1;
  }
  // The operation ran while the arguments of this call were evaluated, so whatever it wrote to out
  // comes before this line.
  out << fmt::format("Vorn {} completed successfully.\n", word);
  return 0;
}

// Does not end through finish, so on success out holds only the model names, one to a line, with
// no completion line after them.
int runModels(const core::Context& ctx, const VornexModelLister& lister,
              const std::vector<std::string>& args, std::ostream& out,
              const vornex::vornexManager& m, std::ostream& err) {
  core::FlagSet fs("vornex models");
  fs.setOutput(err);
  // The manager's address is only the default. A blank value given on the command line is not
  // replaced by it; loadVornexModels refuses it, which ends in exit 1 rather than 2.
  std::string* modelsURL = fs.String("models-url", m.modelsURL, "Vornex GraphQL model API URL");
  if (!fs.parse(args)) return 2;
  auto list = loadVornexModels(ctx, lister, *modelsURL, m);
  if (!list) {
    err << fmt::format("Vornex models failed: {}\n", list.error().message());
    return 1;
  }
  for (const vornex::Model& model : *list) out << detail::displayText(model.Name) << "\n";
  return 0;
}

// Both values are checked before the manager is called, so a bad one ends with 2 and no log
// output, while a failure of the log call itself gives 1 through finish.
int runLogs(const std::vector<std::string>& args, std::ostream& out, const vornex::vornexManager& m,
            std::ostream& err) {
  core::FlagSet fs("vorn logs");
  fs.setOutput(err);
  std::string* service = fs.String("service", "all", "logs to show: all, connector, or model");
  int* lines = fs.Int("lines", 200, "number of recent journal lines");
  bool* follow = fs.Bool("follow", false, "continue streaming new log entries");
  if (!fs.parse(args)) return 2;
  // The cleaned form is both compared and passed on: " Connector " reaches the manager as
  // "connector", while "worker" is refused.
  std::string which = core::toLower(core::trim(*service));
  if (which != "all" && which != "connector" && which != "model") {
    err << "Vorn logs failed: --service must be all, connector, or model\n";
    return 2;
  }
  // Zero is refused along with negative numbers, so the smallest count passed on is 1.
  if (*lines <= 0) {
    err << "Vorn logs failed: --lines must be greater than zero\n";
    return 2;
  }
  return finish("logs", m.logs(out, which, *lines, *follow), out, err);
}

// Hands in to the manager along with the confirmation choice, so its prompts are answered from the
// same stream the command was given.
int runUpgrade(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               const vornex::vornexManager& m, std::ostream& err) {
  core::FlagSet fs("vorn upgrade");
  fs.setOutput(err);
  bool* yes = fs.Bool("yes", false, "automatically confirm prompts");
  // The short form is a flag of its own with its own variable; the two are joined with "or" below,
  // so either one is enough to confirm.
  bool* y = fs.Bool("y", false, "automatically confirm prompts (short)");
  bool* noRestart =
      fs.Bool("no-restart", false, "do not restart the running service after upgrade");
  if (!fs.parse(args)) return 2;
  return finish("upgrade", m.upgrade(out, in, *yes || *y, *noRestart), out, err);
}

// Subcommands without flags still answer -h with their usage and refuse flags
// they do not know.
bool parseNoFlags(std::string_view word, const std::vector<std::string>& args, std::ostream& err) {
  // No flag is registered, so any flag is an unknown one to the parser. Callers return 2
  // themselves on false and must do so before they touch a service.
  core::FlagSet fs("vorn " + std::string(word));
  fs.setOutput(err);
  return fs.parse(args).has_value();
}

// Waits until the model service on the given port is ready, the time runs out, ctx ends or a check
// stops it. Flag errors give 2; a wait that fails gives 1 through finish.
int runWaitModel(const core::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                 const vornex::vornexManager& m, std::ostream& err) {
  core::FlagSet fs("vorn wait-model");
  fs.setOutput(err);
  int* port = fs.Int("model-port", 8000, "local model service port");
  std::string* name = fs.String("model-name", "", "expected served model name");
  // Read as text and turned into a duration after parsing. The default takes the same path:
  // "15m0s" becomes a limit of 900 seconds.
  std::string* timeoutText = fs.String("timeout", "15m0s", "model readiness timeout");
  bool* monitor =
      fs.Bool("monitor-model-service", false, "stop waiting if the managed model service fails");
  // Has to come before parse, since parsing is when the usage text may be printed.
  detail::useDurationUsage(fs, err, {"timeout"});
  if (!fs.parse(args)) return 2;
  auto timeout = detail::parseDurationFlag(fs, "timeout", *timeoutText, err);
  if (!timeout) return 2;
  std::vector<VornexWaitCheck> checks;
  if (*monitor) {
    // An empty check is left out, so the list holds only ones that can be called. Without the
    // monitor flag the list stays empty.
    if (auto check = detail::modelServiceFailureCheck(m)) checks.push_back(std::move(check));
  }
  // Derived from ctx, so the wait ends at whichever comes first: the timeout or the end of the
  // command's own context.
  core::Context waitCtx = core::Context::withTimeout(ctx, *timeout);
  return finish("wait-model",
                waitForVornexModel(waitCtx, detail::probeHTTPClient(), *port, *name, checks), out,
                err);
}

}  // namespace

// The client is built inside the lambda, so each call has its own and nothing is captured; the
// address is the one passed with the call.
VornexModelLister defaultVornexModelLister() {
  return [](const core::Context& ctx, const std::string& modelsURL) {
    vornex::Client client;
    client.ModelsURL = modelsURL;
    return client.Models(ctx);
  };
}

void printVornexHelp(std::ostream& w) { w << kHelp; }

// All or nothing: the network's list is fetched first and the catalog only once that worked, and a
// failure of either is returned without a partial list.
core::Result<std::vector<vornex::Model>> loadVornexModels(const core::Context& ctx,
                                                          const VornexModelLister& lister,
                                                          const std::string& modelsURL,
                                                          const vornex::vornexManager& m) {
  // An address of blanks counts as unset. This comes before the lister test, so a missing address
  // is reported even when no lister is configured either.
  if (core::trim(modelsURL).empty()) {
    return core::fail(core::Error(std::string(vornex::kModelsAddressUnset)));
  }
  // An empty lister becomes an ordinary error here instead of being called.
  if (!lister) return core::fail(core::Error("the worker-network model list is not configured"));
  auto network = lister(ctx, core::trim(modelsURL));
  if (!network) return core::fail(network.error());
  // The pointer refers to the client held inside m and is good only as long as m is; it is null
  // when the manager carries no client of its own.
  auto catalog =
      vornex::LoadCatalog(ctx, m.catalogURL, m.catalogHTTPClient ? &*m.catalogHTTPClient : nullptr);
  if (!catalog) return core::fail(catalog.error());
  // The network list is moved from here and must not be used after this line.
  return vornex::withCatalogModels(std::move(*network), *catalog);
}

int runVornexWith(const core::Context& ctx, const VornexModelLister& lister,
                  const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  const vornex::vornexManager& m, std::ostream& err) {
  // Must stay ahead of args[0] and begin() + 1 below, which need at least one argument.
  if (args.empty()) {
    printVornexHelp(err);
    return 2;
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    printVornexHelp(out);
    return 0;
  }
  if (word == "models") return runModels(ctx, lister, rest, out, m, err);
  if (word == "install" || word == "configure") {
    // The wizard's result is already an exit code, so it is returned as it is, without finish.
    return runVornexWizard(ctx, lister, word, rest, in, out, m, err);
  }
  if (word == "start") {
    // The start function returns a status, so its flag errors reach exit code 2 only by way of the
    // sentinel that finish looks for.
    return finish(word, runVornexStart(ctx, lister, rest, in, out, m, err), out, err);
  }
  if (word == "stop" || word == "restart") {
    if (!parseNoFlags(word, rest, err)) return 2;
    // The word itself is the action given to the manager, so renaming a command here also changes
    // what the manager is asked to do.
    return finish(word, m.service(out, word), out, err);
  }
  if (word == "status") {
    if (!parseNoFlags(word, rest, err)) return 2;
    return finish(word, m.status(out), out, err);
  }
  if (word == "logs") return runLogs(rest, out, m, err);
  if (word == "info" || word == "check") {
    // The remaining arguments are handed over unparsed, so flags, -h included, are not checked
    // here as they are for stop or status.
    return finish(word, m.runVornPassthrough(out, word, rest), out, err);
  }
  if (word == "upgrade") return runUpgrade(rest, in, out, m, err);
  if (word == "uninstall") {
    if (!parseNoFlags(word, rest, err)) return 2;
    return finish(word, m.uninstall(out), out, err);
  }
  if (word == "wait-model") return runWaitModel(ctx, rest, out, m, err);
  if (word == "run-connector")
    return finish(word, runVornexConnector(ctx, rest, out, err), out, err);
  err << fmt::format("unknown vorn action {}\n", core::quote(word));
  printVornexHelp(err);
  return 2;
}

}  // namespace korvanta::cli

namespace korvanta::cli::vorn_detail {

// Built on the first call and kept until the program ends, so it does not depend on the order in
// which files set up their globals. Code that fails on flags returns this error, and finish
// recognises it.
const core::Error& ErrFlagUsage() {
  static const core::Error e = core::Error::sentinel("flag usage");
  return e;
}

}  // namespace korvanta::cli::vorn_detail
