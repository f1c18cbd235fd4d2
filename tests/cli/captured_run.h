// A command run through a Runner, with what it printed on each stream.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/runner.h"

namespace korvanta::cli {

struct Run {
  int code;
  std::string out, err;
};

inline Run run(const Runner& r, std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = r.RunContext(core::Context::background(), args, out, err);
  return {code, out.str(), err.str()};
}

}  // namespace korvanta::cli
