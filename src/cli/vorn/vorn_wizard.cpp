// `vorn install` / `vorn configure` (the wizard), `vorn start`, and choosing a
// model the network supports.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "cli/vorn/vorn_cmd.h"
#include "cli/vorn/vorn_internal.h"
#include "core/flags.h"
#include "core/strings.h"
#include "vornex/catalog.h"
#include "vornex/detail.h"
#include "vornex/manager/model_service.h"

namespace korvanta::cli {
namespace {

namespace detail = vorn_detail;

constexpr int kDefaultModelPort = 8000;

// "managed" where the program can run vLLM itself (Linux for install) or
// already does; "existing" otherwise.
std::string defaultModelService(const vornex::vornexManager& m, bool linuxManaged) {
  // The variable's text is returned as written, in any case and even when it is no valid mode. The
  // callers lower, trim and check the flag's final value, so a bad variable is refused like a bad
  // flag.
  if (std::string env = detail::envWithFallback(m, "VORN_MODEL_SERVICE", "VORNEX_MODEL_SERVICE");
      !env.empty()) {
    return env;
  }
  return (linuxManaged && m.goos == "linux") || m.hasManagedModelService() ? "managed" : "existing";
}

// The environment's port, else the saved one, else 8000.
int defaultModelPort(const vornex::vornexManager& m, const std::optional<vornex::Config>& saved) {
  auto port = core::parseInt(detail::envWithFallback(m, "VORN_MODEL_PORT", "VORNEX_MODEL_PORT"));
  // The upper bound only protects the cast to int. Unset, unreadable, zero or negative text falls
  // through to the saved port, and a saved port of 0 falls through to the default.
  if (port && *port >= 1 && *port <= INT32_MAX) return static_cast<int>(*port);
  return saved && saved->ModelPort > 0 ? saved->ModelPort : kDefaultModelPort;
}

// value unless it is blank, else the saved configuration's field.
std::string orSaved(std::string value, const std::optional<vornex::Config>& saved,
                    std::string vornex::Config::*field) {
  // Without a saved configuration a blank value comes back unchanged, so the caller still has to
  // handle blank.
  return core::trim(value).empty() && saved ? (*saved).*field : value;
}

// The wizard's settings after its flags.
struct WizardRequest {
  std::string word;  // "install" or "configure"
  std::string serverURL;
  std::string apiKey;
  std::string workerName;
  std::string modelName;
  int modelPort = kDefaultModelPort;
  std::string modelsURL;
  std::string modelService;
  std::string modelSource;
  std::string modelRef;
  std::string vllmPath;
};

// The wizard's flags; nullopt after a parse error (usage printed).
std::optional<WizardRequest> parseWizardFlags(std::string_view word,
                                              const std::vector<std::string>& args,
                                              const vornex::vornexManager& m, std::ostream& err) {
  // Each default is computed before parsing, which gives the order flag, then environment or
  // manager setting, then saved configuration. The pointers the flag set hands out belong to it,
  // so the values are copied into the request before it goes away.
  core::FlagSet fs("vorn " + std::string(word));
  fs.setOutput(err);
  WizardRequest r;
  r.word = std::string(word);
  // Reconfiguring starts from what is saved: flags and the environment change
  // only what they name.
  std::optional<vornex::Config> saved;
  if (word == "configure") {
    // A configuration that cannot be read is not an error here: configure then starts with the
    // same blanks as install, and the later steps ask for what is missing.
    if (auto cfg = m.readConfig()) saved = std::move(*cfg);
  }
  using C = vornex::Config;
  std::string* serverURL =
      fs.String("server-url", orSaved(m.serverURL, saved, &C::ServerURL), "Vorn server URL");
  // The key's environment value is applied after parsing so that the usage
  // text never prints it.
  std::string* apiKey = fs.String("api-key", "", "Vorn API key (or VORN_API_KEY / VORNEX_API_KEY)");
  std::string* workerName =
      fs.String("worker-name",
                orSaved(detail::envWithFallback(m, "VORN_WORKER_NAME", "VORNEX_WORKER_NAME"), saved,
                        &C::WorkerName),
                "Vorn worker name (defaults to hostname)");
  std::string* modelName =
      fs.String("model-name",
                orSaved(detail::envWithFallback(m, "VORN_MODEL_NAME", "VORNEX_MODEL_NAME"), saved,
                        &C::ModelName),
                "official Vorn model name");
  int* modelPort = fs.Int("model-port", defaultModelPort(m, saved), "local model service port");
  std::string* modelsURL = fs.String("models-url", m.modelsURL, "Vorn GraphQL model API URL");
  // On Linux install defaults to managed, while configure does so only if a managed service
  // already exists. Reconfiguring a worker that uses its own endpoint therefore does not switch it
  // to vLLM.
  std::string* modelService = fs.String("model-service", defaultModelService(m, word == "install"),
                                        "model service mode: managed or existing");
  std::string* modelSource = fs.String(
      "model-source", "auto", "model source for managed mode: auto, huggingface, or modelscope");
  std::string* modelRef = fs.String("model-ref", "", "model repository/path for managed mode");
  std::string* vllmPath =
      fs.String("vllm-path", detail::envWithFallback(m, "VORN_VLLM_PATH", "VORNEX_VLLM_PATH"),
                "vLLM executable for managed mode");
  if (!fs.parse(args)) return std::nullopt;
  r.serverURL = *serverURL;
  // given() separates a flag that was passed from one that was left out. With --api-key "" the key
  // stays blank and the wizard asks for it, although the environment or the saved configuration
  // has one.
  r.apiKey = fs.given("api-key")
                 ? *apiKey
                 : orSaved(detail::envWithFallback(m, "VORN_API_KEY", "VORNEX_API_KEY"), saved,
                           &C::APIKey);
  r.workerName = *workerName;
  r.modelName = *modelName;
  r.modelPort = *modelPort;
  r.modelsURL = *modelsURL;
  r.modelService = *modelService;
  r.modelSource = *modelSource;
  r.modelRef = *modelRef;
  r.vllmPath = *vllmPath;
  return r;
}

// The wizard's steps report their own failure lines; a step that fails sets
// the exit code.
struct WizardExit {
  // The steps return this inside an optional: nullopt means go on, and any value ends the wizard.
  // Code 0 is such a value too, used when the user declines the installation.
  int code = 0;
};

// Prints the line as it is, so the caller supplies the newline. The result always holds a value
// and can be returned directly from a step.
std::optional<WizardExit> failWith(std::ostream& err, int code, const std::string& line) {
  err << line;
  return WizardExit{code};
}

// Steps 1-3: the mode, the source and the worker name.
std::optional<WizardExit> checkWizardInputs(WizardRequest& r, const vornex::vornexManager& m,
                                            std::ostream& err) {
  const std::string& w = r.word;
  r.modelService = core::toLower(core::trim(r.modelService));
  if (r.modelService != "managed" && r.modelService != "existing") {
    return failWith(
        err, 2, fmt::format("Vornex {} failed: --model-service must be managed or existing\n", w));
  }
  r.modelSource = core::toLower(core::trim(r.modelSource));
  // The short form is rewritten before the check, so only the three full names travel further.
  if (r.modelSource == "hf") r.modelSource = "huggingface";
  if (r.modelSource != "auto" && r.modelSource != "huggingface" && r.modelSource != "modelscope") {
    return failWith(
        err, 2,
        fmt::format("Vornex {} failed: --model-source must be auto, huggingface, or modelscope\n",
                    w));
  }
  if (core::trim(r.serverURL).empty()) {
    return failWith(err, 1, fmt::format("Vornex {} failed: {}\n", w, detail::kNoServerURL));
  }
  if (core::trim(r.modelsURL).empty()) {
    return failWith(err, 1, fmt::format("Vornex {} failed: {}\n", w, vornex::kModelsAddressUnset));
  }
  // The host name is looked up only when no name came from a flag, the environment or the saved
  // configuration. After this block the worker name is never blank, and askIdentity relies on that
  // to offer it as the default.
  if (core::trim(r.workerName).empty()) {
    auto host = m.hostname ? m.hostname()
                           : core::Result<std::string>(
                                 core::fail(core::Error("the host name lookup is not configured")));
    if (!host) {
      return failWith(err, 1,
                      fmt::format("Vornex {} failed: could not determine hostname: {}\n", w,
                                  host.error().message()));
    }
    r.workerName = core::trim(*host);
    if (r.workerName.empty()) {
      return failWith(err, 1, fmt::format("Vornex {} failed: system hostname is empty\n", w));
    }
  }
  return std::nullopt;
}

// Steps 6-7: the install confirmation, the API key and the worker name.
std::optional<WizardExit> askIdentity(WizardRequest& r, const vornex::vornexManager& m,
                                      std::istream& in, std::ostream& out, std::ostream& err) {
  // Runs only in an interactive wizard. The confirmation belongs to install alone, and a key that
  // is already known is not asked for again, but the worker name is always offered for change.
  const std::string& w = r.word;
  if (w == "install") {
    out << "Step 1/6: Vornex connects this machine's local model service to the Vornex network so "
           "it can accept inference work and earn rewards.\n";
    auto answer = vornex::readVornexPrompt(in, out, "Install the Vornex client? [Y/n]: ");
    if (!answer) {
      return failWith(
          err, 1,
          fmt::format("Vornex install failed: read confirmation: {}\n", answer.error().message()));
    }
    // Enter accepts. Any other answer that isYes does not recognize cancels, so a typing error
    // never installs anything.
    if (!answer->empty() && !vornex::detail::isYes(*answer)) {
      out << "Vornex installation cancelled.\n";
      return WizardExit{0};
    }
  }
  out << "Step 2/6: Enter your Vornex API key.\n";
  if (core::trim(r.apiKey).empty()) {
    // Typed without echo at a terminal: the key must not stay on the screen.
    std::shared_ptr<void> hidden = m.hideTyping ? m.hideTyping() : nullptr;
    auto key = vornex::readVornexPrompt(in, out, "API key: ");
    // Released before the result is examined, so the failure path also gives the terminal its echo
    // back and the worker name below is typed visibly.
    hidden.reset();
    if (!key) {
      return failWith(
          err, 1, fmt::format("Vornex {} failed: read API key: {}\n", w, key.error().message()));
    }
    r.apiKey = *key;
  }
  out << "Step 3/6: Choose a recognizable worker name.\n";
  auto name = vornex::readVornexPrompt(in, out, fmt::format("Worker name [{}]: ", r.workerName));
  if (!name) {
    return failWith(
        err, 1, fmt::format("Vornex {} failed: read worker name: {}\n", w, name.error().message()));
  }
  if (!name->empty()) r.workerName = *name;
  return std::nullopt;
}

// Step 10: who runs the model service, and on which port.
std::optional<WizardExit> askService(WizardRequest& r, std::istream& in, std::ostream& out,
                                     std::ostream& err) {
  // Changes the mode and port that the flags and defaults produced. Enter keeps either one, and
  // the capital letter in the first question shows which mode that is.
  const std::string& w = r.word;
  out << "Step 5/6: Choose who manages the model service.\n";
  auto mode = vornex::readVornexPrompt(
      in, out,
      r.modelService == "managed" ? "Start and manage a local vLLM model service? [Y/n]: "
                                  : "Start and manage a local vLLM model service? [y/N]: ");
  if (!mode) {
    return failWith(err, 1,
                    fmt::format("Vornex {} failed: read model service choice: {}\n", w,
                                mode.error().message()));
  }
  // Only the two valid words can be stored here, so the check made in checkWizardInputs still
  // holds afterwards. Any answer that is not a yes means "existing".
  if (!mode->empty()) r.modelService = vornex::detail::isYes(*mode) ? "managed" : "existing";
  out << "Step 6/6: Enter the local model service port.\n";
  auto port = vornex::readVornexPrompt(in, out, fmt::format("Model port [{}]: ", r.modelPort));
  if (!port) {
    return failWith(
        err, 1, fmt::format("Vornex {} failed: read model port: {}\n", w, port.error().message()));
  }
  if (!port->empty()) {
    auto value = core::parseInt(*port);
    // This range is what the cast to int needs, not the range of ports. A number such as 70000
    // passes here and goes on to cfg.Validate() in applyWizard.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
      return failWith(err, 1, fmt::format("Vornex {} failed: model port must be a number\n", w));
    }
    r.modelPort = static_cast<int>(*value);
  }
  return std::nullopt;
}

// The values of a managed model service's preparation that reach its
// definition as they are.
std::vector<std::pair<std::string_view, std::string_view>> preparationValues(
    const std::string& modelRef, const std::string& vllmPath) {
  // The views point into the two arguments, so those strings must outlive the list. Both callers
  // pass fields of a request that lives through the call.
  return {{"model reference", modelRef}, {"vLLM path", vllmPath}};
}

// Steps 11-14: the configuration, the client, the model service and the
// services themselves.
core::Status applyWizard(const core::Context& ctx, const WizardRequest& r, std::ostream& out,
                         const vornex::vornexManager& m) {
  // Filled by position: the first four values are all strings, so swapping two of them would still
  // compile. The order has to follow the fields of vornex::Config.
  vornex::Config cfg{r.serverURL, r.apiKey, r.workerName, r.modelName, r.modelPort};
  if (auto st = cfg.Validate(); !st) {
    return core::fail(core::wrap(st.error(), "invalid Vorn configuration"));
  }
  // Before the client install and the download: a refused value changes nothing.
  if (auto st =
          m.checkServiceValues("", std::nullopt, cfg, preparationValues(r.modelRef, r.vllmPath));
      !st) {
    return st;
  }
  // Stays empty for configure, which takes the branch below that does not use it.
  std::string client;
  if (r.word == "install") {
    auto installed = m.installClient(out);
    if (!installed) return core::fail(installed.error());
    client = *installed;
  }
  // Left empty in "existing" mode. This is how the two final calls learn the mode, since
  // r.modelService itself is not passed to them.
  std::optional<vornex::vornexModelService> service;
  if (r.modelService == "managed") {
    // Preparation comes before the services are configured because its result is part of what they
    // are configured with. If it fails, the function returns and neither final call is made.
    auto prepared = vornex::prepareVornexModelService(
        ctx, out, {r.modelName, r.modelRef, r.modelSource, r.modelPort, r.vllmPath}, m);
    if (!prepared) return core::fail(prepared.error());
    service = std::move(*prepared);
  }
  if (r.word == "configure") return m.configureForMode(out, service, cfg);
  return m.finishInstallWithClient(out, client, service, cfg);
}

// The start's settings after its flags.
struct StartRequest {
  std::string modelName;
  // 0 means that no port was given; runVornexStart then takes the saved one. An explicit
  // --model-port 0 reads the same way.
  int modelPort = 0;
  std::string modelsURL;
  std::string modelService;
  std::string modelSource;
  std::string modelRef;
  std::string vllmPath;
};

// Model name and port get no default from the saved configuration here. That lets chooseStartModel
// ask before it reuses the saved model, and lets runVornexStart fill in the port itself.
std::optional<StartRequest> parseStartFlags(const std::vector<std::string>& args,
                                            const vornex::vornexManager& m, std::ostream& err) {
  core::FlagSet fs("vorn start");
  fs.setOutput(err);
  std::string* modelName = fs.String("model-name", "", "official Vorn model name");
  int* modelPort =
      fs.Int("model-port", 0, "local model service port (defaults to configured port)");
  std::string* modelsURL = fs.String("models-url", m.modelsURL, "Vorn GraphQL model API URL");
  std::string* modelService = fs.String("model-service", defaultModelService(m, true),
                                        "model service mode: managed or existing");
  std::string* modelSource = fs.String(
      "model-source", "auto", "model source for managed mode: auto, huggingface, or modelscope");
  std::string* modelRef = fs.String("model-ref", "", "model repository/path for managed mode");
  std::string* vllmPath = fs.String("vllm-path", "", "vLLM executable for managed mode");
  if (!fs.parse(args)) return std::nullopt;
  // Filled by position, so this order must match the fields of StartRequest; most of them are
  // strings and a swap would go unnoticed by the compiler.
  return StartRequest{*modelName,   *modelPort, *modelsURL, *modelService,
                      *modelSource, *modelRef,  *vllmPath};
}

// Steps 6-7 of start: the configured model when the user keeps it, else a
// choice from the network's list.
core::Result<std::string> chooseStartModel(const core::Context& ctx,
                                           const VornexModelLister& lister, const StartRequest& r,
                                           const std::optional<vornex::Config>& cfg,
                                           std::istream& in, std::ostream& out,
                                           const vornex::vornexManager& m) {
  // A name from --model-name is used as given, without loading the network's list. The same holds
  // for a saved model the user keeps, so the network is only asked when there is a choice to make.
  std::string model = core::trim(r.modelName);
  if (model.empty() && cfg && !core::trim(cfg->ModelName).empty()) {
    out << fmt::format("Currently configured model: {}\n", detail::displayText(cfg->ModelName));
    auto answer = vornex::readVornexPrompt(
        in, out, fmt::format("Use configured model {}? [Y/n]: ", core::quote(cfg->ModelName)));
    // A failed read is treated like a no: the model stays blank and the list follows.
    if (answer && (answer->empty() || vornex::detail::isYes(*answer))) model = cfg->ModelName;
  }
  if (!model.empty()) return model;
  auto models = loadVornexModels(ctx, lister, r.modelsURL, m);
  if (!models) return core::fail(core::wrap(models.error(), "could not load supported models"));
  if (models->empty())
    return core::fail(core::Error("the server returned no available Vorn models"));
  return selectVornexModel(in, out, "", *models);
}

}  // namespace

