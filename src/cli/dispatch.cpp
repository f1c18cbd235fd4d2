/*
 * Turns a command line into an exit code. Runner::RunContext passes the arguments to
 * dispatchCommand, which looks the first word up in a static table and calls the handler found
 * there with the remaining words. After a successful command, finishOutput flushes the output
 * stream and turns a lost write into exit code 1. Words the table does not hold, and the
 * connector's words while it is disabled, end in unknownCommand, which prints the closest command,
 * if one is near enough, and the usage text.
 */
#include "cli/dispatch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "cli/commands.h"
#include "cli/runner.h"
#include "core/build_info.h"
#include "core/strings.h"

namespace korvanta::cli {

std::string_view versionText() { return core::buildVersion(); }

std::vector<std::string> availableCommands(bool connector) {
  // Order matters to findClosestCommand, which takes the first entry that starts with the word:
  // "lo" suggests "login", not "logout". The aliases "check-env" and "vornex" work but are not
  // listed here.
  std::vector<std::string> cmds = {"scan",  "fit",    "auto", "bench", "power",
                                   "serve", "doctor", "gui",  "login", "logout"};
  if (connector) cmds.push_back("vorn");
  return cmds;
}

void printUsage(std::ostream& out, bool connector) {
  out << "usage: korvanta <command> [flags]\n";
  out << "commands: " << core::join(availableCommands(connector), ", ") << "\n";
}

bool outputFailed(std::ostream& out, std::ostream& err, std::string_view what) {
  // Cleared first so that a leftover errno from earlier calls is not reported as the cause. If it
  // is still 0 after a failed flush, the generic text is printed.
  errno = 0;
  out.flush();
  if (out) return false;
  const int e = errno;
  err << what << ": " << (e != 0 ? std::strerror(e) : "output error") << "\n";
  return true;
}

int levenshteinDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits between the first i bytes of a and the first j bytes of b, so
  // row 0 and column 0 are plain insertions or deletions. "srve" and "serve" give 1, for the one
  // inserted "e".
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
    }
  }
  return d[a.size()][b.size()];
}

std::string findClosestCommand(std::string_view word, bool connector) {
  std::string best;
  int bestDist = 999;
  for (const auto& cmd : availableCommands(connector)) {
    // A prefix wins over any distance, but a single letter is too little to count as one and goes
    // through the distance test.
    if (word.size() > 1 && cmd.starts_with(word)) return cmd;
    int d = levenshteinDistance(word, cmd);
    // More than 3 edits gives no suggestion, and the strict comparison keeps the earlier command
    // on a tie. "srve" first picks "scan" at 3, then "serve" at 1.
    if (d <= 3 && d < bestDist) {
      bestDist = d;
      best = cmd;
    }
  }
  return best;
}

int unknownCommand(std::string_view word, std::ostream& err, bool connector) {
  auto suggestion = findClosestCommand(word, connector);
  if (!suggestion.empty()) {
    err << "unknown command " << core::quote(word) << ". Did you mean " << core::quote(suggestion)
        << "?\n";
  } else {
    err << "unknown command " << core::quote(word) << "\n";
  }
  printUsage(err, connector);
  return 2;
}

namespace {

using Handler = std::function<int(const Runner&, const core::Context&, const Args&, std::ostream&,
                                  std::ostream&)>;

// Adapts a command that takes no context to the common Handler signature by dropping that
// argument.
Handler plain(int (*fn)(const Runner&, const Args&, std::ostream&, std::ostream&)) {
  return [fn](const Runner& r, const core::Context&, const Args& a, std::ostream& out,
              std::ostream& err) { return fn(r, a, out, err); };
}

const std::map<std::string, Handler>& commandTable() {
  static const std::map<std::string, Handler> table = [] {
    std::map<std::string, Handler> t;
    t["scan"] = plain(scanCommand);
    t["fit"] = fitCommand;
    t["bench"] = benchCommand;
    t["auto"] = [](const Runner& r, const core::Context& ctx, const Args& a, std::ostream& out,
                   std::ostream& err) {
      // "--auto" goes in front of the user's own flags, so "auto X" runs as "bench --auto X".
      Args withAuto = {"--auto"};
      withAuto.insert(withAuto.end(), a.begin(), a.end());
      // The lookup happens when the command runs, after the static table is complete; entering
      // commandTable() again during its initialisation would be undefined behaviour.
      return commandTable().at("bench")(r, ctx, withAuto, out, err);
    };
    t["power"] = powerCommand;
    t["serve"] = serveCommand;
    t["doctor"] = doctorCommand;
    t["check-env"] = [](const Runner& r, const core::Context& ctx, const Args& a, std::ostream& out,
                        std::ostream& err) {
      return commandTable().at("doctor")(r, ctx, a, out, err);
    };
    t["gui"] = guiCommand;
    t["login"] = loginCommand;
    t["logout"] = plain(logoutCommand);
    t["vorn"] = vornCommand;
    t["vornex"] = [](const Runner& r, const core::Context& ctx, const Args& a, std::ostream& out,
                     std::ostream& err) { return commandTable().at("vorn")(r, ctx, a, out, err); };
    return t;
  }();
  return table;
}

// A command that succeeded but whose output did not reach its destination has
// failed: the flush belongs to the command's outcome.
int finishOutput(int code, std::ostream& out, std::ostream& err) {
  // A command that already failed keeps its own code, without a second message about the output.
  if (code != 0) return code;
  return outputFailed(out, err, "write standard output") ? 1 : 0;
}

int dispatchCommand(const Runner& r, const core::Context& ctx, const std::vector<std::string>& args,
                    std::ostream& out, std::ostream& err) {
  const bool connector = r.Settings.connectorEnabled;
  if (args.empty()) {
    printUsage(err, connector);
    return 2;
  }
  const std::string& word = args[0];
  if (word == "-v" || word == "--version" || word == "version") {
    out << versionText() << "\n";
    return 0;
  }
  // The table holds both words whatever the setting, so this test has to come before the lookup.
  if ((word == "vorn" || word == "vornex") && !connector) {
    return unknownCommand(word, err, connector);
  }
  auto& table = commandTable();
  auto it = table.find(word);
  if (it == table.end()) return unknownCommand(word, err, connector);
  Args rest(args.begin() + 1, args.end());
  return it->second(r, ctx, rest, out, err);
}

}  // namespace

int Runner::RunContext(const core::Context& ctx, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err) const {
  return finishOutput(dispatchCommand(*this, ctx, args, out, err), out, err);
}

}  // namespace korvanta::cli
