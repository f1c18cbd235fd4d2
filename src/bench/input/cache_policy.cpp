/*
 * Converts the cache policy between text and enum, each name parsing back to its own value;
 * unsupported text is an error.
 */
#include "bench/input/cache_policy.h"

#include "core/strings.h"

namespace korvanta::bench {

core::Result<CachePolicy> ParseCachePolicy(std::string_view text) {
  std::string p = core::toLower(core::trimView(text));
  if (p.empty() || p == "keep") return CachePolicy::Keep;
  if (p == "lru") return CachePolicy::LRU;
  if (p == "after-bench") return CachePolicy::AfterBench;
  return core::fail(core::errorf("unsupported cache policy {}", core::quote(text)));
}

std::string_view toString(CachePolicy p) {
  switch (p) {
    case CachePolicy::LRU:
      return "lru";
    case CachePolicy::AfterBench:
      return "after-bench";
    // Leaves the switch for the shared return, which also serves values outside the enumerators.
    case CachePolicy::Keep:
      break;
  }
  return "keep";
}

}  // namespace korvanta::bench
