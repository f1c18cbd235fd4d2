// The local server commands: `serve` (the JSON API; it prints its address with
// the launch token) and `gui` (the same with a banner and the dashboard opened
// in the browser through that address), the production Serve operation, and
// the browser opener.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/runner.h"
#include "core/context.h"
#include "core/error.h"
#include "server/server.h"
#include "store/store.h"

namespace korvanta::cli {

// The server's operations and outside addresses, taken from the runner and the
// environment; dashboard runs store their results in db and log to err.
server::Options serverOptions(const Runner& r, std::ostream& err, store::DB& db);

// Stores fresh market prices of the registry's models: a registry or download
// failure is silent, a failure to store is returned.
core::Status refreshPrices(const Runner& r, const core::Context& ctx, store::DB& db);

// The production Serve: check the address, open the database, refresh prices,
// say on out where the server listens (with the launch token), serve until ctx
// ends or the listener fails.
core::Status serveAPI(const Runner& r, std::ostream& out, std::ostream& err,
                      const core::Context& ctx, const std::string& address,
                      const std::string& dbPath);

// The program and arguments that open url on the given system ("linux",
// "darwin", "windows", ...).
std::vector<std::string> browserCommand(const std::string& os, const std::string& url);

// Opens url in the user's browser without waiting; a missing or failing
// opener is ignored.
void openBrowser(const std::string& url);

}  // namespace korvanta::cli