// Everything that can refuse the run cheaply comes first: flags, inputs, environment and root.
// Then come the questions and the model list, and only applyWizard changes the machine. The result
// is 2 for unusable flags or mode words, 1 for other failures, and 0 for success or a declined
// installation.
int runVornexWizard(const core::Context& ctx, const VornexModelLister& lister,
                    std::string_view word, const std::vector<std::string>& args, std::istream& in,
                    std::ostream& out, const vornex::vornexManager& m, std::ostream& err) {
  auto parsed = parseWizardFlags(word, args, m, err);
  if (!parsed) return 2;
  WizardRequest& r = *parsed;
  if (auto exit = checkWizardInputs(r, m, err)) return exit->code;
  auto tool = m.checkEnvironment();
  // requireRoot is called only after the environment check has passed. Folding both into one
  // status lets them share the failure line below.
  core::Status root = tool ? m.requireRoot() : core::Status(core::fail(tool.error()));
  if (!root) {
    err << fmt::format("Vornex {} failed: {}\n", word, root.error().message());
    return 1;
  }
  // Decided once, before the prompts fill the blanks, because steps 4 to 6 depend on it as well.
  // With a key and a model name already known, for example from the saved configuration, the
  // wizard asks none of its questions.
  const bool interactive = core::trim(r.apiKey).empty() || core::trim(r.workerName).empty() ||
                           core::trim(r.modelName).empty();
  if (interactive) {
    if (auto exit = askIdentity(r, m, in, out, err)) return exit->code;
  }
  // Loaded after the confirmation, so a declined installation never requests the list. The list is
  // needed even when a model name was given, because selectVornexModel checks the name against it.
  auto models = loadVornexModels(ctx, lister, r.modelsURL, m);
  if (!models) {
    err << fmt::format("Vornex {} failed: could not load supported models: {}\n", word,
                       models.error().message());
    return 1;
  }
  if (models->empty()) {
    err << fmt::format("Vornex {} failed: the server returned no available Vornex models\n", word);
    return 1;
  }
  if (interactive) out << "Step 4/6: Select a model supported by Vornex.\n";
  auto chosen = selectVornexModel(in, out, r.modelName, *models);
  if (!chosen) {
    err << fmt::format("Vornex {} failed: {}\n", word, chosen.error().message());
    return 1;
  }
  // Takes over the network's spelling: a name typed as "qwen3-8b" is stored as "Qwen3-8B" if the
  // list has it that way.
  r.modelName = *chosen;
  if (interactive) {
    if (auto exit = askService(r, in, out, err)) return exit->code;
  }
  if (auto st = applyWizard(ctx, r, out, m); !st) {
    err << fmt::format("Vorn {} failed: {}\n", word, st.error().message());
    return 1;
  }
  out << fmt::format("Vorn {} completed successfully.\n", word);
  return 0;
}

