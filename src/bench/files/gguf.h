// Finding the GGUF weights file of a downloaded model.
#pragma once

#include <string>
#include <string_view>

namespace korvanta::bench {

// A ".gguf" path as is; otherwise the first file directly in the directory (in
// name order) ending in ".gguf" and naming the quantization, else the first
// ".gguf" file there, else "".
std::string findGGUFFile(const std::string& path, std::string_view quantization);

// "" for a missing path, a file as is; for a directory the first ".gguf" file
// naming the quantization among its own entries, then anywhere below it, then
// the same two searches for any ".gguf" file.
std::string resolveGGUFModelPath(const std::string& path, std::string_view quantization);

}  // namespace korvanta::bench
