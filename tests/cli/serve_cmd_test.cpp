// The serve and gui commands in process: flags, the loopback refusal, the
// Serve operation, the price refresh and the browser opener.
#include "cli/serve_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "captured_run.h"
#include "cli/runner.h"
#include "core/strings.h"
#include "support/fake_exe.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

using testing::FakeBin;
using testing::FakeService;
using testing::TempDir;

// Each call to Serve leaves one "address database" string in seen and gets answer back. The
// default answer counts as success; a test that wants Serve to fail sets it first.
struct ServeCalls {
  std::vector<std::string> seen;
  core::Status answer;
};

Runner recordingRunner(ServeCalls& calls) {
  Runner r;
  // The closure holds a reference, so the ServeCalls object must outlive the Runner. The tests
  // declare it first for that reason.
  r.Serve = [&calls](const core::Context&, const std::string& addr, const std::string& db,
                     std::ostream&) {
    calls.seen.push_back(addr + " " + db);
    return calls.answer;
  };
  return r;
}

// The full error text for one refused address. Only the quoted address and the reason vary; the
// warning and the tip are the same for each refusal.
std::string refusal(const std::string& addr, const std::string& reason) {
  return "refusing non-loopback bind " + core::quote(addr) + ": " + reason +
         "\nWarning: Korvanta exposes unauthenticated machine-control APIs.\nTip: use --addr "
         "127.0.0.1:<port> or --addr '[::1]:<port>'; for remote access, keep the loopback bind "
         "and use an SSH tunnel\n";
}

TEST(ServeCommand, RefusesNonLoopbackAddresses) {
  TempDir home;
  ServeCalls calls;
  auto r = recordingRunner(calls);
  r.Settings.korvantaHome = home.path();
  struct Case {
    std::string addr, reason;
  };
  // The last three hosts are loopback, so a good host alone is not enough: the port must be
  // present, numeric and at most 65535. These are reported under the same "refusing non-loopback
  // bind" heading as a wrong host.
  const std::vector<Case> cases = {
      {"0.0.0.0:8080", "the host is not a loopback address"},
      {":8080", "wildcard binds expose Korvanta on every network interface"},
      {"127.0.0.1:70000", "port must be a number between 0 and 65535"},
      {"127.0.0.1:", "a numeric port is required"},
      {"127.0.0.1", "invalid host:port address: address 127.0.0.1: missing port in address"},
  };
  for (const std::string cmd : {"serve", "gui"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(cmd + " " + c.addr);
      auto res = run(r, {cmd, "--addr", c.addr});
      EXPECT_EQ(res.code, 1);
      // For gui this also means that its starting banner was not printed.
      EXPECT_EQ(res.out, "");
      EXPECT_EQ(res.err, refusal(c.addr, c.reason));
    }
  }
  // Serve was not reached, so the address is checked before anything is handed over.
  EXPECT_TRUE(calls.seen.empty());
}

// A token of the user's own that is easier to guess than a drawn one, or that
// would not survive a URL or a cookie, stops both commands before they serve.
TEST(ServeCommand, RefusesAWeakDashboardToken) {
  TempDir home;
  ServeCalls calls;
  auto r = recordingRunner(calls);
  r.Settings.korvantaHome = home.path();
  // The first token is too short. The second is 41 characters and passes on length, so only the
  // semicolon, which would end a cookie value, can be what stops it.
  for (std::string token : {std::string("short"), std::string(40, 'x') + ";"}) {
    r.Settings.dashboardToken = token;
    for (std::string command : {"serve", "gui"}) {
      SCOPED_TRACE(command + " with " + token);
      // No --addr is given, and the default address is a loopback one, so the token is the only
      // thing left to refuse.
      auto res = run(r, {command});
      EXPECT_EQ(res.code, 1);
      EXPECT_EQ(res.err,
                "KORVANTA_DASHBOARD_TOKEN: a launch token must be at least 32 characters of A-Z, "
                "a-z, 0-9, '-', '.', '_' and '~'\n");
    }
  }
  EXPECT_TRUE(calls.seen.empty());
}