// The order keeps disruptive work late. Flags, root, the saved configuration, the model choice and
// the value checks all come before GPU processes may be stopped, and the service is prepared
// before the worker is configured to connect.
core::Status runVornexStart(const core::Context& ctx, const VornexModelLister& lister,
                            const std::vector<std::string>& args, std::istream& in,
                            std::ostream& out, const vornex::vornexManager& m, std::ostream& err) {
  auto parsed = parseStartFlags(args, m, err);
  if (!parsed) return core::fail(detail::ErrFlagUsage());
  const StartRequest& r = *parsed;
  const std::string mode = core::toLower(core::trim(r.modelService));
  if (mode != "managed" && mode != "existing") {
    return core::fail(core::Error("--model-service must be managed or existing"));
  }
  if (auto tool = m.checkEnvironment(); !tool) return core::fail(tool.error());
  if (auto st = m.requireRoot(); !st) return st;
  // Both services must be up for the early return; with only one running, the start goes on. When
  // both run, the flags are not applied, so a --model-name given then changes nothing.
  if (m.isServiceRunning() && m.isModelServiceRunning()) {
    out << "vorn services are already running\n";
    return {};
  }
  // The network's address and the key come from the saved configuration
  // alone: without one there is nothing to start.
  auto read = m.readConfig();
  if (!read) return core::fail(read.error());
  std::optional<vornex::Config> configured = std::move(*read);
  // The flag wins over the saved port. If neither gives one, 0 goes into the configuration and on
  // to Validate() below.
  int port = r.modelPort;
  if (port == 0 && configured->ModelPort > 0) port = configured->ModelPort;

  auto model = chooseStartModel(ctx, lister, r, configured, in, out, m);
  if (!model) return core::fail(model.error());

  // Starts from a copy of the saved configuration, so server address, key and worker name are kept
  // and only the model and the port can change.
  vornex::Config cfg = configured.value_or(vornex::Config{});
  cfg.ModelName = *model;
  cfg.ModelPort = port;
  if (auto st = cfg.Validate(); !st) {
    return core::fail(core::wrap(st.error(), "invalid Vorn configuration"));
  }
  // Before any GPU process is stopped or any model downloaded.
  if (auto st =
          m.checkServiceValues("", std::nullopt, cfg, preparationValues(r.modelRef, r.vllmPath));
      !st) {
    return st;
  }
  std::optional<vornex::vornexModelService> service;
  if (mode == "managed") {
    out << "[5/6] Checking whether another process is using the GPU.\n";
    // Done only for a managed service, since an existing endpoint may be the very process that is
    // using the GPU. A failure ends the start before anything is prepared.
    if (auto st = m.clearOccupiedGPUs(in, out); !st) return st;
    std::string source = r.modelSource;
    // An explicit --model-ref already names the model's place, so the source is not asked for and
    // the flag's value is passed on as it is.
    if (core::trim(r.modelRef).empty()) {
      auto chosen = vornex::selectVornexModelSource(in, out, r.modelSource, m);
      if (!chosen) return core::fail(chosen.error());
      source = *chosen;
    }
    auto prepared = vornex::prepareVornexModelService(
        ctx, out, {*model, r.modelRef, source, port, r.vllmPath}, m);
    if (!prepared) return core::fail(prepared.error());
    service = std::move(*prepared);
  }
  out << fmt::format("[6/6] Starting {} on port {}, then connecting worker {} to Vorn...\n",
                     detail::displayText(*model), port, detail::displayText(cfg.WorkerName));
  // Ends in the same call as `vorn configure`, so the model and port chosen here go through the
  // same path as a reconfiguration.
  return m.configureForMode(out, service, cfg);
}

