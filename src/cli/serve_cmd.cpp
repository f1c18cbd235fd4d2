/*
 * Runs the HTTP API and the dashboard on a loopback address, either headless or with a browser
 * opened on it. Both commands share the flag parsing, and both ways of serving build the server
 * from the same options, which tie together the runner's operations, the settings and the
 * database. The order is fixed: check the address and the pages, open the database, refresh
 * prices, create the server, listen, serve. Teardown runs backwards, the server before the
 * database it refers to, and ends the capture of standard error before a final error is printed.
 */
#include "cli/serve_cmd.h"

#include <fmt/core.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "appdirs/appdirs.h"
#include "cli/commands.h"
#include "cli/dashboard_run.h"
#include "core/ansi.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/strings.h"
#include "doctor/probes.h"
#include "hardware/scan.h"
#include "models/hub.h"
#include "pricing/pricing.h"
#include "report/client.h"
#include "server/access.h"
#include "server/bind.h"
#include "server/log_broker.h"
#include "server/vornex.h"

namespace korvanta::cli {

namespace {

using core::ansi::kBoldCyan;
using core::ansi::kBoldGreen;
using core::ansi::kReset;

// Filled only when parseServeFlags returns nullopt; addr is then trimmed and has passed the
// loopback check.
struct ServeFlags {
  std::string addr;
  std::string db;
};

// Parses the command's flags; the exit code when the command ends here.
std::optional<int> parseServeFlags(const settings::Settings& s, const std::string& name,
                                   const std::string& defaultAddr, const std::string& addrHelp,
                                   const Args& args, std::ostream& err, ServeFlags& flags) {
  auto dbPath = appdirs::File(s, "korvanta.db");
  if (!dbPath) {
    err << dbPath.error().message() << "\n";
    return 1;
  }
  core::FlagSet fs(name);
  fs.setOutput(err);
  auto* addr = fs.String("addr", defaultAddr, addrHelp);
  auto* db = fs.String("db", *dbPath, "sqlite database path");
  // Exit code 2 stands for flags that do not parse, 1 for a value that is refused.
  if (!fs.parse(args)) return 2;
  if (auto ok = server::validateLoopbackBind(*addr); !ok) {
    err << ok.error().message() << "\n";
    return 1;
  }
  // A configured token is checked before the database is opened, and the message names the
  // variable to correct.
  if (!s.dashboardToken.empty()) {
    if (auto ok = server::checkLaunchToken(s.dashboardToken); !ok) {
      err << "KORVANTA_DASHBOARD_TOKEN: " << ok.error().message() << "\n";
      return 1;
    }
  }
  flags = {core::trim(*addr), *db};
  return std::nullopt;
}

// The browser is started with a page of ours that forwards to the address, not
// with the address itself: every local user can read a command line (the
// opener's, the browser's), the page only its owner.
std::optional<std::string> writeLaunchPage(const settings::Settings& s, const std::string& url) {
  auto path = appdirs::File(s, "gui-launch.html");
  // The directory must exist before the page is written. Any failure gives nullopt, which costs
  // just the automatic opening: guiCommand still prints the URL.
  if (!path || !appdirs::Ensure(s)) return std::nullopt;
  std::string html = fmt::format(
      "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" "
      "content=\"0;url={0}\">\n<title>Korvanta</title>\n<a href=\"{0}\">Open the Korvanta "
      "dashboard</a>\n",
      url);
  if (!core::writeFileAtomic(*path, html, 0600)) return std::nullopt;
  return *path;
}

}  // namespace

// The options keep pointers to err and db, so both must outlive the server built from them. The
// runner, the hub addresses and the settings used by the callbacks are copied.
server::Options serverOptions(const Runner& r, std::ostream& err, store::DB& db) {
  const settings::Settings& s = r.Settings;
  auto hubs = models::HubOptions::fromSettings(s);
  server::Options o;
  o.HuggingFaceURL = hubs.huggingFace;
  o.ModelScopeURL = hubs.modelScope;
  o.ResultsServiceURL = hubs.resultsService;
  if (auto key = appdirs::File(s, "korvanta-key.json")) o.KeyFile = *key;
  o.OS = hardware::runtimeOS();
  o.ScanHost = r.ScanHost;
  o.LoadRegistry = r.LoadRegistry;
  o.FetchUnofficialModels = [hubs](const core::Context& ctx) {
    return models::FetchUnofficialModels(ctx, hubs.resultsService, hubs);
  };
  o.Doctor = doctor::machineProbes();
  o.ModelStorageDir = [s] { return appdirs::ModelStorageDir(s); };
  // Shared by the callback and its copies, so the state lives as long as any of them and all
  // dashboard runs work on the same object.
  auto run = std::make_shared<DashboardRun>();
  run->runner = r;
  run->db = &db;
  run->log = &err;
  run->hostKeyFile = o.KeyFile;
  // A blank setting counts as unset, and guest keys then use the same file as the host key.
  run->guestKeyFile = core::trim(s.keyFile).empty() ? o.KeyFile : core::trim(s.keyFile);
  run->fetchUnofficialModels = o.FetchUnofficialModels;
  run->client.BaseURL = s.resultsServiceURL;
  run->client.ClientSecret =
      s.clientTOTPSecret.empty() ? report::builtInClientSecret() : s.clientTOTPSecret;
  o.RunBench = [run](const core::Context& ctx, const server::RunBenchRequest& req) {
    runDashboardBench(*run, ctx, req);
  };
  o.VornexEnabled = s.connectorEnabled;
  if (o.VornexEnabled) {
    o.Vornex = server::newSystemVornexController({.ServerURL = s.vornServerURL,
                                                  .ModelsURL = s.vornModelsURL,
                                                  .CatalogURL = s.vornCatalogURL});
  }
  o.Err = &err;
  // This is why serveAPI and guiCommand call StopStderrCapture before their last errors are
  // reported.
  o.CaptureStderr = true;
  o.Token = s.dashboardToken;
  return o;
}

// Without a registry there is nothing to look prices up for, so a missing or failing loader counts
// as success and stored prices stay as they are. A failed sync is returned: serveAPI stops on it,
// guiCommand carries on.
core::Status refreshPrices(const Runner& r, const core::Context& ctx, store::DB& db) {
  if (!r.LoadRegistry) return {};
  auto registry = r.LoadRegistry();
  if (!registry) return {};
  return pricing::SyncPrices(ctx, db, registry->Models, r.Settings.openRouterModelsURL);
}

core::Status serveAPI(const Runner& r, std::ostream& out, std::ostream& err,
                      const core::Context& ctx, const std::string& address,
                      const std::string& dbPath) {
  if (auto ok = server::validateLoopbackBind(address); !ok) return ok;
  if (auto ok = server::ParsePages(); !ok) return ok;
  auto db = store::DB::Open(ctx, dbPath);
  if (!db) return core::fail(db.error());
  if (auto ok = refreshPrices(r, ctx, *db); !ok) return ok;
  auto srv = server::New(*db, serverOptions(r, err, *db));
  auto served = srv->Listen(address);
  // The address is printed after listening because the real port is known only then. A failed
  // Listen skips this block but still goes through the teardown below, so served carries the error
  // of whichever step failed.
  if (served) {
    // The token is the way in for the owner's browser and scripts alike.
    out << fmt::format("Korvanta API on http://{} (dashboard: {}; scripts send "
                       "\"Authorization: Bearer {}\")\n",
                       srv->Addr(), srv->OwnerURL("/gui"), srv->Token());
    out.flush();
    served = srv->Serve(ctx);
  }
  // The server holds a reference to the database, so it must be gone before Close.
  srv.reset();
  (void)db->Close();
  // What is said from here on (the error above, above all) goes straight out.
  server::StopStderrCapture();
  return served;
}

int serveCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                 std::ostream& err) {
  ServeFlags flags;
  if (auto code = parseServeFlags(r.Settings, "serve", "127.0.0.1:8080", "loopback listen address",
                                  args, err, flags)) {
    return *code;
  }
  if (!r.Serve) {
    err << "serve is not configured\n";
    return 1;
  }
  if (auto ok = r.Serve(ctx, flags.addr, flags.db, out); !ok) {
    err << ok.error().message() << "\n";
    return 1;
  }
  return 0;
}