TEST(ServeCommand, HandsAddressAndDatabaseToServe) {
  TempDir home;
  ServeCalls calls;
  auto r = recordingRunner(calls);
  r.Settings.korvantaHome = home.path();
  struct Case {
    std::vector<std::string> args;
    std::string seen;
  };
  // The database defaults to a file in the application directory. The last case shows that a
  // single dash and an equals sign work, that spaces around the value are trimmed, and that the
  // name localhost and port 0 are accepted.
  const std::vector<Case> cases = {
      {{"serve"}, "127.0.0.1:8080 " + home.join("korvanta.db")},
      {{"serve", "--addr", "[::1]:9000", "--db", "/tmp/x.db"}, "[::1]:9000 /tmp/x.db"},
      {{"serve", "-addr= localhost:0 "}, "localhost:0 " + home.join("korvanta.db")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::join(c.args, " "));
    // One recorder serves all the cases, so calls from the one before must go.
    calls.seen.clear();
    auto res = run(r, c.args);
    EXPECT_EQ(res.code, 0) << res.err;
    // The recording Serve writes nothing to its stream, so text here would be the command's own.
    EXPECT_EQ(res.out + res.err, "");
    EXPECT_EQ(calls.seen, std::vector<std::string>{c.seen});
  }

  // An error from Serve must reach the user word for word, with only a newline added, and turn
  // into exit code 1.
  calls.answer = core::fail(core::Error("listen tcp 127.0.0.1:8080: bind: address already in use"));
  auto failed = run(r, {"serve"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "listen tcp 127.0.0.1:8080: bind: address already in use\n");

  // This Runner has no Serve set. The command must report that instead of calling an empty
  // function.
  Runner unwiredRunner;
  unwiredRunner.Settings.korvantaHome = home.path();
  auto unwired = run(unwiredRunner, {"serve"});
  EXPECT_EQ(unwired.code, 1);
  EXPECT_EQ(unwired.err, "serve is not configured\n");
}

TEST(ServeCommand, FlagsAndHelp) {
  TempDir home;
  ServeCalls calls;
  auto r = recordingRunner(calls);
  r.Settings.korvantaHome = home.path();
  struct Case {
    std::string cmd, addrLine, addrHelp;
  };
  for (const auto& c : std::vector<Case>{
           {"serve", "127.0.0.1:8080", "loopback listen address"},
           {"gui", "127.0.0.1:8082", "listen address"},
       }) {
    SCOPED_TRACE(c.cmd);
    auto help = run(r, {c.cmd, "-h"});
    // Help goes to standard error and ends with 2, the same code that an unknown flag gets below.
    EXPECT_EQ(help.code, 2);
    EXPECT_NE(help.err.find("Usage of " + c.cmd + ":"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find(c.addrHelp + " (default \"" + c.addrLine + "\")"), std::string::npos)
        << help.err;
    // The default shown is worked out from the configured home, not a fixed path.
    EXPECT_NE(help.err.find("sqlite database path (default \"" + home.join("korvanta.db") + "\")"),
              std::string::npos)
        << help.err;
    EXPECT_EQ(run(r, {c.cmd, "--port", "1"}).code, 2);
  }
  EXPECT_TRUE(calls.seen.empty());
}

TEST(GuiCommand, DatabaseThatCannotOpen) {
  TempDir home;
  Runner r;
  r.Settings.korvantaHome = home.path();
  // A regular file in the place of a folder: nothing can be opened beneath it, whatever rights the
  // user has, so this fails for root as well.
  std::string notADir = home.write("file", "x");
  auto res = run(r, {"gui", "--addr", "127.0.0.1:0", "--db", notADir + "/korvanta.db"});
  EXPECT_EQ(res.code, 1);
  EXPECT_TRUE(res.err.starts_with("failed to open database: ")) << res.err;
  // The database is opened before the banner, so a failed start does not first announce a
  // dashboard.
  EXPECT_EQ(res.out, "");
}

TEST(PriceRefresh, StoresPricesAndReportsOnlyStoreFailures) {
  FakeService openRouter;
  // Prices arrive as strings per single token and are stored per million: 0.0000015 times
  // 1,000,000 is the 1.5 expected below.
  openRouter.onGet("/api/v1/models", [](const HttpRequest&, HttpResponse& res) {
    res.setContent(
        R"({"data":[{"id":"qwen/qwen3-8b","pricing":{"prompt":"0.0000015","completion":"0.000002"}}]})",
        "application/json");
  });
  Runner r;
  r.LoadRegistry = [] {
    models::Model m;
    m.ID = "qwen-qwen3-8b";
    // Links the two names of the model: the service lists it under this ID, while the price is
    // stored and looked up under m.ID.
    m.OpenRouterID = "qwen/qwen3-8b";
    m.Enabled = true;
    return core::Result<models::Registry>(models::Registry{{m}});
  };
  auto bg = core::Context::background();
  {
    r.Settings.openRouterModelsURL = openRouter.url() + "/api/v1/models";
    auto db = store::DB::Open(bg, ":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(refreshPrices(r, bg, *db));
    auto price = db->PriceForModel(bg, "qwen-qwen3-8b");
    // Two things to check: the query may fail, and a query that worked may still find no price.
    ASSERT_TRUE(price && *price);
    EXPECT_DOUBLE_EQ((*price)->InputPricePer1M, 1.5);
    // The service still answers after this, so the closed database is the only possible cause of
    // the next failure.
    ASSERT_TRUE(db->Close());
    EXPECT_FALSE(refreshPrices(r, bg, *db));  // nowhere to store them
  }
  {
    r.Settings.openRouterModelsURL = testing::closedPortURL();
    auto db = store::DB::Open(bg, ":memory:");
    ASSERT_TRUE(db);
    EXPECT_TRUE(refreshPrices(r, bg, *db));  // no prices today: not an error
    Runner noRegistry;
    noRegistry.LoadRegistry = [] {
      return core::Result<models::Registry>(core::fail(core::Error("bad yaml")));
    };
    // A registry that cannot be loaded leaves no models to price and is treated like missing
    // prices, not as a failure.
    EXPECT_TRUE(refreshPrices(noRegistry, bg, *db));
  }
}

TEST(Browser, OpenerPerSystem) {
  struct Case {
    std::string os;
    std::vector<std::string> argv;
  };
  const std::string url = "http://127.0.0.1:8082/gui";
  // Only builds the argument list and runs nothing, so each system can be checked on any machine.
  // On Windows, start is built into cmd and is no program of its own, hence the cmd /c.
  for (const auto& c : std::vector<Case>{{"linux", {"xdg-open", url}},
                                         {"freebsd", {"xdg-open", url}},
                                         {"darwin", {"open", url}},
                                         {"windows", {"cmd", "/c", "start", url}}}) {
    SCOPED_TRACE(c.os);
    EXPECT_EQ(browserCommand(c.os, url), c.argv);
  }
}

TEST(Browser, RunsTheOpenerAndToleratesItsAbsence) {
  FakeBin bin(true);
  std::string fifo = bin.dir().join("opened");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Prints each argument followed by a bar. The single bar expected below shows that the address
  // arrived as one argument and nothing came with it.
  bin.add("xdg-open", "printf '%s|' \"$@\" > '" + fifo + "'\n");
  // The reader blocks until the opener opens the pipe, so it runs on a thread of its own.
  auto reading = std::async(std::launch::async, [&] {
    std::ifstream in(fifo);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  });
  openBrowser("http://127.0.0.1:8082/gui");
  // After a timeout the pipe has to be opened once for writing; otherwise the destructor of the
  // future would wait forever for a reader that gets no input.
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::ofstream(fifo) << "";  // release the reader
    FAIL() << "the opener never ran";
  }
  EXPECT_EQ(reading.get(), "http://127.0.0.1:8082/gui|");

  // No xdg-open is added to this folder. Nothing is asserted afterwards: that the call returns is
  // the check.
  FakeBin none(true);
  openBrowser("http://127.0.0.1:8082/gui");  // nothing to run: no error, no wait
}

}  // namespace
}  // namespace korvanta::cli
