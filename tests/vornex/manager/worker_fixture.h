// A worker machine for the model service preparation and the `vorn`
// subcommands (tests/cli_vorn/vorn_worker.h adds the command): a scripted
// manager under a temporary root, the worker network's model API and catalog
// and the model hubs as loopback services, a fake vLLM environment on disk,
// and a model puller that records what it was asked for. Nothing reaches the
// real service manager, the network or system paths.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "models/hub.h"
#include "scripted_manager.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "vornex/manager/manager.h"

namespace korvanta::vornex::testing {

namespace fs = std::filesystem;

// One network model as the GraphQL API lists it.
inline nlohmann::json networkModel(const std::string& name, const std::string& provider = "",
                                   const std::string& type = "LLM") {
  return {{"id", "id-" + name},   {"name", name},           {"provider", provider},
          {"type", type},         {"inputTokenPrice", 0.1}, {"outputTokenPrice", 0.2},
          {"cachedReadPrice", 0}, {"usageCount", "7"},      {"isAvailable", true},
          {"daiAvailable", 1}};
}

struct Worker {
  korvanta::testing::TempDir dir;
  ScriptedManager s;
  korvanta::testing::FakeService network;  // GraphQL model API and catalog
  korvanta::testing::FakeService hubs;     // Hugging Face and ModelScope APIs

  // What the loopback services answer; change before the call that asks.
  struct Answers {
    std::mutex mu;
    nlohmann::json models = nlohmann::json::array();
    int modelsStatus = 200;
    std::string catalog;  // "" = 404, so the built-in catalog is used
    std::string huggingFace = "[]";
    std::string modelScope = R"({"data":{"models":[]}})";
  };
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();

  bool china = false;
  std::optional<models::Registry> registry;  // absent: loading it fails
  std::vector<bench::Input> pulls;
  std::vector<std::string> fixes;  // "SOURCE ENGINE CPU" per dependency repair
  std::function<void()> fixEffect;
  std::string fixError;  // "" = the repair succeeds
  std::string hostname = "gpu-box";
  std::map<std::string, std::string> env;

  explicit Worker(std::string goos = "linux") : s(std::move(goos), dir.path()) {
    dir.write("etc/os-release", "ID=debian\n");
    auto a = answers;
    network.server().Post("/graphql", [a](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(a->mu);
      res.status = a->modelsStatus;
      res.set_content(nlohmann::json{{"data", {{"models", {{"items", a->models}}}}}}.dump(),
                      "application/json");
    });
    network.server().Get("/vornex/models.json",
                         [a](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(a->mu);
                           if (a->catalog.empty()) {
                             res.status = 404;
                             return;
                           }
                           res.set_content(a->catalog, "application/json");
                         });
    hubs.server().Get("/api/models", [a](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(a->mu);
      res.set_content(a->huggingFace, "application/json");
    });
    hubs.server().Get("/openapi/v1/models", [a](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(a->mu);
      res.set_content(a->modelScope, "application/json");
    });

    vornexManager& m = s.m;
    m.modelsURL = network.url() + "/graphql";
    m.catalogURL = network.url() + "/vornex/models.json";
    m.serverURL = "http://127.0.0.1:8080";
    m.getenv = [this](std::string_view name) {
      if (name == "PATH") return std::string("/usr/bin:/bin");
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    m.hostname = [this]() -> core::Result<std::string> { return hostname; };
    hardware::Host host;
    host.OS = s.goos;
    host.GPUCount = 1;
    m.prep.scanHost = [host] { return core::Result<hardware::Host>(host); };
    m.prep.isChinaMainland = [this] { return china; };
    m.prep.homeDir = [this]() -> core::Result<std::string> { return s.home; };
    m.prep.managedVLLMDir = [](std::string_view home, const hardware::Host& h) {
      return std::string(home) + (h.GPUCount == 0 ? "/.venv-vllm-cpu" : "/.venv-vllm");
    };
    m.prep.fixDependencies = [this](std::ostream& w, std::string_view source,
                                    std::string_view engine, bool cpuOnly,
                                    const hardware::Host&) -> core::Status {
      fixes.push_back(fmt::format("{} {} {}", source, engine, cpuOnly));
      w << "repairing\n";
      if (fixEffect) fixEffect();
      if (!fixError.empty()) return core::fail(core::Error(fixError));
      return {};
    };
    std::string hubURL = hubs.url();
    m.prep.discoverHubModel = [hubURL](const core::Context& ctx, std::string_view name) {
      models::HubOptions opts;
      opts.huggingFace = hubURL;
      opts.modelScope = hubURL;
      opts.resultsService = hubURL;
      return models::DiscoverHubModel(ctx, name, opts);
    };
    m.prep.loadDefaultRegistry = [this]() -> core::Result<models::Registry> {
      if (!registry) return core::fail(core::Error("open model registry: broken"));
      return *registry;
    };
    // No GPUs visible to the argument builder: the arguments do not depend on
    // the machine the tests run on.
    m.prep.argsEnv.scanHost = [] { return core::Result<hardware::Host>(hardware::Host{}); };
    m.modelPuller = [this](std::ostream& w, const bench::Input& in) -> core::Result<std::string> {
      pulls.push_back(in);
      w << "pulling\n";
      std::string repo = in.ModelSource == "modelscope" ? in.Model.ModelScopeID : in.Model.HFRepo;
      std::string target = dir.join("store/" + core::replaceAll(repo, "/", "--"));
      fs::create_directories(target);
      return target;
    };
  }

  void setModels(nlohmann::json list) {
    std::lock_guard lock(answers->mu);
    answers->models = std::move(list);
  }
  void setCatalog(std::string doc) {
    std::lock_guard lock(answers->mu);
    answers->catalog = std::move(doc);
  }
  void setHubs(std::string huggingFace, std::string modelScope) {
    std::lock_guard lock(answers->mu);
    answers->huggingFace = std::move(huggingFace);
    answers->modelScope = std::move(modelScope);
  }

  // A vLLM environment at rel with an executable vllm and a python beside it.
  std::string vllmEnv(const std::string& rel = "vllm-env") const {
    dir.write(rel + "/bin/python", "#!/bin/sh\n", 0755);
    return dir.write(rel + "/bin/vllm", "#!/bin/sh\n", 0755);
  }
  // The installed client, so reconfiguring finds it.
  void client() const { dir.write("home/.vorn/venv/bin/vorn", "#!/bin/sh\n", 0755); }
  void modelUnit() const { dir.write("etc/systemd/system/vorn-model.service", "old"); }
  void config(const vornex::Config& cfg) const {
    dir.write("home/.vorn/config.json", *cfg.JSON() + "\n", 0600);
  }
  // Both services stopped (the scripted tools otherwise report them active).
  void servicesStopped() const {
    s.tools->replies["/bin/systemctl is-active --quiet vorn.service"] = {"", true};
    s.tools->replies["/bin/systemctl is-active --quiet vorn-model.service"] = {"", true};
  }

  std::string read(const std::string& rel) const {
    std::ifstream f(dir.join(rel));
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& rel) const { return fs::exists(dir.join(rel)); }
  unsigned mode(const std::string& rel) const {
    return static_cast<unsigned>(fs::status(dir.join(rel)).permissions()) & 0777;
  }
  // Calls with the temporary root shown as "@".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : s.tools->calls) out.push_back(core::replaceAll(c, dir.path(), "@"));
    return out;
  }
};

}  // namespace korvanta::vornex::testing
