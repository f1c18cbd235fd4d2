// Waiting for the local model endpoint and running the client after it.
#include <gtest/gtest.h>

#include <atomic>

#include "cli/vorn/vorn_cmd.h"
#include "support/fake_exe.h"
#include "vorn_worker.h"

namespace korvanta::cli {
namespace {

using korvanta::testing::FakeService;
using Worker = testing::VornWorker;

// The last argument of the waitForVornexModel calls below. It is kept tiny so that cases needing
// several probes finish quickly.
constexpr std::chrono::milliseconds kTick{5};

// A model endpoint whose answers follow a script; the last one repeats.
struct ModelEndpoint {
  struct Answer {
    int status;
    std::string body;
  };
  // Must hold at least one answer: the handler computes script.size() - 1, which wraps around for
  // an empty vector.
  std::vector<Answer> script;
  // Atomic because the handler counts on a server thread while the test reads the total on its
  // own.
  std::atomic<int> requests{0};
  // Called with the request number (from 1) before answering.
  std::function<void(int)> onRequest;
  FakeService svc;  // last: stops before the script goes away

  // The handler captures `this`, so the endpoint has to stay at one address while the server runs.
  // The route is registered before start(), so the first request already finds it.
  explicit ModelEndpoint(std::vector<Answer> answers) : script(std::move(answers)) {
    svc.server().Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      int n = ++requests;
      // Runs before the response is filled in, so a cancel issued here is in place by the time the
      // client sees the answer. Tests set the hook before the first request, as no lock protects
      // it.
      if (onRequest) onRequest(n);
      // Request numbers start at 1 and the index is capped at the last answer. With three answers,
      // request 2 takes index 1, and request 5 takes min(4, 2) = 2.
      const Answer& a = script[std::min<size_t>(static_cast<size_t>(n - 1), script.size() - 1)];
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    svc.start();
  }
  int port() { return svc.port(); }
  std::string url() { return svc.url() + "/v1/models"; }
};

// Inserts the id without JSON escaping, so it suits plain names and not ones with quotes or
// backslashes.
std::string served(const std::string& id) {
  return R"({"object":"list","data":[{"id":")" + id + R"("}]})";
}

TEST(VornWait, ReturnsOnlyOnceTheExpectedModelIsServed) {
  // Two answers that must not end the wait come before the right one: an error status, and a
  // successful list naming another model. Three requests exactly show that both were passed over
  // and that no probe followed the match.
  ModelEndpoint ep(
      {{503, "loading"}, {200, served("some-other-model")}, {200, served("Qwen3.5-9B")}});
  auto st = waitForVornexModel(core::Context::background(), vornex::HTTPClient{}, ep.port(),
                               " qwen3.5-9b ", {}, kTick);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ep.requests.load(), 3);
}

TEST(VornWait, BlankNameAcceptsAnySuccessfulList) {
  // Even an empty list is enough when no name is expected: the endpoint answering with a
  // well-formed list is the whole condition.
  ModelEndpoint ep({{200, R"({"data":[]})"}});
  ASSERT_TRUE(waitForVornexModel(core::Context::background(), vornex::HTTPClient{}, ep.port(), "",
                                 {}, kTick));
  EXPECT_EQ(ep.requests.load(), 1);
}

TEST(VornWait, EndsWithTheLastCheckWhenCancelled) {
  // `lastCheck` is the start of the reason shown in brackets. The "id not text" row expects no
  // particular name and still fails, so the shape of the list is checked even when a blank name
  // would accept its contents.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
    std::string lastCheck;
  } cases[] = {
      {"loading", 503, "{}", "m", "HTTP 503"},
      {"other model", 200, served("x"), "m", "model \"m\" is not served"},
      {"not JSON", 200, "<html>", "m", "invalid /v1/models response: "},
      {"data not a list", 200, R"({"data":"m"})", "m",
       "invalid /v1/models response: \"data\" is not a list"},
      {"id not text", 200, R"({"data":[{"id":7}]})", "",
       "invalid /v1/models response: model \"id\" is not a string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ModelEndpoint ep({{tc.status, tc.body}});
    core::Context ctx = core::Context::withCancel(core::Context::background());
    // Ctrl-C arrives while the second probe is answered.
    ep.onRequest = [&](int n) {
      // The script has one answer that repeats, so the reported check reads the same whether the
      // first or the second probe supplied it.
      if (n == 2) ctx.cancel();
    };
    auto st = waitForVornexModel(ctx, vornex::HTTPClient{}, ep.port(), tc.expected, {}, kTick);
    ASSERT_FALSE(st);
    std::string prefix = "model service at " + ep.url() +
                         " did not become ready: context canceled (last check: " + tc.lastCheck;
    EXPECT_TRUE(st.error().message().starts_with(prefix)) << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with(")"));
    // The cancellation must stay recognisable in the error itself and not just in its text, so
    // that callers can tell it from a model that failed.
    EXPECT_TRUE(core::is(st.error(), core::Canceled()));
  }
}

