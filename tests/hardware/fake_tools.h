// Tools for scanner tests that never start a process.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "core/strings.h"
#include "hardware/scan.h"

namespace korvanta::hardware::testing {

// Tools where only the named programs exist; run answers from a table keyed by
// the program and its first argument ("" for none).
struct FakeTools {
  std::map<std::string, std::string> onPath;
  std::map<std::pair<std::string, std::string>, core::CommandOutput> outputs;

  Tools tools() const {
    return Tools{[this](const std::string& name) -> core::Result<std::string> {
                   auto it = onPath.find(name);
                   if (it == onPath.end()) {
                     return core::fail(core::errorf("exec: {}: executable file not found in $PATH",
                                                    core::quote(name)));
                   }
                   return it->second;
                 },
                 [this](const core::Context&, const core::Command& cmd) {
                   auto key = std::make_pair(cmd.program, cmd.args.empty() ? "" : cmd.args[0]);
                   auto it = outputs.find(key);
                   if (it != outputs.end()) return it->second;
                   core::CommandOutput out;
                   out.status = core::fail(core::errorf(
                       "exec: {}: executable file not found in $PATH", core::quote(cmd.program)));
                   return out;
                 }};
  }
};

inline core::CommandOutput output(std::string text) {
  core::CommandOutput out;
  out.out = std::move(text);
  out.exitCode = 0;
  return out;
}

}  // namespace korvanta::hardware::testing
