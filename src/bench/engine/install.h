// Engine installs and model downloads as child commands: their output is
// echoed and captured, and a pip that refuses an externally managed Python is
// retried with --break-system-packages.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace korvanta::bench {

// Runs cmd; its output goes to err and is captured. A failure is a
// CommandError carrying that output.
core::Status runCommand(const core::Context& ctx, const std::vector<std::string>& cmd,
                        std::ostream& err);
// Runs cmd with output to w (discarded when null). The progress flag turns the
// download tools' progress bars on.
core::Status runCommandWithContextAndOutputMode(const core::Context& ctx,
                                                const std::vector<std::string>& cmd,
                                                std::ostream* w, bool progress);

// cmd with "--break-system-packages" before its last argument (the package).
std::vector<std::string> withBreakSystemPackages(std::vector<std::string> cmd);
// Output of an install that pip refused because the Python is externally managed.
bool isExternallyManagedPython(std::string_view output);

// Runs the install command of vLLM (vllm set) or SGLang with output to err,
// retrying once with --break-system-packages when pip refuses, and repairs
// vLLM's CPU metadata afterwards. Returns the command that succeeded.
core::Result<std::vector<std::string>> installEngine(std::ostream& err, bool vllm,
                                                     std::vector<std::string> cmd);
// The same bound to the command's context: an interrupt ends the install.
core::Result<std::vector<std::string>> installEngine(const core::Context& ctx, std::ostream& err,
                                                     bool vllm, std::vector<std::string> cmd);

}  // namespace korvanta::bench
