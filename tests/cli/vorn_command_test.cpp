// The `vorn` command as the dispatcher reaches it, and the worker-network
// model list that other commands look up only when an address is configured.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/runner.h"
#include "core/process.h"
#include "settings/settings.h"
#include "vornex/feature.h"

namespace korvanta::cli {
namespace {

// Covers the `vorn` command at two depths: most checks call the Runner in-process through run(),
// which turns each dispatch into an exit code and two captured strings, while the last test starts
// the built program. Both command tests branch on vornex::Enabled(), because a build without the
// feature must reject the command with exit code 2. The remaining test inspects what
// defaultRunner() builds from the settings and dispatches nothing.
struct Out {
  int code;
  std::string out;
  std::string err;
};

Out run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  std::istringstream in;
  Runner r;
  // The empty stream makes a command that reads input reach end of file at once instead of waiting
  // on the terminal.
  r.In = &in;
  int code = r.RunContext(core::Context::background(), args, out, err);
  return {code, out.str(), err.str()};
}

TEST(VornCommand, DispatchedUnderBothNamesWhileEnabled) {
  if (!vornex::Enabled()) {
    EXPECT_EQ(run({"vorn"}).code, 2);
    EXPECT_NE(run({"vorn"}).err.find("unknown command \"vorn\""), std::string::npos);
    return;
  }
  // The bare command prints its help as an error; this text is then the reference that the
  // explicit help must reproduce on standard output.
  auto none = run({"vorn"});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(none.err.starts_with("Vorn worker and model-service management\n")) << none.err;
  for (const char* word : {"vorn", "vornex"}) {
    SCOPED_TRACE(word);
    auto help = run({word, "help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, none.err);
    auto unknown = run({word, "bogus"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_TRUE(unknown.err.starts_with("unknown vorn action \"bogus\"\nVorn worker"))
        << unknown.err;
    auto usage = run({word, "logs", "--lines", "0"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.err, "Vorn logs failed: --lines must be greater than zero\n");
  }
}

TEST(VornCommand, ModelListLookedUpOnlyWithAnAddress) {
  settings::Settings s;
  s.vornModelsURL = "";
  std::ostringstream err;
  EXPECT_FALSE(defaultRunner(s, err).VornexModels);
  // Only the presence of the lookup is checked; it is not called here, so nothing has to listen at
  // this address.
  s.vornModelsURL = "http://127.0.0.1:1/graphql";
  EXPECT_TRUE(defaultRunner(s, err).VornexModels);
}

TEST(VornCommand, BinaryShowsHelpAndUsage) {
  core::Command cmd;
  cmd.program = KORVANTA_BINARY;
  cmd.args = {"vorn", "--help"};
  auto r = core::run(core::Context::background(), cmd);
  if (!vornex::Enabled()) {
    EXPECT_EQ(r.exitCode, 2);
    return;
  }
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(
      r.out.starts_with("Vorn worker and model-service management\n\nUsage:\n  korvanta "
                        "vorn <command> [flags]\n"))
      << r.out;
  // A subcommand's -h counts as a usage error, with exit code 2 and text on standard error, unlike
  // the top-level --help. The usage names `vorn` even when called as `vornex`.
  cmd.args = {"vornex", "start", "-h"};
  r = core::run(core::Context::background(), cmd);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.err.starts_with("Usage of vorn start:\n")) << r.err;
}

}  // namespace
}  // namespace korvanta::cli
