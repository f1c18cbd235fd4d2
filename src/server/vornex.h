// The dashboard's worker-network panel: a controller that reports whether the
// connector and the managed vLLM service are installed and running, how busy
// the local vLLM server is, which models the network wants, and that installs,
// upgrades, starts and stops them.
//
// The controller reads the files the `vorn` command writes and asks the
// platform's service manager directly for state, start and stop; install and
// upgrade are delegated to this program's own `vorn install`, run as a child,
// so that the dashboard and the command line can never disagree about what an
// installation is. Every outside tool runs through the record's `run` and
// `runWithEnv` and every file is named by a field, so tests script the tools
// and point the files into a temporary folder.
//
// The routes that serve the panel are registered only while the connector is
// enabled (Options::VornexEnabled). Actions change the machine as root, so
// they are accepted only from this host and the dashboard's own page.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "vornex/client.h"
#include "vornex/config.h"
#include "vornex/http_client.h"

namespace korvanta::server {

// Body of the action route.
struct vornexActionRequest {
  std::string Action{};
  std::string Engine{};
  std::string APIKey{};
  std::string WorkerName{};
  std::string ModelName{};
  int ModelPort = 0;
  std::string ModelRef{};
  std::string VLLMPath{};
  std::string ServerURL{};
  std::string ModelsURL{};
  std::string ModelService{};

  bool operator==(const vornexActionRequest&) const = default;
};

// One service as the platform's service manager reports it.
struct vornexServiceStatus {
  bool Active = false;
  std::string State;
  bool Enabled = false;

  bool operator==(const vornexServiceStatus&) const = default;
};

// Live figures of the local vLLM server.
struct vornexUsageStatus {
  bool Reachable = false;
  std::string Endpoint;
  std::vector<std::string> Models;
  int RequestsRunning = 0;
  int RequestsWaiting = 0;
  double KVCacheUsagePercent = 0;
  double PromptTokensTotal = 0;
  double GenerationTokensTotal = 0;
  double SuccessfulRequestsTotal = 0;
  std::string CheckedAt;  // RFC 3339, local offset
  std::string Error;
};

struct vornexStatusResponse {
  bool Supported = false;
  bool Installed = false;
  bool RequiresRoot = false;
  std::string Platform;
  std::string Backend;
  bool ManagedVLLM = false;
  std::string WorkerName;
  std::string ModelName;
  int ModelPort = 0;
  std::string ServerURL;
  vornexServiceStatus Connector;
  vornexServiceStatus VLLM;
  std::optional<vornexUsageStatus> Usage;
  std::vector<std::string> Warnings;
};

// What an action or a command left: its combined output (also on failure,
// so the dashboard can show why) and whether it succeeded.
struct vornexOutput {
  std::string output;
  core::Status status;

  bool ok() const { return status.has_value(); }
};

// What the routes need from the connector. Status never fails: problems show
// as warnings and service states.
class vornexController {
 public:
  virtual ~vornexController() = default;
  virtual vornexOutput Action(const core::Context& ctx, const vornexActionRequest& req) = 0;
  virtual core::Result<std::vector<vornex::Model>> Models(const core::Context& ctx) = 0;
  virtual vornexStatusResponse Status(const core::Context& ctx) = 0;
};

// Environment entries added to a child's inherited environment (they replace
// inherited values of the same name).
using vornexEnv = std::vector<std::pair<std::string, std::string>>;

// Runs executable with args bound to ctx; standard output and error together.
using vornexRunFunc = std::function<vornexOutput(
    const core::Context& ctx, const std::string& executable, const std::vector<std::string>& args)>;
using vornexRunWithEnvFunc = std::function<vornexOutput(
    const core::Context& ctx, const vornexEnv& env, const std::string& executable,
    const std::vector<std::string>& args)>;

// The lock that keeps actions from overlapping: a waiting action gives up when
// its context ends. Shared with the wake-up a context may still deliver after
// the wait is over.
struct vornexOperationState {
  std::mutex mu;
  std::condition_variable released;
  bool busy = false;
};

// The controller for this machine's service manager.
class systemVornexController : public vornexController {
 public:
  std::string goos;               // "linux", "darwin", "windows", ...
  std::function<int()> euid;      // effective user id; absent means not root
  std::string executable;         // this program; "" when the system cannot tell
  std::string configPath;         // the worker configuration
  std::string modelUnitPath;      // the managed model service's definition
  std::string userID;             // numeric user id; "" when unknown
  vornex::HTTPClient httpClient;  // usage probes
  vornex::Client modelClient;     // the network's model list
  vornexRunFunc run;
  vornexRunWithEnvFunc runWithEnv;
  // Older configuration locations, tried in order after configPath.
  std::vector<std::string> legacyConfigPaths;
  // Server address an install falls back to when neither the request nor the
  // configuration names one; "" leaves it to the configuration check to refuse.
  std::string serverURL;
  // The catalog merged into the model list (LoadCatalog's rules).
  std::string catalogURL;
  std::optional<vornex::HTTPClient> catalogHTTPClient;

  vornexOutput Action(const core::Context& ctx, const vornexActionRequest& req) override;
  core::Result<std::vector<vornex::Model>> Models(const core::Context& ctx) override;
  vornexStatusResponse Status(const core::Context& ctx) override;

  // vornex::readConfig of configPath and the legacy locations (validated;
  // vornex::missingConfig() tells a missing file).
  core::Result<vornex::Config> readConfig() const;
  // model: the managed model service, else the connector.
  vornexServiceStatus serviceStatus(const core::Context& ctx, bool model) const;
  // Figures of the vLLM server on 127.0.0.1:port.
  vornexUsageStatus vllmUsage(const core::Context& ctx, int port) const;
  // "start" or "stop" of the connector and, when installed, the model service.
  vornexOutput serviceAction(const core::Context& ctx, std::string_view action) const;
  // `vorn install` of this program with the request completed from the
  // configuration.
  vornexOutput installOrUpgrade(const core::Context& ctx, const vornexActionRequest& req) const;

 private:
  std::shared_ptr<vornexOperationState> operationMu = std::make_shared<vornexOperationState>();
};

// Addresses and build choices the production controller needs.
struct vornexControllerSettings {
  std::string ServerURL;   // the dashboard's default worker-network server
  std::string ModelsURL;   // the network's GraphQL model API
  std::string CatalogURL;  // the model catalog ("" = the built-in one)
};

// The controller for this machine and user: its system, ids, executable,
// the connector's files under the home directory, 3-second usage probes and
// a 15-second model list.
std::shared_ptr<systemVornexController> newSystemVornexController(
    const vornexControllerSettings& s);

// Refuses an action that does not come from this host (peer address) or whose
// Origin names another host than the request's Host header.
core::Status requireLocalMutation(std::string_view remoteAddr, std::string_view hostHeader,
                                  const std::optional<std::string>& origin);

// Strict decode of the action route's body: unknown keys are errors.
core::Result<vornexActionRequest> decodeVornexActionRequest(std::string_view body);

}  // namespace korvanta::server
