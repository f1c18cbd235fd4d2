// A worker-network controller for this test: the service manager and the
// program's own `vorn install` are scripted, the connector's files live in a
// temporary folder, and the local vLLM server and the network's model API are
// loopback fakes.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/strings.h"
#include "server/vornex.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::server::testing {

// One scripted command: its combined output and whether it exits 0.
struct ScriptedCommand {
  std::string output;
  bool ok = true;
};

// The tools the controller runs, answered from a table keyed by
// "program arg1 arg2 ..."; a command not in the table fails without output,
// like a service manager asked about a unit it does not know.
class ScriptedTools {
 public:
  void on(const std::string& command, ScriptedCommand answer) {
    std::lock_guard lock(mu_);
    answers_[command] = std::move(answer);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  vornexEnv lastEnv() const {
    std::lock_guard lock(mu_);
    return lastEnv_;
  }

  vornexOutput answer(const vornexEnv& env, const std::string& exe,
                      const std::vector<std::string>& args) {
    std::string key = exe;
    for (const auto& a : args) key += " " + a;
    std::lock_guard lock(mu_);
    calls_.push_back(key);
    if (!env.empty()) lastEnv_ = env;
    auto it = answers_.find(key);
    if (it == answers_.end()) return {"", core::fail(core::Error("exit status 1"))};
    if (!it->second.ok) return {it->second.output, core::fail(core::Error("exit status 3"))};
    return {it->second.output, {}};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, ScriptedCommand> answers_;
  std::vector<std::string> calls_;
  vornexEnv lastEnv_;
};

struct VornexWorld {
  korvanta::testing::TempDir home;
  ScriptedTools tools;
  std::shared_ptr<systemVornexController> controller = std::make_shared<systemVornexController>();

  // A root user on Linux with no configuration and no model service yet.
  VornexWorld() {
    auto& c = *controller;
    c.goos = "linux";
    c.euid = [] { return 0; };
    c.executable = "/opt/korvanta/korvanta";
    c.configPath = home.join(".vorn/config.json");
    c.modelUnitPath = home.join("systemd/vorn-model.service");
    c.userID = "501";
    c.httpClient.Timeout = std::chrono::seconds(3);
    c.modelClient.HTTPClient = vornex::HTTPClient{std::chrono::seconds(15), {}};
    c.run = [this](const core::Context&, const std::string& exe,
                   const std::vector<std::string>& args) { return tools.answer({}, exe, args); };
    c.runWithEnv = [this](const core::Context&, const vornexEnv& env, const std::string& exe,
                          const std::vector<std::string>& args) {
      return tools.answer(env, exe, args);
    };
  }

  void writeConfig(int port, const std::string& serverURL = "https://vorn.example") {
    home.write(".vorn/config.json", R"({"server_url":")" + serverURL +
                                        R"(","api_key":"vk-secret","worker_name":"rig-1",)"
                                        R"("model_name":"qwen3.5-9b","model_port":)" +
                                        std::to_string(port) + "}");
  }
  void installModelService() { home.write("systemd/vorn-model.service", "[Unit]\n"); }
};

// A vLLM server's /v1/models and /metrics.
inline void serveVLLM(korvanta::testing::FakeService& svc, std::string models,
                      std::string metrics) {
  svc.server().Get("/v1/models", [models](const httplib::Request&, httplib::Response& res) {
    res.set_content(models, "application/json");
  });
  svc.server().Get("/metrics", [metrics](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics, "text/plain");
  });
}

}  // namespace korvanta::server::testing