TEST(VornWait, EndsAtTheDeadlineAndOnAFailedCheck) {
  ModelEndpoint ep({{503, ""}});
  // A timeout of zero has passed before the wait begins. The expected prefix stops short of the
  // last check, so whether a probe still went out is left open.
  auto expired = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(0));
  auto st = waitForVornexModel(expired, vornex::HTTPClient{}, ep.port(), "m", {}, kTick);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("model service at " + ep.url() +
                                               " did not become ready: context deadline exceeded"))
      << st.error().message();

  int checks = 0;
  // The endpoint keeps answering 503 and the context has no deadline, so this check is the one
  // thing that can end the wait. A count of one shows that its first failure is final and not
  // retried.
  std::vector<VornexWaitCheck> failing = {[&]() -> core::Status {
    ++checks;
    return core::fail(core::Error("vorn-model.service has failed"));
  }};
  st = waitForVornexModel(core::Context::background(), vornex::HTTPClient{}, ep.port(), "m",
                          failing, kTick);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "model service failed before becoming ready: vorn-model.service has failed");
  EXPECT_EQ(checks, 1);
}

TEST(VornWait, RefusesPortsOutOfRange) {
  // The values sit just outside the limits, plus one negative. The range must be tested before
  // waiting starts, as the background context would not end the wait.
  for (int port : {0, -1, 65536}) {
    SCOPED_TRACE(port);
    auto st =
        waitForVornexModel(core::Context::background(), vornex::HTTPClient{}, port, "m", {}, kTick);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "model port must be between 1 and 65535");
  }
}

