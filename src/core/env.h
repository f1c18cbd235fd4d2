// Environment and executable lookup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanta::core {

// The variable's value, or nullopt when unset.
std::optional<std::string> lookupEnv(std::string_view name);
// The variable's value, or "" when unset.
std::string getEnv(std::string_view name);

// Searches PATH like exec.LookPath: a name with a slash is checked as is;
// returns the path of an executable regular file, or "" when none is found.
std::string lookPath(std::string_view name);

// How every package finds an executable by name: its path, or an error saying
// why there is none. Tables of replaceable operations hold one so that tests
// decide which tools exist.
using LookPathFunc = std::function<Result<std::string>(const std::string& name)>;

// lookPath as a LookPathFunc: a missing executable is the error
// "exec: NAME: executable file not found in $PATH".
Result<std::string> systemLookPath(const std::string& name);

// The user's home directory ($HOME, else the password database), "" if unknown.
std::string homeDir();

}  // namespace korvanta::core
