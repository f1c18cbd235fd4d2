// Helpers shared by the registry's source files; not part of the interface.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "models/model.h"

namespace korvanta::models {

// Decodes the YAML document without validation or size correction.
core::Result<Registry> decodeRegistry(std::string_view text);

// The path of models.yaml in the application directory.
core::Result<std::string> registryPath(const settings::Settings& s);

// The part after the last "/" ("Qwen/Qwen3-8B" -> "Qwen3-8B"); the whole text without "/".
std::string_view lastPathPart(std::string_view s);

}  // namespace korvanta::models
