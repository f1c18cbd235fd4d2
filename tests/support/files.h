// Reading back what the code under test wrote: whole files, permission bits,
// and every byte below a folder (to look for secrets that must not be there).
#pragma once

#include <string>

namespace korvanta::testing {

std::string readText(const std::string& path);  // "" when unreadable
unsigned fileMode(const std::string& path);     // permission bits; a failed stat fails the test
std::string allText(const std::string& dir);    // every regular file below dir, concatenated

}  // namespace korvanta::testing
