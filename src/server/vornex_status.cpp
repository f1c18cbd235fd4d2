// What the worker-network panel shows: the connector's configuration, the
// service manager's view of both services, the local vLLM server's figures and
// the network's model list. Nothing here changes the machine.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/env.h"
#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/time.h"
#include "domain/served_models.h"
#include "hardware/scan.h"
#include "server/vornex.h"
#include "vornex/catalog.h"
#include "vornex/model_list.h"
#include "vornex/paths.h"
#include "vornex/service_commands.h"
#include "vornex/service_names.h"

namespace korvanta::server {

namespace {

constexpr size_t kMaxModelsBody = 1u << 20;
constexpr size_t kMaxMetricsBody = 4u << 20;

// Output kept from one child: the end, where the reason for a failure is.
constexpr size_t kMaxChildOutput = 1u << 20;

// Keeps the last kMaxChildOutput bytes of a child's output.
class TailBuffer {
 public:
  // Lets the text grow to twice the limit before cutting, so the remaining bytes are not moved for
  // each small chunk. At 2 MiB plus one byte it is cut back to the last 1 MiB.
  void append(std::string_view chunk) {
    text_.append(chunk);
    if (text_.size() > 2 * kMaxChildOutput) trim();
  }
  // Cuts once more, since append may leave up to 2 MiB: 1.5 MiB of output is first shortened here.
  // The text is moved out, so call this once, after the child has ended.
  std::string take() {
    trim();
    if (dropped_) return "[... earlier output omitted ...]\n" + text_;
    return std::move(text_);
  }

 private:
  void trim() {
    if (text_.size() <= kMaxChildOutput) return;
    // Erases from the front, by bytes, so the kept text may begin in the middle of a line.
    text_.erase(0, text_.size() - kMaxChildOutput);
    dropped_ = true;
  }
  std::string text_;
  bool dropped_ = false;
};

// Runs one child with its two output streams merged into a bounded tail. It is the runner behind
// both run and runWithEnv, so service commands and installs share the same limit.
vornexOutput runCombined(const core::Context& ctx, const vornexEnv& env,
                         const std::string& executable, const std::vector<std::string>& args) {
  core::Command cmd;
  cmd.program = executable;
  cmd.args = args;
  cmd.combineOutput = true;
  cmd.envOverrides = env;
  // The callback holds its own reference to the buffer, which therefore lives as long as the
  // callback does.
  auto tail = std::make_shared<TailBuffer>();
  cmd.onStdout = [tail](std::string_view chunk) { tail->append(chunk); };
  core::CommandOutput out = core::run(ctx, cmd);
  return {tail->take(), out.status};
}

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }

// A gauge as an integer: the fraction dropped, out-of-range values held at
// the int limits.
int truncated(double v) {
  // NaN and both infinities become 0 before the limits apply, so positive infinity does not turn
  // into the largest int.
  if (!std::isfinite(v)) return 0;
  // Converting a double outside the int range is undefined behaviour, so both ends are tested
  // before the cast. 3e9 gives 2147483647, and 2.9 gives 2.
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(v);
}

// The order of names is their priority. A metric that is present with value 0 still wins over a
// later name, and 0 is also the answer when none is found.
double firstMetric(const std::map<std::string, double>& metrics,
                   std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto it = metrics.find(std::string(name)); it != metrics.end()) return it->second;
  }
  return 0;
}

bool isSupported(std::string_view goos) {
  return goos == "linux" || goos == "darwin" || goos == "windows";
}

}  // namespace

core::Result<vornex::Config> systemVornexController::readConfig() const {
  return vornex::readConfig(configPath, legacyConfigPaths);
}

