// Helpers shared by the registry's source files; not part of the interface.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "models/model.h"

namespace korvanta::models {

// yaml-cpp 0.7 loops forever on some malformed documents, more than a check of
// the text can foresee: the reading gets a time limit, far above what a real
// registry needs.
inline constexpr std::chrono::milliseconds kRegistryReadLimit{10000};

// Decodes the YAML document without validation or size correction: refuses
// what yaml-cpp is known to loop on, then parses within limit.
core::Result<Registry> decodeRegistry(std::string_view text,
                                      std::chrono::milliseconds limit = kRegistryReadLimit);
// yaml-cpp's reading of the document, unbounded.
core::Result<Registry> parseRegistryYAML(std::string_view text);
// parseRegistryYAML in a child process that is killed at the limit, where the
// platform has one (fork); directly elsewhere.
core::Result<Registry> parseWithin(std::string_view text, std::chrono::milliseconds limit);

// The path of models.yaml in the application directory.
core::Result<std::string> registryPath(const settings::Settings& s);

// The part after the last "/" ("Qwen/Qwen3-8B" -> "Qwen3-8B"); the whole text without "/".
std::string_view lastPathPart(std::string_view s);

}  // namespace korvanta::models
