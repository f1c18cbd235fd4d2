// A shell script as a command: the tests' way to make a child do anything.
#pragma once

#include <string>

#include "core/process.h"

namespace korvanta::core::coretest {

inline Command shell(std::string script) { return command("sh", {"-c", std::move(script)}); }

}  // namespace korvanta::core::coretest