// Asks the platform's service manager about the model service or the connector and reduces its
// answer to active, state and enabled. Failures become states, not errors, so the panel can still
// draw.
vornexServiceStatus systemVornexController::serviceStatus(const core::Context& ctx,
                                                          bool model) const {
  const vornexServiceStatus notInstalled{false, "not-installed", false};
  // Without a unit file there is no managed model service, so no command is run for it. The
  // connector has no such shortcut and is queried whenever a runner is set.
  if (model && !core::isFile(modelUnitPath)) return notInstalled;
  if (!run) return notInstalled;
  if (goos == "linux") {
    std::string unit(model ? vornex::kModelUnit : vornex::kConnectorUnit);
    vornexServiceStatus st;
    vornexOutput active = run(ctx, "systemctl", {"is-active", unit});
    st.State = core::trim(active.output);
    // systemctl is-active exits non-zero for a stopped unit but still prints a word such as
    // "inactive", so that word is kept. The fallback serves a failure that printed nothing.
    if (!active.ok()) {
      if (st.State.empty()) st.State = "not-installed";
    } else {
      st.Active = st.State == "active";
    }
    vornexOutput enabled = run(ctx, "systemctl", {"is-enabled", unit});
    // Both the exit code and the word are needed, because is-enabled also succeeds for states such
    // as "static".
    st.Enabled = enabled.ok() && core::trim(enabled.output) == "enabled";
    return st;
  }
  if (goos == "darwin") {
    // The launchd target is the user's domain, a slash and the label, so without a valid domain
    // there is nothing to query.
    auto domain = vornex::launchdDomain(userID);
    if (!domain) return {false, "unknown-user", false};
    std::string target =
        *domain + "/" + std::string(model ? vornex::kModelLabel : vornex::kConnectorLabel);
    vornexOutput out = run(ctx, "launchctl", {"print", target});
    if (!out.ok()) return notInstalled;
    // A job that launchctl can print is loaded, and it is reported as enabled whether or not it is
    // running now.
    if (core::contains(out.output, "state = running")) return {true, "active", true};
    return {false, "loaded", true};
  }
  if (goos == "windows") {
    std::string task(model ? vornex::kModelTask : vornex::kConnectorTask);
    vornexOutput out = run(ctx, "schtasks", {"/Query", "/TN", task, "/V", "/FO", "LIST"});
    if (!out.ok()) return notInstalled;
    // The output is lowered first, so "Running" matches. Any other registered task counts as
    // enabled but not active.
    if (core::contains(core::toLower(out.output), "running")) return {true, "active", true};
    return {false, "registered", true};
  }
  return notInstalled;
}

// Probes in two steps: the model list decides whether the server is reachable, then the metrics
// fill in the figures. If the metrics fail, Reachable stays true with Error set and the figures
// unfilled.
vornexUsageStatus systemVornexController::vllmUsage(const core::Context& ctx, int port) const {
  vornexUsageStatus u;
  u.Endpoint = "http://127.0.0.1:" + std::to_string(port);
  u.CheckedAt = core::formatRFC3339(std::chrono::system_clock::now());

  core::http::Request req;
  req.url = u.Endpoint + "/v1/models";
  req.maxBody = kMaxModelsBody;
  req.truncate = true;
  auto models = httpClient.send(ctx, req);
  if (!models) {
    u.Error = models.error().message();
    return u;
  }
  if (models->status < 200 || models->status > 299) {
    u.Error = "/v1/models returned HTTP " + std::to_string(models->status);
    return u;
  }
  auto ids = domain::decodeServedModels(models->body);
  if (!ids) {
    u.Error = "decode /v1/models: " + ids.error().message();
    return u;
  }
  // Set only once the body has decoded as a model list, so another program answering on this port
  // with something else does not count as vLLM.
  u.Reachable = true;
  u.Models = std::move(*ids);

  // The same request is reused, so truncate still applies; the address and the size limit are what
  // change.
  req.url = u.Endpoint + "/metrics";
  req.maxBody = kMaxMetricsBody;
  auto metrics = httpClient.send(ctx, req);
  if (!metrics) {
    u.Error = "vLLM is reachable but /metrics failed: " + metrics.error().message();
    return u;
  }
  if (metrics->status < 200 || metrics->status > 299) {
    u.Error = "vLLM is reachable but /metrics returned HTTP " + std::to_string(metrics->status);
    return u;
  }
  auto m = domain::sumMetricSamples(metrics->body);
  // Each figure is looked up under the colon form of its name before the underscore form.
  u.RequestsRunning =
      truncated(firstMetric(m, {"vllm:num_requests_running", "vllm_num_requests_running"}));
  u.RequestsWaiting =
      truncated(firstMetric(m, {"vllm:num_requests_waiting", "vllm_num_requests_waiting"}));
  double kv =
      finiteOrZero(firstMetric(m, {"vllm:kv_cache_usage_perc", "vllm:gpu_cache_usage_perc",
                                   "vllm_kv_cache_usage_perc", "vllm_gpu_cache_usage_perc"}));
  // Values up to 1 are taken as a fraction and larger ones as a percentage already: 0.42 becomes
  // 42, 1 becomes 100, and 42 stays 42.
  u.KVCacheUsagePercent = kv <= 1 ? kv * 100 : kv;
  u.PromptTokensTotal =
      finiteOrZero(firstMetric(m, {"vllm:prompt_tokens_total", "vllm_prompt_tokens_total"}));
  u.GenerationTokensTotal = finiteOrZero(
      firstMetric(m, {"vllm:generation_tokens_total", "vllm_generation_tokens_total"}));
  u.SuccessfulRequestsTotal =
      finiteOrZero(firstMetric(m, {"vllm:request_success_total", "vllm_request_success_total"}));
  return u;
}

