// Command words, usage text and the closest-command suggestion.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::cli {

// The commands listed in the usage text and considered for suggestions.
std::vector<std::string> availableCommands();

void printUsage(std::ostream& out);
int unknownCommand(std::string_view word, std::ostream& err);
std::string findClosestCommand(std::string_view word);
int levenshteinDistance(std::string_view a, std::string_view b);

}  // namespace korvanta::cli
