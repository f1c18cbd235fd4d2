// Every command: (runner, arguments after the command word, out, err) -> exit code.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/runner.h"
#include "core/context.h"

namespace korvanta::cli {

using Args = std::vector<std::string>;

int scanCommand(const Runner& r, const Args& args, std::ostream& out, std::ostream& err);
int fitCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
               std::ostream& err);
int benchCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                 std::ostream& err);
int doctorCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                  std::ostream& err);
int loginCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                 std::ostream& err);
int logoutCommand(const Runner& r, const Args& args, std::ostream& out, std::ostream& err);
int powerCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                 std::ostream& err);
// The worker-network connector (vorn_command.cpp).
int vornCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                std::ostream& err);

int serveCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                 std::ostream& err);
int guiCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
               std::ostream& err);

void printHostSummary(const hardware::Host& host, std::ostream& out);

// Flushes out and, when writing failed (a full device, a closed pipe), prints
// "WHAT: REASON" on err and returns true. Standard output is buffered, so a
// failure often shows only at the flush.
bool outputFailed(std::ostream& out, std::ostream& err, std::string_view what);

}  // namespace korvanta::cli