TEST(VornWait, ServedNamesCompareTrimmedInAnyCase) {
  // Both sides are trimmed and compared as whole names in any case. A shared beginning is not
  // enough: qwen3.5-9b-fp8 does not stand in for qwen3.5-9b.
  struct Case {
    std::vector<std::string> served;
    std::string name;
    bool want;
  } cases[] = {
      {{"Qwen3.5-9B"}, "qwen3.5-9b", true},
      {{" a ", "B "}, " b", true},
      {{"qwen3.5-9b-fp8"}, "qwen3.5-9b", false},
      {{}, "x", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(containsVornexModel(tc.served, tc.name), tc.want);
  }
}

TEST(VornWaitCommand, WaitsThenCompletes) {
  ModelEndpoint ep({{200, served("Qwen3.5-9B")}});
  Worker w;
  // The server's port is known once it has started, so it is passed as a flag. The one-minute
  // limit bounds the test if the model is not recognised.
  auto r = w.vorn({"wait-model", "--model-port", std::to_string(ep.port()), "--model-name",
                   "qwen3.5-9b", "--timeout", "1m"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Vorn wait-model completed successfully.\n");
  EXPECT_EQ(r.err, "");
}

TEST(VornWaitCommand, StopsWhenTheManagedModelUnitFails) {
  Worker w;
  w.modelUnit();
  // systemctl is-failed exits with success when the unit has failed, so a reply that does not fail
  // is what reports the broken service here.
  w.s.tools->replies["/bin/systemctl is-failed --quiet vorn-model.service"] = {"", false};
  // Nothing needs to listen on port 1; the monitor flag lets the unit's state end the wait without
  // a served model.
  auto r = w.vorn({"wait-model", "--model-port", "1", "--monitor-model-service"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err,
      "Vorn wait-model failed: model service failed before becoming ready: vorn-model.service "
      "has failed\n");
  EXPECT_EQ(w.calls(),
            std::vector<std::string>{"/bin/systemctl is-failed --quiet vorn-model.service"});
}

TEST(VornWaitCommand, CtrlCEndsTheWait) {
  ModelEndpoint ep({{503, ""}});
  Worker w;
  core::Context ctx = core::Context::withCancel(core::Context::background());
  ep.onRequest = [&](int n) {
    if (n == 2) ctx.cancel();
  };
  // Hands the cancellable context to the command itself, which shows that the wait uses the
  // caller's context and returns 1 with the last status it saw.
  auto r = w.vorn({"wait-model", "--model-port", std::to_string(ep.port())}, "", ctx);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Vorn wait-model failed: model service at " + ep.url() +
                       " did not become ready: context canceled (last check: HTTP 503)\n");
}

TEST(VornWaitCommand, FlagsReadLikeGoDurations) {
  Worker w;
  auto r = w.vorn({"wait-model", "--timeout", "soon"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(
      r.err.starts_with("invalid value \"soon\" for flag -timeout: parse error\n"
                        "Usage of vorn wait-model:\n"))
      << r.err;
  // The default is printed in Go's form, 15m0s, although shorter input such as "1m" is accepted as
  // well.
  EXPECT_NE(r.err.find("  -timeout duration\n    \tmodel readiness timeout (default 15m0s)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  -model-port int\n    \tlocal model service port (default 8000)\n"),
            std::string::npos);
  r = w.vorn({"run-connector", "-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("Usage of vornex run-connector:\n")) << r.err;
  EXPECT_NE(r.err.find("  -timeout duration\n"), std::string::npos);
  EXPECT_NE(r.err.find("  -vornex-path string\n    \tvornex executable path\n"), std::string::npos);
}

TEST(VornRunConnector, RunsTheClientOnceTheModelIsServed) {
  ModelEndpoint ep({{503, ""}, {200, served("m")}});
  korvanta::testing::TempDir tmp;
  // The script stands in for the client. It echoes its arguments and a warning, so both output
  // streams can be checked for passing through, and it exits with 3 unless the second argument is
  // --config, which fixes the order "connect --config PATH".
  std::string client = tmp.write("vorn",
                                 "#!/bin/sh\necho \"client $*\"\necho 'client warning' >&2\n"
                                 "[ \"$2\" = --config ] || exit 3\n",
                                 0755);
  std::string failing = tmp.write("broken", "#!/bin/sh\nexit 3\n", 0755);
  // The first row asks for "M" while the endpoint serves "m", so the name rule of the wait applies
  // here too. A missing path counts as a failed operation with code 1, not as a usage error with
  // code 2.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"connects",
       {"--vornex-path", client, "--config", "/etc/vorn/config.json", "--model-port",
        std::to_string(ep.port()), "--model-name", "M"},
       0,
       "client connect --config /etc/vorn/config.json\nVorn run-connector completed "
       "successfully.\n",
       "client warning\n"},
      {"client fails",
       {"--vornex-path", failing, "--config", "/c.json", "--model-port", std::to_string(ep.port())},
       1,
       "",
       "Vorn run-connector failed: run Vornex connector: exit status 3\n"},
      {"paths missing",
       {"--config", "/c.json"},
       1,
       "",
       "Vorn run-connector failed: --vornex-path and --config are required\n"},
  };
  Worker w;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"run-connector"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto r = w.vorn(args);
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
  }
  // The endpoint is shared by the rows. The first one alone uses up the 503 and the 200; how many
  // more probes the later rows send is not fixed.
  EXPECT_GE(ep.requests.load(), 2);
}

}  // namespace
}  // namespace korvanta::cli
