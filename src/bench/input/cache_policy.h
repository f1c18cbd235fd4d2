// What to do with downloaded model weights.
#pragma once

#include <string_view>

#include "core/error.h"

namespace korvanta::bench {

enum class CachePolicy { Keep, LRU, AfterBench };

std::string_view toString(CachePolicy p);  // "keep" / "lru" / "after-bench"
core::Result<CachePolicy> ParseCachePolicy(std::string_view text);

}  // namespace korvanta::bench