// Gathers the answer from the configuration file, the unit file and the service manager, then
// probes vLLM if that makes sense. Problems end up in Warnings or in a state word, so the caller
// always gets a response.
vornexStatusResponse systemVornexController::Status(const core::Context& ctx) {
  vornexStatusResponse st;
  st.Supported = isSupported(goos);
  st.RequiresRoot = goos == "linux" && (!euid || euid() != 0);
  st.Platform = goos;
  st.Backend = "vllm";
  if (!st.Supported) {
    st.Warnings.push_back("Vornex GUI management supports Linux, macOS, and Windows.");
    return st;
  }
  // A missing configuration just means not installed and adds no warning; any other read error is
  // shown to the user.
  if (auto cfg = readConfig()) {
    st.Installed = true;
    st.WorkerName = cfg->WorkerName;
    st.ModelName = cfg->ModelName;
    st.ModelPort = cfg->ModelPort;
    st.ServerURL = cfg->ServerURL;
  } else if (!core::is(cfg.error(), vornex::missingConfig())) {
    st.Warnings.push_back(cfg.error().message());
  }
  // The unit file alone counts as installed, even when the configuration is missing or unreadable.
  if (core::isFile(modelUnitPath)) {
    st.Installed = true;
    st.ManagedVLLM = true;
  }
  st.Connector = serviceStatus(ctx, false);
  st.VLLM = serviceStatus(ctx, true);
  // Without a readable configuration the port stays 0 and nothing is probed. On Windows the probe
  // does not depend on the connector's reported state.
  if (st.ModelPort > 0 && (st.Connector.Active || goos == "windows")) {
    st.Usage = vllmUsage(ctx, st.ModelPort);
  }
  return st;
}

// Needs both sources: the network's list is fetched first, then the catalog it is combined with,
// and a failure of either fails the call.
core::Result<std::vector<vornex::Model>> systemVornexController::Models(const core::Context& ctx) {
  if (core::trim(modelClient.ModelsURL).empty()) {
    return core::fail(core::Error(std::string(vornex::kModelsAddressUnset)));
  }
  auto network = modelClient.Models(ctx);
  if (!network) return core::fail(network.error());
  // The optional client's address is taken only when it holds a value; otherwise the loader gets a
  // null pointer.
  auto catalog =
      vornex::LoadCatalog(ctx, catalogURL, catalogHTTPClient ? &*catalogHTTPClient : nullptr);
  if (!catalog) return core::fail(catalog.error());
  return vornex::withCatalogModels(std::move(*network), *catalog);
}

// Wires the controller to the real system. The platform, user id, runners and paths are plain
// members, so other values can stand in for them without changing the logic above.
std::shared_ptr<systemVornexController> newSystemVornexController(
    const vornexControllerSettings& s) {
  auto c = std::make_shared<systemVornexController>();
  c->goos = hardware::runtimeOS();
  c->euid = [] { return static_cast<int>(::geteuid()); };
  c->executable = vornex::programPath();
  std::string home = core::homeDir();
  // An unsupported system keeps empty paths; Status and Action refuse it.
  if (auto paths = vornex::Paths(c->goos, home)) {
    c->configPath = paths->ConfigFile;
    c->modelUnitPath = paths->ModelService;
  }
  c->legacyConfigPaths = vornex::LegacyConfigPaths(c->goos, home);
  c->userID = std::to_string(::getuid());
  // The limit applies to each request, so the two usage probes together can take about twice as
  // long.
  c->httpClient.Timeout = std::chrono::seconds(3);
  c->modelClient.ModelsURL = s.ModelsURL;
  c->modelClient.HTTPClient = vornex::HTTPClient{std::chrono::seconds(15), {}};
  // Runs service commands with no environment overrides, unlike runWithEnv, which carries the API
  // key to the install command.
  c->run = [](const core::Context& ctx, const std::string& exe,
              const std::vector<std::string>& args) { return runCombined(ctx, {}, exe, args); };
  c->runWithEnv = runCombined;
  c->serverURL = s.ServerURL;
  c->catalogURL = s.CatalogURL;
  return c;
}

}  // namespace korvanta::server
