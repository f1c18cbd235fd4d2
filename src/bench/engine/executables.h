// Finding an engine or tool executable: the system search path first, then the
// places the product's own engine environments keep it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"

namespace korvanta::bench {

// Where the product's own environments keep a tool when it is not on the search
// path, in the order they are tried. getenv reads LOCALAPPDATA / ProgramFiles.
std::vector<std::string> fallbackExecutableCandidates(
    std::string_view name, const std::string& home,
    const std::function<std::optional<std::string>(std::string_view)>& getenv);

// Looks the name up (the system search path unless lookup is given), preferring
// "hf" for "huggingface-cli", refusing SGLang inside a shared vLLM environment,
// then trying the fallback candidates.
core::Result<std::string> lookPathWithVLLMMetalFallback(const std::string& name,
                                                        const core::LookPathFunc& lookup = {});

}  // namespace korvanta::bench