// Unlike serveAPI it goes on when prices cannot be refreshed, and a second thread opens the
// browser while this one serves. Its default port differs from that of serve, so the two defaults
// do not collide.
int guiCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
               std::ostream& err) {
  ServeFlags flags;
  if (auto code = parseServeFlags(r.Settings, "gui", "127.0.0.1:8082", "listen address", args, err,
                                  flags)) {
    return *code;
  }
  // A page that does not parse stops the program before it serves anything.
  if (auto ok = server::ParsePages(); !ok) {
    err << ok.error().message() << "\n";
    return 1;
  }
  auto db = store::DB::Open(ctx, flags.db);
  if (!db) {
    err << fmt::format("failed to open database: {}\n", db.error().message());
    return 1;
  }
  (void)refreshPrices(r, ctx, *db);  // the dashboard works with the prices it has
  auto srv = server::New(*db, serverOptions(r, err, *db));
  if (auto ok = srv->Listen(flags.addr); !ok) {
    // The capture ends first so that the message is not caught by it. On this early return srv,
    // declared after db, is destroyed before it.
    server::StopStderrCapture();
    err << fmt::format("server error: {}\n", ok.error().message());
    return 1;
  }
  // The bound address: with port 0 only the listener knows the real port.
  std::string addr = srv->Addr();
  out << fmt::format("{}🚀 Starting Korvanta GUI Dashboard on {} (DB: {})...{}\n", kBoldCyan, addr,
                     flags.db, kReset);
  out.flush();
  std::string url = srv->OwnerURL("/gui");
  auto launchPage = writeLaunchPage(r.Settings, url);
  core::CancelScope serving(ctx);  // no browser for a server that has already stopped
  // Waits a second so that Serve, called below on the main thread, can start answering. If the
  // serving context is cancelled in that time, the thread ends without printing or opening
  // anything.
  std::jthread browser([&out, url, launchPage, wait = serving.context()] {
    if (wait.waitFor(std::chrono::seconds(1))) return;
    out << fmt::format("\n{}🌐 Opening browser to Dashboard: {}{}\n\n", kBoldGreen, url, kReset);
    out.flush();
    if (launchPage) openBrowser("file://" + *launchPage);
  });
  auto served = srv->Serve(ctx);
  // Cancelling before the join wakes a thread that is still waiting. Without it, a server that
  // failed at once would hold up the exit for the rest of the second and then get a browser opened
  // on it.
  serving.context().cancel();
  browser.join();
  // Removed after the join, so the thread cannot hand the browser a page that is already deleted.
  // A failed removal is ignored and leaves the exit code alone.
  if (launchPage) {
    std::error_code ec;
    std::filesystem::remove(*launchPage, ec);
  }
  srv.reset();
  (void)db->Close();
  server::StopStderrCapture();
  if (!served) {
    err << fmt::format("server error: {}\n", served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace korvanta::cli
