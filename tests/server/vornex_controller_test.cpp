// The worker-network controller on its own: what it reads, which service
// commands it runs in which order, what it hands to `vorn install`, and that
// actions never overlap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/time.h"
#include "domain/served_models.h"
#include "support/fake_service.h"
#include "vornex_fixture.h"

namespace korvanta::server::testing {
namespace {

using korvanta::testing::FakeService;

TEST(VornexMetrics, ParsesSumsAndSkips) {
  // Samples that differ only in their labels add up under the bare name: 2 + 3.0 = 5. Blanks
  // around a line do no harm and 7e2 reads as 700. Comment lines, a name without a value and NaN
  // are left out, which leaves three names.
  auto m = domain::sumMetricSamples(
      "# HELP vllm:num_requests_running Number of requests\n"
      "# TYPE vllm:num_requests_running gauge\n"
      "vllm:num_requests_running{model_name=\"a\"} 2\n"
      "  vllm:num_requests_running{model_name=\"b\"} 3.0  \n"
      "vllm:kv_cache_usage_perc 0.42\n"
      "vllm:prompt_tokens_total\n"
      "vllm:generation_tokens_total{x=\"y\"} NaN\n"
      "vllm:request_success_total{finished_reason=\"stop\"} 7e2\n"
      "\n");
  // The size is checked before the lookups, because operator[] would add an entry for a name that
  // is not there.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_DOUBLE_EQ(m["vllm:num_requests_running"], 5);
  EXPECT_DOUBLE_EQ(m["vllm:kv_cache_usage_perc"], 0.42);
  EXPECT_DOUBLE_EQ(m["vllm:request_success_total"], 700);
  EXPECT_FALSE(m.contains("vllm:prompt_tokens_total"));  // a name without a value
}

TEST(VornexStatus, FreshMachineIsNotInstalledWithoutWarnings) {
  VornexWorld w;
  auto st = w.controller->Status(core::Context::background());
  EXPECT_TRUE(st.Supported);
  EXPECT_FALSE(st.Installed);
  EXPECT_FALSE(st.RequiresRoot);
  EXPECT_FALSE(st.ManagedVLLM);
  EXPECT_EQ(st.Platform, "linux");
  EXPECT_EQ(st.Backend, "vllm");
  // Having no configuration at all is normal on a new machine and gives no warning, unlike a file
  // that exists but cannot be read as one.
  EXPECT_TRUE(st.Warnings.empty());
  EXPECT_EQ(st.Connector, (vornexServiceStatus{false, "not-installed", false}));
  EXPECT_EQ(st.VLLM, (vornexServiceStatus{false, "not-installed", false}));
  EXPECT_FALSE(st.Usage.has_value());
  // The model service has no unit file: it is not even asked about.
  for (const auto& call : w.tools.calls()) EXPECT_FALSE(core::contains(call, "vorn-model"));
}

// Status draws on three sources here: the configuration file, the scripted systemctl answers, and
// the fake vLLM server whose port is written into the configuration.
TEST(VornexStatus, RunningWorkerShowsConfigurationServicesAndUsage) {
  FakeService vllm;
  // The blank second id must be dropped from the models. Metric names count with a colon or an
  // underscore after "vllm", and the running and successful requests are summed over their labels:
  // 2 + 3 = 5 and 10 + 1 = 11.
  serveVLLM(vllm, R"({"object":"list","data":[{"id":"qwen3.5-9b"},{"id":"  "}]})",
            "vllm:num_requests_running{model_name=\"q\"} 2\n"
            "vllm:num_requests_running{model_name=\"r\"} 3\n"
            "vllm_num_requests_waiting 4.9\n"
            "vllm:gpu_cache_usage_perc 0.42\n"
            "vllm:prompt_tokens_total 1200\n"
            "vllm_generation_tokens_total 3400\n"
            "vllm:request_success_total{finished_reason=\"stop\"} 10\n"
            "vllm:request_success_total{finished_reason=\"length\"} 1\n");
  VornexWorld w;
  w.writeConfig(vllm.port());
  // With the model service in place, Status reports vLLM as managed and asks systemctl about it
  // too.
  w.installModelService();
  w.tools.on("systemctl is-active vorn.service", {"active\n"});
  w.tools.on("systemctl is-enabled vorn.service", {"enabled\n"});
  w.tools.on("systemctl is-active vorn-model.service", {"activating\n"});
  // The false makes the scripted command fail, as systemctl itself does for a disabled unit.
  // Status has to read that as not enabled.
  w.tools.on("systemctl is-enabled vorn-model.service", {"disabled\n", false});

  auto st = w.controller->Status(core::Context::background());
  EXPECT_TRUE(st.Installed);
  EXPECT_TRUE(st.ManagedVLLM);
  EXPECT_EQ(st.WorkerName, "rig-1");
  EXPECT_EQ(st.ModelName, "qwen3.5-9b");
  EXPECT_EQ(st.ModelPort, vllm.port());
  EXPECT_EQ(st.ServerURL, "https://vorn.example");
  EXPECT_EQ(st.Connector, (vornexServiceStatus{true, "active", true}));
  // A unit that is still "activating" does not count as running, but its state is passed on as it
  // stands.
  EXPECT_EQ(st.VLLM, (vornexServiceStatus{false, "activating", false}));
  ASSERT_TRUE(st.Usage.has_value());
  const auto& u = *st.Usage;
  EXPECT_TRUE(u.Reachable) << u.Error;
  EXPECT_EQ(u.Endpoint, "http://127.0.0.1:" + std::to_string(vllm.port()));
  EXPECT_EQ(u.Models, std::vector<std::string>{"qwen3.5-9b"});
  EXPECT_EQ(u.RequestsRunning, 5);
  // The sample 4.9 is cut down to 4, not rounded up to 5.
  EXPECT_EQ(u.RequestsWaiting, 4);
  // vLLM gives the cache usage as a fraction, here 0.42, and the status shows it as a percentage.
  EXPECT_DOUBLE_EQ(u.KVCacheUsagePercent, 42);
  EXPECT_DOUBLE_EQ(u.PromptTokensTotal, 1200);
  EXPECT_DOUBLE_EQ(u.GenerationTokensTotal, 3400);
  EXPECT_DOUBLE_EQ(u.SuccessfulRequestsTotal, 11);
  EXPECT_EQ(u.Error, "");
  // The time comes from the clock, so only its format can be checked.
  EXPECT_TRUE(core::parseRFC3339(u.CheckedAt).has_value()) << u.CheckedAt;
}

TEST(VornexStatus, UsageProblemsAreReportedNotFatal) {
  struct Case {
    std::string name;
    int modelsStatus;
    std::string modelsBody;
    int metricsStatus;
    bool reachable;
    std::string errorStart;
  };
  // The two requests weigh differently. A failing or undecodable /v1/models means vLLM is not
  // reachable, while a failing /metrics leaves it reachable and only adds a note.
  const std::vector<Case> cases = {
      {"models failing", 503, "{}", 200, false, "/v1/models returned HTTP 503"},
      {"models undecodable", 200, R"({"data":"x"})", 200, false, "decode /v1/models: "},
      {"metrics failing", 200, R"({"data":[]})", 404, true,
       "vLLM is reachable but /metrics returned HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService vllm;
    // The handlers may hold c by reference because it is an element of cases, which outlives the
    // server made in this loop.
    vllm.server().Get("/v1/models", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.modelsStatus;
      res.set_content(c.modelsBody, "application/json");
    });
    vllm.server().Get("/metrics", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.metricsStatus;
      res.set_content("vllm:kv_cache_usage_perc 42\n", "text/plain");
    });
    VornexWorld w;
    auto u = w.controller->vllmUsage(core::Context::background(), vllm.port());
    EXPECT_EQ(u.Reachable, c.reachable);
    EXPECT_TRUE(u.Error.starts_with(c.errorStart)) << u.Error;
    // The metrics body offers a usage of 42 in each case, so the 0 shows that no figures are taken
    // once either request has failed.
    EXPECT_DOUBLE_EQ(u.KVCacheUsagePercent, 0);
  }
  VornexWorld w;
  auto down = w.controller->vllmUsage(core::Context::background(),
                                      std::stoi(korvanta::testing::closedPortURL().substr(
                                          korvanta::testing::closedPortURL().rfind(':') + 1)));
  EXPECT_FALSE(down.Reachable);
  EXPECT_FALSE(down.Error.empty());
}

TEST(VornexStatus, BrokenConfigurationIsAWarning) {
  VornexWorld w;
  w.home.write(".vorn/config.json", "{not json");
  auto st = w.controller->Status(core::Context::background());
  EXPECT_FALSE(st.Installed);
  // An assertion rather than an expectation, because the next check reads the first warning.
  ASSERT_EQ(st.Warnings.size(), 1u);
  EXPECT_TRUE(st.Warnings[0].starts_with("decode Vorn config " + w.controller->configPath + ": "))
      << st.Warnings[0];
}

TEST(VornexStatus, ReadsOlderLocationsAndWarnsOfAnInvalidConfiguration) {
  VornexWorld w;
  std::string legacy =
      w.home.write(".vornex/config.json",
                   R"({"server_url":"http://10.0.0.1:9","api_key":"k","worker_name":"old",)"
                   R"("model_name":"m","model_port":8000})");
  // The first path does not exist and must be passed over without a warning, so that the search
  // goes on to the second.
  w.controller->legacyConfigPaths = {w.home.join("missing.json"), legacy};
  auto st = w.controller->Status(core::Context::background());
  EXPECT_TRUE(st.Installed);
  EXPECT_EQ(st.WorkerName, "old");
  EXPECT_TRUE(st.Warnings.empty());

  // The connector would refuse this file: it is not shown as an installation.
  w.home.write(".vornex/config.json", R"({"server_url":"http://10.0.0.1:9","worker_name":"old"})");
  // The same controller is asked again and must see the rewritten file, so the configuration
  // cannot be cached between calls.
  st = w.controller->Status(core::Context::background());
  EXPECT_FALSE(st.Installed);
  // The file does name a worker, but nothing from an invalid configuration may reach the status.
  EXPECT_EQ(st.WorkerName, "");
  EXPECT_EQ(st.Warnings,
            std::vector<std::string>{"invalid Vorn config " + legacy + ": API key is required"});

  // With no location left to try, the error is missingConfig(). Callers can tell it apart from a
  // broken file, and the difference decides whether there is a warning.
  w.controller->legacyConfigPaths.clear();
  auto none = w.controller->readConfig();
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::is(none.error(), vornex::missingConfig()));
}

TEST(VornexStatus, PlatformsReadTheirOwnServiceManager) {
  struct Case {
    std::string goos, userID;
    std::vector<std::pair<std::string, ScriptedCommand>> script;
    vornexServiceStatus connector;
    bool requiresRoot;
    std::vector<std::string> warnings;
  };
  // Each service manager's own words are mapped to common states. launchctl's "running" becomes
  // "active" and any other state shown here "loaded"; schtasks' "Running" becomes "active" and
  // "Ready" becomes "registered". A blank user ID leaves launchctl without a target, so no command
  // is scripted for it. An unsupported system gives an empty service status and a warning.
  const std::vector<Case> cases = {
      {"darwin",
       "501",
       {{"launchctl print gui/501/korvanta.vorn", {"{\n\tstate = running\n\tpid = 42\n}\n"}}},
       {true, "active", true},
       false,
       {}},
      {"darwin",
       "501",
       {{"launchctl print gui/501/korvanta.vorn", {"{\n\tstate = waiting\n}\n"}}},
       {false, "loaded", true},
       false,
       {}},
      {"darwin", " ", {}, {false, "unknown-user", false}, false, {}},
      {"windows",
       "",
       {{"schtasks /Query /TN Korvanta Vorn /V /FO LIST", {"Status: Running\r\n"}}},
       {true, "active", true},
       false,
       {}},
      {"windows",
       "",
       {{"schtasks /Query /TN Korvanta Vorn /V /FO LIST", {"Status: Ready\r\n"}}},
       {false, "registered", true},
       false,
       {}},
      {"linux", "", {}, {false, "not-installed", false}, true, {}},
      {"plan9", "", {}, {}, false, {"Vornex GUI management supports Linux, macOS, and Windows."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goos + " " + c.connector.State);
    VornexWorld w;
    w.controller->goos = c.goos;
    w.controller->userID = c.userID;
    // An ordinary user's ID in place of the fixture's, under which the fresh-machine test expects
    // RequiresRoot to be false.
    if (c.goos == "linux") w.controller->euid = [] { return 1000; };
    // Scripts are keyed by the whole command line with its arguments joined by blanks. The task
    // name "Korvanta Vorn" therefore appears without quotes although it is a single argument.
    for (const auto& [cmd, answer] : c.script) w.tools.on(cmd, answer);
    auto st = w.controller->Status(core::Context::background());
    EXPECT_EQ(st.Connector, c.connector);
    EXPECT_EQ(st.RequiresRoot, c.requiresRoot);
    EXPECT_EQ(st.Warnings, c.warnings);
  }
}

TEST(VornexAction, RefusalsComeBeforeAnyCommand) {
  struct Case {
    std::string name, goos;
    int euid;
    vornexActionRequest req;
    std::string error;
  };
  // Each request is meant to pass the checks before the one it fails. The user ID 1000 is refused
  // on linux but gets past the root check on darwin, where the service mode is then refused. The
  // last request is complete except for its API key.
  const std::vector<Case> cases = {
      {"unsupported system",
       "plan9",
       0,
       {.Action = "start"},
       "Vornex GUI management supports Linux, macOS, and Windows"},
      {"not root",
       "linux",
       1000,
       {.Action = "stop"},
       "Vornex stop requires root privileges; restart the local GUI with sudo"},
      {"other engine",
       "linux",
       0,
       {.Action = "start", .Engine = "sglang"},
       "Vornex currently supports vLLM as its only reasoning backend"},
      {"unknown action",
       "linux",
       0,
       {.Action = "reboot", .Engine = "vllm"},
       "unsupported Vornex action \"reboot\""},
      {"bad service mode",
       "darwin",
       1000,
       {.Action = "install",
        .APIKey = "k",
        .WorkerName = "w",
        .ModelName = "m",
        .ModelPort = 8000,
        .ModelService = "docker"},
       "model service must be managed or existing"},
      {"invalid configuration",
       "windows",
       -1,
       {.Action = "install",
        .WorkerName = "w",
        .ModelName = "m",
        .ModelPort = 8000,
        .ServerURL = "https://vorn.example"},
       "invalid Vornex configuration: API key is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VornexWorld w;
    w.controller->goos = c.goos;
    // The value is copied into the lambda, so the controller does not depend on c.
    w.controller->euid = [e = c.euid] { return e; };
    auto out = w.controller->Action(core::Context::background(), c.req);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status.error().message(), c.error);
    // The refusal must come before anything has been run, so that a rejected request leaves the
    // machine as it was.
    EXPECT_TRUE(w.tools.calls().empty());
  }
  VornexWorld w;
  // An upgrade runs the Korvanta program itself with "vorn install", so without its path there is
  // nothing to start. This is reported even though no configuration exists here either.
  w.controller->executable = "";
  auto out = w.controller->Action(core::Context::background(), {.Action = "upgrade"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().message(), "cannot locate the Korvanta executable");
}

TEST(VornexAction, StartAndStopRunTheServicesInDependencyOrder) {
  struct Case {
    std::string goos, action;
    bool model;
    std::vector<std::string> calls;
  };
  // The model service starts before the connector that relies on it and stops after it. Where no
  // model service is installed, only the connector is touched. On linux, --no-block makes
  // systemctl return without waiting for the start to finish.
  const std::vector<Case> cases = {
      {"linux",
       "start",
       true,
       {"systemctl start --no-block vorn-model.service",
        "systemctl start --no-block vorn.service"}},
      {"linux", "stop", true, {"systemctl stop vorn.service", "systemctl stop vorn-model.service"}},
      {"linux", "start", false, {"systemctl start --no-block vorn.service"}},
      {"darwin",
       "start",
       true,
       {"launchctl kickstart -k gui/501/korvanta.vorn-model",
        "launchctl kickstart -k gui/501/korvanta.vorn"}},
      {"darwin", "stop", false, {"launchctl kill SIGTERM gui/501/korvanta.vorn"}},
      {"windows",
       "start",
       true,
       {"schtasks /Run /TN Korvanta Vorn vLLM", "schtasks /Run /TN Korvanta Vorn"}},
      {"windows",
       "stop",
       true,
       {"schtasks /End /TN Korvanta Vorn", "schtasks /End /TN Korvanta Vorn vLLM"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goos + " " + c.action + (c.model ? " with model" : ""));
    VornexWorld w;
    w.controller->goos = c.goos;
    if (c.model) w.installModelService();
    // Each command answers with its own text, so the joined output shows that no step's output is
    // lost or out of order.
    for (const auto& call : c.calls) w.tools.on(call, {"[" + call + "]\n"});
    auto out =
        w.controller->Action(core::Context::background(), {.Action = c.action, .Engine = "vllm"});
    ASSERT_TRUE(out.ok()) << out.status.error().message();
    // The lists must be equal, so an additional command would fail the test as well as a missing
    // or misplaced one.
    EXPECT_EQ(w.tools.calls(), c.calls);
    std::string expected;
    for (const auto& call : c.calls) expected += "[" + call + "]\n";
    EXPECT_EQ(out.output, expected);
  }
}

TEST(VornexAction, FailedStepStopsTheSequenceKeepingItsOutput) {
  VornexWorld w;
  w.installModelService();
  w.tools.on("systemctl start --no-block vorn-model.service", {"model started\n"});
  // The first step succeeds and the second fails, so the output must hold both texts. A command
  // scripted to fail is reported with exit status 3.
  w.tools.on("systemctl start --no-block vorn.service", {"Job for vorn.service failed.\n", false});
  auto out = w.controller->Action(core::Context::background(), {.Action = "start"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().message(), "systemctl start failed: exit status 3");
  EXPECT_EQ(out.output, "model started\nJob for vorn.service failed.\n");

  VornexWorld mac;
  mac.controller->goos = "darwin";
  // The launchctl target is built from the user ID, as in gui/501/korvanta.vorn. Without one the
  // action must end in an error of its own.
  mac.controller->userID = "";
  auto noUser = mac.controller->Action(core::Context::background(), {.Action = "stop"});
  ASSERT_FALSE(noUser.ok());
  EXPECT_EQ(noUser.status.error().message(), "cannot determine the current macOS user ID");
}

// The request names only the action. Worker, model, port, server and key come from the
// configuration file, and "managed" follows from the installed model service.
TEST(VornexAction, UpgradeFillsTheRequestFromTheConfiguration) {
  VornexWorld w;
  w.writeConfig(8123);
  w.installModelService();
  // The request has no models URL, so the controller's own one is handed on to the child process.
  w.controller->modelClient.ModelsURL = "http://127.0.0.1:1/graphql";
  // The command is scripted as a whole, so a changed, missing or reordered argument no longer
  // matches and the action fails.
  const std::string install =
      "/opt/korvanta/korvanta vorn install --model-service=managed "
      "--server-url=https://vorn.example --models-url=http://127.0.0.1:1/graphql "
      "--worker-name=rig-1 --model-name=qwen3.5-9b --model-port=8123";
  w.tools.on(install, {"Vorn install completed successfully.\n"});
  auto out = w.controller->Action(core::Context::background(), {.Action = "upgrade"});
  ASSERT_TRUE(out.ok()) << out.status.error().message() << "\n"
                        << core::join(w.tools.calls(), "\n");
  EXPECT_EQ(out.output, "Vorn install completed successfully.\n");
  // The key travels in the environment, under both names, because command lines can be read in the
  // system's process list. The loop below checks that it appears in none of them.
  EXPECT_EQ(w.tools.lastEnv(),
            (vornexEnv{{"VORN_API_KEY", "vk-secret"}, {"VORNEX_API_KEY", "vk-secret"}}));
  for (const auto& call : w.tools.calls()) EXPECT_FALSE(core::contains(call, "vk-secret"));
}

TEST(VornexAction, InstallTakesTheRequestAndReportsTheChildsFailure) {
  VornexWorld w;  // no configuration, no model service: a Linux install is managed
  // The request leaves ServerURL empty, so this default has to appear in the command. The models
  // URL is given and is taken from the request.
  w.controller->serverURL = "https://dashboard-default.example";
  const std::string install =
      "/opt/korvanta/korvanta vorn install --model-service=managed "
      "--server-url=https://dashboard-default.example --models-url=http://models.example/graphql "
      "--worker-name=rig 2 --model-name=qwen3.5-9b --model-port=8001 "
      "--model-ref=/srv/models/q --vllm-path=/opt/vllm/bin/vllm";
  w.tools.on(install, {"Installing vorn-client...\nno space left\n", false});
  // The blanks around ModelRef are trimmed, while the one inside "rig 2" stays: it is part of a
  // single argument.
  auto out = w.controller->Action(core::Context::background(),
                                  {.Action = "install",
                                   .APIKey = "typed-key",
                                   .WorkerName = "rig 2",
                                   .ModelName = "qwen3.5-9b",
                                   .ModelPort = 8001,
                                   .ModelRef = " /srv/models/q ",
                                   .VLLMPath = "/opt/vllm/bin/vllm",
                                   .ModelsURL = "http://models.example/graphql"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().message(), "Vorn install failed: exit status 3");
  EXPECT_EQ(out.output, "Installing vorn-client...\nno space left\n");
  // The install is the only command: the controller leaves the services to the child process, even
  // after a failure.
  EXPECT_EQ(w.tools.calls(), std::vector<std::string>{install});
  EXPECT_EQ(w.tools.lastEnv(),
            (vornexEnv{{"VORN_API_KEY", "typed-key"}, {"VORNEX_API_KEY", "typed-key"}}));
}

// As root, the service written from a request runs vLLM as root with the
// model's files: a vllmPath or model folder that another user could change is
// refused before anything runs. A hub repository is not a path.
TEST(VornexAction, AsRootOnlyPathsNoOtherUserCanChangeAreTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  VornexWorld w;
  // The new owner only has to be someone other than root; the same number appears in the expected
  // messages.
  auto give = [](const std::string& path) { EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0); };
  const std::string vllm = w.home.write("opt/bin/vllm", "#!/bin/sh\n", 0755);
  const std::string model =
      std::filesystem::path(w.home.write("models/q/config.json", "{}")).parent_path().string();
  const std::string othersVLLM = w.home.write("other/bin/vllm", "#!/bin/sh\n", 0755);
  // Both the file and its folder are given away. The expected message names the folder, so that is
  // where the check has to stop first.
  give(othersVLLM);
  give(w.home.join("other/bin"));
  const std::string sharedVLLM = w.home.write("shared/vllm", "#!/bin/sh\n");
  ::chmod(sharedVLLM.c_str(), 0777);
  // The file itself is in order, but whoever can write to its folder can replace it.
  const std::string inOpenFolder = w.home.write("open/vllm", "#!/bin/sh\n", 0755);
  ::chmod(w.home.join("open").c_str(), 0777);
  const std::string othersModel =
      std::filesystem::path(w.home.write("models/o/weights", "w")).parent_path().string();
  // Only the file inside changes hands and the folder stays root's, so looking at the folder alone
  // would not be enough.
  give(othersModel + "/weights");
  const std::string link = w.home.join("opt/bin/vllm-link");
  // The link lies in a folder of root's own. The check has to follow it, and the message names the
  // target.
  std::filesystem::create_symlink(othersVLLM, link);

  struct Case {
    std::string name, vllmPath, modelRef, error;  // "" = taken
  };
  const std::string because =
      "; a dashboard running as root uses only files that no other user can change";
  // "Qwen/Qwen3-8B" contains a slash but is taken as a repository name, so no file is looked up.
  // For the path that does not exist yet, the folder decides, since its owner could put a file
  // there later.
  const std::vector<Case> cases = {
      {"root's own", vllm, model, ""},
      {"a hub repository", vllm, "Qwen/Qwen3-8B", ""},
      {"another user's vllm", othersVLLM, "",
       "refusing vllmPath \"" + othersVLLM + "\": " + w.home.join("other/bin") +
           " is owned by uid 65534, not by root" + because},
      {"writable by others", sharedVLLM, "",
       "refusing vllmPath \"" + sharedVLLM + "\": " + sharedVLLM +
           " is writable by group or others (mode 0777)" + because},
      {"in a folder others can write", inOpenFolder, "",
       "refusing vllmPath \"" + inOpenFolder + "\": " + w.home.join("open") +
           " is writable by group or others (mode 0777)" + because},
      {"a link to another user's file", link, "",
       "refusing vllmPath \"" + link + "\": " + othersVLLM + " is owned by uid 65534, not by root" +
           because},
      {"not there yet, in another user's folder", w.home.join("other/bin/later"), "",
       "refusing vllmPath \"" + w.home.join("other/bin/later") + "\": " + w.home.join("other/bin") +
           " is owned by uid 65534, not by root" + because},
      {"a file of another user in the model folder", vllm, othersModel,
       "refusing modelRef \"" + othersModel + "\": " + othersModel +
           "/weights is owned by uid 65534, not by root" + because},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so the recorded calls belong to this attempt alone. The files
    // under test stay in w.
    VornexWorld attempt;
    auto out = attempt.controller->Action(core::Context::background(),
                                          {.Action = "install",
                                           .APIKey = "k",
                                           .WorkerName = "w",
                                           .ModelName = "m",
                                           .ModelPort = 8000,
                                           .ModelRef = c.modelRef,
                                           .VLLMPath = c.vllmPath,
                                           .ServerURL = "https://vorn.example"});
    ASSERT_FALSE(out.ok());  // nothing is scripted: `vorn install` "fails" once it runs
    if (c.error.empty()) {
      // Reaching the install, and failing there for want of a script, proves that the paths were
      // accepted.
      EXPECT_EQ(out.status.error().message(), "Vorn install failed: exit status 1");
      EXPECT_EQ(attempt.tools.calls().size(), 1u);
    } else {
      EXPECT_EQ(out.status.error().message(), c.error);
      EXPECT_TRUE(attempt.tools.calls().empty());
    }
  }
}

// The promises fix the order of events without sleeps: the install reports that it is running and
// then waits for its release, so the other two actions start while it is still in progress.
TEST(VornexAction, ActionsNeverOverlap) {
  VornexWorld w;
  std::promise<void> installRunning;
  std::promise<void> releaseInstall;
  std::shared_future<void> release = releaseInstall.get_future().share();
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  // An install goes through runWithEnv and a stop through run. Both fakes share the same counter,
  // so an overlap between the two kinds is seen as well.
  w.controller->runWithEnv = [&](const core::Context&, const vornexEnv&, const std::string&,
                                 const std::vector<std::string>&) -> vornexOutput {
    // fetch_add returns the value from before, so anything but 0 means that another command is
    // already inside.
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    // Fulfils the promise the test waits on. It can be set only once, so just one install may run
    // in this test.
    installRunning.set_value();
    release.wait();
    inFlight.fetch_sub(1);
    return {"installed\n", {}};
  };
  w.controller->run = [&](const core::Context&, const std::string&,
                          const std::vector<std::string>&) -> vornexOutput {
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    inFlight.fetch_sub(1);
    return {"ok\n", {}};
  };
  vornexActionRequest install{.Action = "install",
                              .APIKey = "k",
                              .WorkerName = "w",
                              .ModelName = "m",
                              .ModelPort = 8000,
                              .ServerURL = "https://vorn.example"};
  // The async policy forces a thread of its own. A deferred call would start only at get(), and
  // the wait below would never end.
  auto first = std::async(std::launch::async, [&] {
    return w.controller->Action(core::Context::background(), install);
  });
  installRunning.get_future().wait();

  // A second action whose time runs out while the first holds the lock gives up.
  auto gaveUp = core::Context::withCancel(core::Context::background());
  auto impatient = std::async(std::launch::async,
                              [&] { return w.controller->Action(gaveUp, {.Action = "stop"}); });
  // Whether this comes before the second action starts to wait or during the wait, the install
  // still holds the lock, so the outcome must be the same.
  gaveUp.cancel();
  auto refused = impatient.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status.error().message(),
            "another Vornex action is still running: context canceled");

  // One that can wait runs after the first.
  auto patient = std::async(std::launch::async, [&] {
    return w.controller->Action(core::Context::background(), {.Action = "stop"});
  });
  // Until now the install could not finish. The patient action may be waiting already or may only
  // arrive later; either way its command has to fall outside the install.
  releaseInstall.set_value();
  EXPECT_TRUE(first.get().ok());
  auto stopped = patient.get();
  EXPECT_TRUE(stopped.ok()) << stopped.status.error().message();
  // Read after both results are in, when no command can be running any more.
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace korvanta::server::testing
