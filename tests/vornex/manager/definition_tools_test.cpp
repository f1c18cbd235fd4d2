// Generated definitions read by the real tools of their formats: systemd's
// own unit checker and Python's property-list parser. Each test is skipped
// with a message when its tool is missing; neither touches a service manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/process.h"
#include "core/strings.h"
#include "scripted_manager.h"
#include "support/temp_dir.h"
#include "vornex/manager/manager.h"
#include "vornex/service_definitions.h"

namespace korvanta::vornex {
namespace {

namespace fs = std::filesystem;
using korvanta::testing::TempDir;

// Names usable as folder names that each format treats as syntax somewhere.
const std::vector<std::string> kHostileNames = {
    "Qwen 3.5 \"it's\" $HOME 100% & co",
    "a&b|c<d>e^f(g)!h",
    "50%PATH%x %n %%",
    "${HOME}$$",
    "back\\slash\\",
    "tab\there",
    "ünïcødé ✓",
    "-dash",
    ";",
};

core::CommandOutput runTool(const std::string& program, std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.combineOutput = true;
  cmd.envOverrides = {{"SYSTEMD_LOG_COLOR", "0"}, {"SYSTEMD_PAGER", "cat"}};
  return core::run(core::Context::background(), cmd);
}

std::string executable(const TempDir& dir, const std::string& rel) {
  return dir.write(rel, "#!/bin/sh\nexit 0\n", 0755);
}

// Writes both units for a machine whose program, client, vLLM and
// configuration live in a folder named folder and whose model is model.
testing::ScriptedManager unitsUnder(const TempDir& dir, const std::string& folder,
                                    const std::string& model) {
  testing::ScriptedManager s("linux", dir.path());
  s.m.selfExecutable = executable(dir, folder + "/korvanta");
  s.m.configPath = dir.join(folder + "/config.json");
  s.m.connectorServicePath = dir.join("units/vorn.service");
  s.m.modelServicePath = dir.join("units/vorn-model.service");
  s.m.getenv = [&dir, folder](std::string_view) { return dir.join(folder) + ":/usr/bin"; };
  std::string vllm = executable(dir, folder + "/vllm");
  EXPECT_TRUE(s.m.writeModelService(vllm, {"serve", model, "--served-model-name", model}, true));
  vornex::Config cfg{"http://127.0.0.1:1", "k", "w", model, 8000};
  EXPECT_TRUE(s.m.writeConnectorService(executable(dir, folder + "/vorn"), true, cfg));
  return s;
}

TEST(ServiceDefinitionTools, SystemdVerifiesGeneratedUnits) {
  std::string analyze = core::lookPath("systemd-analyze");
  if (analyze.empty()) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd); generated units "
                    "were not verified";
  }
  for (const auto& name : kHostileNames) {
    SCOPED_TRACE(core::quote(name));
    TempDir dir;
    // systemd takes no quotes, backslashes or control characters in an
    // executable's path (the generator refuses those); the name still
    // travels in every argument.
    bool pathSafe = systemdCommand({"/" + name}).has_value();
    auto s = unitsUnder(dir, pathSafe ? name : "plain folder", name);
    // systemd reads the executables' paths back through its quoting and
    // specifier rules and checks that they exist, so a path escaped wrongly
    // fails here; any warning about the syntax shows up in the output.
    auto out = runTool(analyze, {"verify", "--man=no", "--no-pager", s.m.modelServicePath,
                                 s.m.connectorServicePath});
    EXPECT_TRUE(out.ok()) << out.out;
    EXPECT_EQ(out.out, "");
  }
}

TEST(ServiceDefinitionTools, SystemdVerifyNoticesAMissingExecutable) {
  std::string analyze = core::lookPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  // The check above means something only if a wrong path fails.
  TempDir dir;
  auto s = unitsUnder(dir, "a b", "m");
  fs::remove(dir.join("a b/korvanta"));
  auto out = runTool(analyze, {"verify", "--man=no", "--no-pager", s.m.modelServicePath,
                               s.m.connectorServicePath});
  EXPECT_FALSE(out.ok());
  EXPECT_NE(out.out.find("a b/korvanta"), std::string::npos) << out.out;
}

TEST(ServiceDefinitionTools, PlistsParseBackWithPython) {
  std::string python = core::lookPath("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed; property lists were not parsed";
  const char* script =
      "import json, plistlib, sys\n"
      "print(json.dumps([plistlib.load(open(p, 'rb')) for p in sys.argv[1:]]))\n";
  std::vector<std::string> names = kHostileNames;
  names.insert(names.end(), {"", "<string>x</string>]]>", "a/b", "quote\\\"mid"});

  // All agents are written first and parsed by one interpreter run.
  TempDir dir;
  std::vector<testing::ScriptedManager> machines;
  std::vector<vornex::Config> configs;
  std::vector<std::string> files;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(core::quote(name));
    testing::ScriptedManager s("darwin", dir.join(std::to_string(i)));
    s.m.selfExecutable = "/Applications/" + name + "/korvanta";
    s.m.getenv = [name](std::string_view) { return name; };
    vornex::Config cfg{"http://127.0.0.1:1", "k", "w", name.empty() ? "m" : name, 8000};
    ASSERT_TRUE(s.m.writeConnectorService("/opt/" + name + "/vorn", true, cfg));
    ASSERT_TRUE(s.m.writeModelService("/nonexistent/env/bin/vllm", {"serve", name}, false));
    files.push_back(s.m.connectorServicePath);
    files.push_back(s.m.modelServicePath);
    machines.push_back(s);
    configs.push_back(cfg);
  }
  std::vector<std::string> args = {"-c", script};
  args.insert(args.end(), files.begin(), files.end());
  auto out = runTool(python, args);
  ASSERT_TRUE(out.ok()) << out.out;
  auto docs = nlohmann::json::parse(out.out);
  ASSERT_EQ(docs.size(), 2 * names.size());

  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(core::quote(name));
    const auto& connector = docs.at(2 * i);
    EXPECT_EQ(connector.at("Label"), "korvanta.vorn");
    EXPECT_EQ(connector.at("ProgramArguments").get<std::vector<std::string>>(),
              machines[i].m.connectorCommand("/opt/" + name + "/vorn", configs[i]));
    EXPECT_FALSE(connector.contains("EnvironmentVariables"));
    EXPECT_EQ(connector.at("RunAtLoad"), true);
    EXPECT_EQ(connector.at("KeepAlive"), false);
    EXPECT_EQ(connector.at("ThrottleInterval"), 5);

    const auto& model = docs.at(2 * i + 1);
    EXPECT_EQ(model.at("Label"), "korvanta.vorn-model");
    EXPECT_EQ(model.at("ProgramArguments").get<std::vector<std::string>>(),
              (std::vector<std::string>{"/nonexistent/env/bin/vllm", "serve", name}));
    std::string path = "/nonexistent/env/bin";
    if (!name.empty()) path += ":" + name;
    EXPECT_EQ(model.at("EnvironmentVariables"),
              (nlohmann::json{{"PATH", path},
                              {"PYTHONUNBUFFERED", "1"},
                              {"VIRTUAL_ENV", "/nonexistent/env"},
                              {"VLLM_USE_FLASHINFER_SAMPLER", "0"}}));
  }
}

}  // namespace
}  // namespace korvanta::vornex
