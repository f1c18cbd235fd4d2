// Environment and executable lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanta::core {

// The variable's value, or nullopt when unset.
std::optional<std::string> lookupEnv(std::string_view name);
// The variable's value, or "" when unset.
std::string getEnv(std::string_view name);

// Searches PATH like exec.LookPath: a name with a slash is checked as is;
// returns the path of an executable regular file, or "" when none is found.
std::string lookPath(std::string_view name);

// The user's home directory ($HOME, else the password database), "" if unknown.
std::string homeDir();

}  // namespace korvanta::core
