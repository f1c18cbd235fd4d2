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

// The engine's version in its version output: llama.cpp's build as its
// releases name it with the commit ("b4748 (c392e5094)", or "b4748" when the
// commit is unknown); Ollama's "version is X"; a line holding only a version
// (vLLM, SGLang); else the first version-like number, else the whole output
// trimmed.
std::string parseVersionOutput(std::string_view output);

// The interpreter of the environment an engine executable lives in, "" when the
// environment has none.
std::string engineEnvironmentPython(const std::string& executable);

// The installed engine's version, "" whenever it cannot be determined; engine
// is the executable that serves it ("llama-server").
std::string detectCommandVersion(const std::string& engine, const core::LookPathFunc& lookup,
                                 const hardware::HostScanFunc& scanHost);
// The same bound to the command's context: an interrupt ends the probe.
std::string detectCommandVersion(const core::Context& ctx, const std::string& engine,
                                 const core::LookPathFunc& lookup,
                                 const hardware::HostScanFunc& scanHost);

// The installed engine's own "--help" text (both streams), "" when it cannot
// be run or does not answer within a few seconds: which options this build
// takes, for the builds whose spelling changed.
std::string detectCommandHelp(const core::Context& ctx, const std::string& engine,
                              const core::LookPathFunc& lookup);

}  // namespace korvanta::bench
