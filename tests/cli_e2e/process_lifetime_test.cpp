// The built program and the processes it starts, end to end: an engine that
// dies is noticed at once and never measured, a server that is not ours is
// never measured, and whatever ends the program (an interrupt during a probe, a
// dropped terminal, the OOM killer, a closed pipe) leaves no process behind.
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>

#include "core/http.h"
#include "managed_binary.h"

namespace korvanta {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

using bench::testprobe::makeFifo;
using bench::testprobe::processEnds;
using bench::testprobe::readFifoLine;
using e2e::EngineSandbox;
using e2e::groupOf;
using e2e::runLeftovers;
using e2e::Running;

void setEnv(core::Command& cmd, const std::string& name, const std::string& value) {
  std::erase(cmd.envUnset, name);
  for (auto& [k, v] : cmd.envOverrides) {
    if (k == name) {
      v = value;
      return;
    }
  }
  cmd.envOverrides.emplace_back(name, value);
}

// How a case provokes the program.
enum class Provoke {
  Nothing,        // the engine fails on its own
  AtFirstStream,  // a signal once the workload is under way
  AtHungProbe,    // a signal once a hung child has started (its pid on the fifo)
};

TEST(ManagedProcessLifetime, EndToEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> command;  // empty: the managed benchmark
    std::string engineMode;            // FAKE_ENGINE_MODE
    bool hungImport = false;           // the engine's Python hangs in "import vllm"
    bool hungGPUTool = false;          // nvidia-smi hangs
    Provoke provoke = Provoke::Nothing;
    int signal = 0;
    int exitCode = 0;  // -1: ended by the signal itself
    std::string errText;
  } cases[] = {
      {"crash at start is reported at once",
       {},
       "segv",
       false,
       false,
       Provoke::Nothing,
       0,
       1,
       "inference server startup failed: server exited (exit status 139); last startup output: "
       "Fatal Python error: Segmentation fault"},
      {"crash mid-trial ends the trial",
       {},
       "exit-mid-stream",
       false,
       false,
       Provoke::Nothing,
       0,
       1,
       "inference server exited during the workload (exit status 3)"},
      {"a decoy on the port after our engine exits is not measured",
       {},
       "decoy",
       false,
       false,
       Provoke::Nothing,
       0,
       1,
       "server exited (exit status 3)"},
      {"hung probe and one interrupt",
       {},
       "",
       true,
       false,
       Provoke::AtHungProbe,
       SIGINT,
       130,
       "[SYSTEM] Benchmark canceled"},
      {"hangup is a request to stop",
       {},
       "",
       false,
       false,
       Provoke::AtFirstStream,
       SIGHUP,
       130,
       "[SYSTEM] Benchmark canceled"},
      {"the program killed outright",
       {},
       "",
       false,
       false,
       Provoke::AtFirstStream,
       SIGKILL,
       -1,
       ""},
      {"hung nvidia-smi and one interrupt",
       {"scan"},
       "",
       false,
       true,
       Provoke::AtHungProbe,
       SIGINT,
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox box;
    core::Command cmd = box.managedBench(false);
    if (!c.command.empty()) cmd.args = c.command;
    if (!c.engineMode.empty()) setEnv(cmd, "FAKE_ENGINE_MODE", c.engineMode);
    const std::string decoyPid = box.home.join("decoy.pid");
    setEnv(cmd, "FAKE_ENGINE_DECOY_PID_FILE", decoyPid);
    if (c.engineMode == "decoy" || c.engineMode == "segv") setEnv(cmd, "FAKE_ENGINE_PID_FILE", "");
    const std::string fifo = makeFifo(box.home.join("hung.fifo"));
    const std::string hang = "echo $$ > " + fifo + "; exec /bin/sleep 1000\n";
    if (c.hungImport) {
      // The engine's own interpreter, beside it: the start's pre-flight runs it.
      box.bin.write("python3",
                    "#!/bin/sh\n"
                    "if [ \"$1\" = --version ]; then echo 'Python 3.11.2'; exit 0; fi\n"
                    "if [ \"$1\" = -c ] && [ \"$2\" = 'import vllm' ]; then " +
                        hang +
                        "fi\n"
                        "exit 0\n",
                    0755);
    }
    if (c.hungGPUTool) box.bin.write("nvidia-smi", "#!/bin/sh\n" + hang, 0755);

    Running run(cmd);
    pid_t hung = 0;
    std::vector<pid_t> groups = {run.pid()};
    if (c.provoke == Provoke::AtFirstStream) {
      ASSERT_TRUE(run.waitFor("\"POST /v1/")) << run.err();
      const pid_t engine = groupOf(box.grandchild());
      ASSERT_GT(engine, 0);
      groups.push_back(engine);
      run.send(c.signal);
    } else if (c.provoke == Provoke::AtHungProbe) {
      hung = static_cast<pid_t>(std::stoi(readFifoLine(fifo)));
      groups.push_back(groupOf(hung));
      run.send(c.signal);
    }
    auto status = run.finish();
    const std::string err = run.err();

    if (c.exitCode == 0) {
      EXPECT_TRUE(status) << status.error().message() << "\n" << err;
    } else {
      ASSERT_FALSE(status) << err;
      auto* exit = core::as<core::ExitInfo>(status.error());
      ASSERT_NE(exit, nullptr) << status.error().message();
      if (c.exitCode < 0) {
        EXPECT_EQ(exit->signal, c.signal) << err;
      } else {
        EXPECT_EQ(exit->exitCode, c.exitCode) << status.error().message() << "\n" << err;
      }
    }
    EXPECT_TRUE(err.contains(c.errText)) << err;
    if (c.command.empty()) {
      // No result from a server that died, was not ours, or was interrupted.
      EXPECT_FALSE(run.out().contains("measurementProvenance")) << run.out();
    }
    if (hung > 0) {
      EXPECT_TRUE(processEnds(hung));
    }
    if (const pid_t grandchild = box.grandchild(); grandchild > 0) {
      EXPECT_TRUE(processEnds(grandchild));
    }
    EXPECT_EQ(runLeftovers(run.pid(), groups), std::vector<pid_t>{});
    // The decoy is the test's own stand-in for someone else's server.
    std::ifstream decoy(decoyPid);
    if (pid_t pid = 0; decoy >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
}

// `korvanta bench ... 2>&1 >/dev/null | head -c 40`: the reader goes away
// early; the program must finish its run and stop its engine, not die of
// SIGPIPE.
TEST(ManagedProcessLifetime, ClosedOutputPipeIsAnErrorNotADeath) {
  EngineSandbox box;
  core::Command bench = box.managedBench(false);
  setEnv(bench, "FAKE_ENGINE_TOKENS", "16");
  setEnv(bench, "FAKE_ENGINE_TOKEN_GAP_MS", "1");
  const std::string statusFile = box.home.join("status");
  core::Command cmd = bench;
  cmd.program = "/bin/bash";
  std::string line = "\"$0\"";
  for (const auto& a : bench.args) line += " '" + a + "'";
  cmd.args = {
      "-c",
      line + " 2>&1 >/dev/null | head -c 40 >/dev/null; echo ${PIPESTATUS[0]} > " + statusFile,
      bench.program};
  auto out = core::run(core::Context::background(), cmd);
  ASSERT_TRUE(out.ok()) << out.status.error().message() << out.out << out.err;
  std::ifstream status(statusFile);
  int code = -1;
  status >> code;
  EXPECT_EQ(code, 0) << "128 + 13 is death by SIGPIPE";
  const pid_t grandchild = box.grandchild();
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processEnds(grandchild));
}

// A dashboard run belongs to its page: when the page goes away during a hung
// engine probe, the probe ends with the run while the server goes on serving.
TEST(ManagedProcessLifetime, ClosingADashboardRunEndsWhatItStarted) {
  EngineSandbox box;
  // The probe names itself in a file (one small write) and hangs.
  const std::string pidFile = box.home.join("hung.pid");
  box.bin.write("python3",
                "#!/bin/sh\n"
                "if [ \"$1\" = --version ]; then echo 'Python 3.11.2'; exit 0; fi\n"
                "if [ \"$1\" = -c ] && [ \"$2\" = 'import vllm' ]; then echo $$ > " +
                    pidFile +
                    "; exec /bin/sleep 1000; fi\n"
                    "exit 0\n",
                0755);
  // The price list serve reads at its start.
  box.hub.onGet("/", [](const HttpRequest&, HttpResponse& res) {
    res.setContent(R"({"data":[]})", "application/json");
  });
  const std::string base = testing::closedPortURL();  // free a moment ago
  core::Command cmd = box.managedBench(false);
  cmd.args = {"serve", "--addr", base.substr(7), "--db", box.home.join("korvanta.db")};
  const std::string token = "process-lifetime-test-token-0123456789";
  cmd.envOverrides.emplace_back("KORVANTA_DASHBOARD_TOKEN", token);
  Running run(cmd);
  auto get = [&](const core::Context& ctx, const std::string& path) {
    core::http::Request req;
    req.url = base + path;
    req.timeout = std::chrono::seconds(5);
    return core::http::send(ctx, req);
  };
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    auto r = get(core::Context::background(), "/healthz");
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << run.err();

  // The page's run stream, held open until the probe hangs.
  auto page = core::Context::withCancel(core::Context::background());
  std::mutex mu;
  std::string events;
  std::atomic<bool> streamEnded = false;
  std::thread stream([&] {
    core::http::Request req;
    req.url = base + "/api/v1/run-bench?source=local&engine=vllm&quick=true&adaptive=false&model=" +
              core::http::queryEscape(box.modelDir);
    req.headers = {{"Authorization", "Bearer " + token}};
    req.onData = [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      events += chunk;
      return true;
    };
    (void)core::http::send(page, req);
    streamEnded = true;
  });
  pid_t hung = 0;
  while (hung == 0 && !streamEnded) {
    std::ifstream in(pidFile);
    if (!(in >> hung)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const pid_t hungGroup = hung > 0 ? groupOf(hung) : 0;
  page.cancel();
  stream.join();
  ASSERT_GT(hungGroup, 0) << "the run ended before its probe: " << events << "\n" << run.err();
  EXPECT_TRUE(processEnds(hung)) << run.err();

  auto health = get(core::Context::background(), "/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  run.send(SIGTERM);
  EXPECT_TRUE(run.finish()) << run.err();
  EXPECT_EQ(runLeftovers(run.pid(), {run.pid(), hungGroup}), std::vector<pid_t>{});
}

}  // namespace
}  // namespace korvanta
