// The worker machine of the manager's tests with the `vorn` command to drive
// it: each call runs the subcommand in its args against the scripted manager.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "../vornex/manager/worker_fixture.h"
#include "cli/vorn/vorn_cmd.h"

namespace korvanta::cli::testing {

struct VornWorker : vornex::testing::Worker {
  using Worker::Worker;

  struct Run {
    int code = 0;
    std::string out;
    std::string err;
  };
  Run vorn(const std::vector<std::string>& args, const std::string& input = "",
           const core::Context& ctx = core::Context::background()) const {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = runVornexWith(ctx, defaultVornexModelLister(), args, in, out, s.m, err);
    return {code, out.str(), err.str()};
  }
};

}  // namespace korvanta::cli::testing
