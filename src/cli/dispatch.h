// Command words, usage text and the closest-command suggestion.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::cli {

// The commands listed in the usage text and considered for suggestions; "vorn"
// only while the connector is enabled (Settings::connectorEnabled).
std::vector<std::string> availableCommands(bool connector);

void printUsage(std::ostream& out, bool connector);
int unknownCommand(std::string_view word, std::ostream& err, bool connector);
std::string findClosestCommand(std::string_view word, bool connector);
int levenshteinDistance(std::string_view a, std::string_view b);

}  // namespace korvanta::cli
