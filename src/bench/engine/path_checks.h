// Whether a path names an existing file or folder (following links), as the
// executable lookups and the server environment ask it.
#pragma once

#include <string>

namespace korvanta::bench {

// Exists and is not a folder; false for "".
bool isRegularFile(const std::string& path);
// Exists and is a folder; false for "".
bool isDirectory(const std::string& path);

}  // namespace korvanta::bench