std::optional<std::string> vornexModelName(std::string_view text,
                                           const std::vector<vornex::Model>& models) {
  const std::string want = core::trim(text);
  // The first match wins if two names differ only in case or outer spaces. The list's own spelling
  // is returned, not the text that was passed in.
  for (const vornex::Model& model : models) {
    if (core::equalFold(core::trim(model.Name), want)) return model.Name;
  }
  return std::nullopt;
}

// Expects a list that is not empty, since the prompt offers 1 up to its size; the callers here
// check that first.
core::Result<std::string> selectVornexModel(std::istream& in, std::ostream& w,
                                            std::string_view requested,
                                            const std::vector<vornex::Model>& models) {
  // A requested name that is not on the list is an error, not a reason to show the menu, so a run
  // without prompts fails instead of waiting for input.
  if (!core::trim(requested).empty()) {
    if (auto name = vornexModelName(requested, models)) return *name;
    return core::fail(core::errorf("model {} is not currently supported by Vorn",
                                   core::quote(core::trim(requested))));
  }
  // The catalog only helps to label the entries with an organisation. If it cannot be loaded, an
  // empty one takes its place and the selection still works.
  auto catalog = vornex::LoadCatalog(core::Context::background(), "");
  vornex::Catalog builtin = catalog ? *catalog : vornex::Catalog{};
  w << "Vorn-supported models:\n";
  for (size_t i = 0; i < models.size(); ++i) {
    const vornex::Model& model = models[i];
    w << fmt::format("  [{}] {} ({}, {}){}\n", i + 1, detail::displayText(model.Name),
                     detail::displayText(resolveModelOrg(builtin, model)),
                     detail::displayText(core::trim(model.Type).empty() ? "LLM" : model.Type), "");
  }
  auto answer =
      vornex::readVornexPrompt(in, w, fmt::format("Select model [1-{}]: ", models.size()));
  if (!answer) return core::fail(core::wrap(answer.error(), "read model selection"));
  // The menu counts from 1 and the vector from 0: with five models, "3" gives index 2. "9" is out
  // of range, is then tried as a name, and ends in the error unless a model is called that.
  if (auto n = core::parseInt(*answer);
      n && *n >= 1 && *n <= static_cast<long long>(models.size())) {
    return models[static_cast<size_t>(*n - 1)].Name;
  }
  if (auto name = vornexModelName(*answer, models)) return *name;
  return core::fail(core::errorf("model selection must be between 1 and {}", models.size()));
}

