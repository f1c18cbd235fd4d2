// The `vorn` command's production wiring: the connector manager for this
// machine, with the dependency repair answering its prompts from the command's
// input, then the connector's subcommands.
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/terminal.h"
#include "cli/vorn/vorn_cmd.h"
#include "doctor/repair/repair.h"

namespace korvanta::cli {
namespace {

vornex::vornexManager commandVornexManager(const Runner& r, const core::Context& ctx,
                                           std::istream& in) {
  vornex::vornexManager m = vornex::newVornexManager(r.Settings);
  std::function<bool()> terminal = r.IsTerminal;
  if (!terminal) terminal = [] { return isTerminal(); };
  auto env =
      std::make_shared<doctor::RepairEnv>(doctor::defaultRepairEnv(r.Settings, &in, terminal));
  env->ctx = ctx;
  m.prep.fixDependencies = [env](std::ostream& w, std::string_view source, std::string_view engine,
                                 bool cpuOnly, const hardware::Host& host) {
    return doctor::fixDependencies(*env, w, source, engine, cpuOnly, host);
  };
  // The API key prompt reads the program's own standard input.
  if (!r.In) m.hideTyping = [ctx] { return std::make_shared<HiddenInput>(ctx); };
  return m;
}

}  // namespace

int vornCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                std::ostream& err) {
  std::istream& in = r.In ? *r.In : std::cin;
  return runVornexWith(ctx, defaultVornexModelLister(), args, in, out,
                       commandVornexManager(r, ctx, in), err);
}

}  // namespace korvanta::cli
