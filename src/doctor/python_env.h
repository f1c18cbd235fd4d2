// Python as the environment check and the repairs need it: the finder (3.9 or
// newer), the interpreter inside a virtual environment, and the
// development-header probe. Where the managed environments themselves live is
// bench/engine/managed_venv.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace korvanta::doctor {

// The first Python >= 3.9 on the search path (and, on Windows, the usual
// install folders). Each candidate is asked for its version within ctx.
core::Result<std::string> resolveWorkingPython(const core::Context& ctx, std::string_view os);
// The same without an end.
core::Result<std::string> resolveWorkingPython(std::string_view os);

// Whether a "--version" text names Python 3.9 or newer; the reason when not.
std::pair<bool, std::string> checkPythonVersionMin(std::string_view version);

// The interpreter inside a virtual environment for the given OS.
std::string venvPython(std::string_view venvDir, std::string_view os);

// Whether Python.h is installed for the interpreter, and where.
std::pair<bool, std::string> checkPythonDevHeaders(const std::string& python);

// A plain command line.
core::Command commandFor(std::string program, std::vector<std::string> args);

}  // namespace korvanta::doctor