// Tries the sources from most to least specific and never returns an empty text, so the menu
// always has something to print.
std::string resolveModelOrg(const vornex::Catalog& catalog, const vornex::Model& model) {
  // A provider of "unknown" in any case carries no information and must not hide what the catalog
  // or the name can tell.
  if (std::string provider = core::trim(model.Provider);
      !provider.empty() && !core::equalFold(provider, "unknown")) {
    return provider;
  }
  if (auto entry = catalog.Find(model.Name)) {
    for (const std::string& repo : {entry->HFRepo, entry->ModelScopeID}) {
      // "Qwen/Qwen3-8B" gives "Qwen". Without a slash find() returns npos and the whole text is
      // taken; an empty repository gives an empty owner and the next one is tried.
      if (std::string owner = core::trim(repo.substr(0, repo.find('/'))); !owner.empty()) {
        return owner;
      }
    }
  }
  static const std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"qwen", "Qwen"},   {"minimax", "MiniMax"}, {"deepseek", "DeepSeek"},
      {"llama", "Meta"},  {"mistral", "Mistral"}, {"gemma", "Google"},
      {"glm", "ZhipuAI"}, {"chatglm", "ZhipuAI"}, {"yi", "01-ai"}};
  const std::string lower = core::toLower(core::trim(model.Name));
  // The first matching prefix wins. No entry is the beginning of another now, so their order does
  // not matter; a longer prefix that starts like an existing one would have to stand before it.
  for (const auto& [prefix, org] : kPrefixes) {
    if (lower.starts_with(prefix)) return std::string(org);
  }
  return "unknown";
}

}  // namespace korvanta::cli
