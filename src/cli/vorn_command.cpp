// The `vorn` command's production wiring: the connector manager for this
// machine plus the pieces that belong to the doctor (where the managed engine
// environments live), then the connector's subcommands.
#include <iostream>

#include "cli/commands.h"
#include "cli/connector/vorn_cmd.h"
#include "cli/diagnose.h"

namespace korvanta::cli {

vornexManager commandVornexManager() {
  vornexManager m = newVornexManager();
  m.prep.managedVLLMDir = [](std::string_view home, const hardware::Host& host) {
    return managedVenvDir(home, "vllm", host);
  };
  // Wiring point for the doctor's repairs and the GPU process inspection
  // (cli/repair): m.prep.fixDependencies, m.listGPUProcesses and
  // m.terminateGPUProcess stay absent until they are bound here.
  return m;
}

int runVornex(const core::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err) {
  return runVornexWith(ctx, defaultVornexModelLister(), args, in, out, commandVornexManager(), err);
}

int vornCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                std::ostream& err) {
  return runVornex(ctx, args, r.In ? *r.In : std::cin, out, err);
}

}  // namespace korvanta::cli
