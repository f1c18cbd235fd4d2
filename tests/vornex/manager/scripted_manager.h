// A connector manager whose outside tools are scripted and whose files all lie
// under a temporary root: the tests see every command in order and never reach
// the real service manager or system paths.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/strings.h"
#include "support/temp_dir.h"
#include "vornex/manager/manager.h"

namespace korvanta::vornex::testing {

struct ScriptedTools {
  struct Reply {
    std::string output;
    bool fail = false;
    int exitCode = 1;  // of a failing call
  };
  // Each call as "EXECUTABLE ARG ARG ...".
  std::vector<std::string> calls;
  // lookPath answers; a missing name is not found.
  std::map<std::string, std::string> paths;
  // Replies by exact call text; other calls succeed silently.
  std::map<std::string, Reply> replies;
  // Side effects of a call (an installer creating the client, say).
  std::function<void(const std::string& call)> effect;
};

// Paths of a manager for goos under root (home is root + "/home").
struct ScriptedManager {
  std::string goos;
  std::string root;
  std::string home;
  std::shared_ptr<ScriptedTools> tools = std::make_shared<ScriptedTools>();
  vornexManager m;

  ScriptedManager(std::string goosName, std::string rootDir)
      : goos(std::move(goosName)), root(std::move(rootDir)), home(root + "/home") {
    m.goos = goos;
    m.osReleasePath = root + "/etc/os-release";
    std::string base = home + "/.vorn";
    m.configPath = base + "/config.json";
    m.logPath = base + "/vorn.log";
    m.venvDir = base + "/venv";
    if (goos == "darwin") {
      m.connectorServicePath = home + "/Library/LaunchAgents/korvanta.vorn.plist";
      m.modelServicePath = home + "/Library/LaunchAgents/korvanta.vorn-model.plist";
    } else if (goos == "windows") {
      m.connectorServicePath = base + "/vorn-connector.cmd";
      m.modelServicePath = base + "/vorn-vllm.cmd";
    } else {
      m.connectorServicePath = root + "/etc/systemd/system/vorn.service";
      m.modelServicePath = root + "/etc/systemd/system/vorn-model.service";
    }
    m.selfExecutable = "/opt/korvanta/bin/korvanta";
    m.uid = "501";
    m.isRoot = [] { return true; };
    m.catalogURL = "http://127.0.0.1:9/vornex/models.json";
    m.legacyConfigPaths = {home + "/.vornex/config.json", home + "/.vornex/vornex.json",
                           root + "/etc/vornex/vornex.json"};
    m.getenv = [](std::string_view name) {
      return name == "PATH" ? std::string("/usr/bin:/bin") : std::string();
    };
    auto t = tools;
    t->paths = {{"systemctl", "/bin/systemctl"}, {"journalctl", "/bin/journalctl"},
                {"launchctl", "/bin/launchctl"}, {"schtasks", "/win/schtasks.exe"},
                {"python3", "/usr/bin/python3"}, {"python", "/win/python.exe"}};
    if (goos == "windows") t->paths.erase("python3");
    m.lookPath = [t](const std::string& name) -> core::Result<std::string> {
      if (auto it = t->paths.find(name); it != t->paths.end()) return it->second;
      return core::fail(
          core::errorf("exec: {}: executable file not found in $PATH", core::quote(name)));
    };
    m.run = [t](std::ostream& w, const std::string& exe,
                const std::vector<std::string>& args) -> core::Status {
      std::string call = exe;
      for (const auto& a : args) call += " " + a;
      t->calls.push_back(call);
      if (t->effect) t->effect(call);
      auto it = t->replies.find(call);
      if (it == t->replies.end()) return {};
      w << it->second.output;
      if (it->second.fail) {
        core::Error exit = core::errorf("exit status {}", it->second.exitCode)
                               .withPayload(core::ExitInfo{it->second.exitCode, 0});
        return core::fail(core::wrap(exit, "{} {} failed", exe, core::join(args, " ")));
      }
      return {};
    };
  }

  // The client executable inside the environment, as the manager names it.
  std::string venvClient(std::string_view name = "vorn") const {
    if (goos == "windows") return m.venvDir + "\\Scripts\\" + std::string(name) + ".exe";
    return m.venvDir + "/bin/" + std::string(name);
  }
  std::string venvPip() const {
    return goos == "windows" ? m.venvDir + "\\Scripts\\pip.exe" : m.venvDir + "/bin/pip";
  }
};

// The worker-network settings the manager tests start from.
inline const Config kConfig = {"http://127.0.0.1:8080", "key-123", "worker-1", "qwen3.5-9b", 8000};

}  // namespace korvanta::vornex::testing
