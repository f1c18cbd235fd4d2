// The version of an installed engine, read from the engine itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bench/engine/executables.h"
#include "core/context.h"
#include "core/error.h"
#include "hardware/host.h"

namespace korvanta::bench {

// The version number in a tool's version output, else the whole output trimmed.
std::string parseVersionOutput(std::string_view output);

// The interpreter of the environment an engine executable lives in, "" when the
// environment has none.
std::string engineEnvironmentPython(const std::string& executable);

// The installed engine's version, "" whenever it cannot be determined.
std::string detectCommandVersion(const std::string& engine, const ExecutableLookup& lookup,
                                 const std::function<core::Result<hardware::Host>()>& scanHost);
// The same bound to the command's context: an interrupt ends the probe.
std::string detectCommandVersion(const core::Context& ctx, const std::string& engine,
                                 const ExecutableLookup& lookup,
                                 const std::function<core::Result<hardware::Host>()>& scanHost);

}  // namespace korvanta::bench
