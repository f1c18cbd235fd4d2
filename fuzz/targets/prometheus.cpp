// A server's metrics page (Prometheus text exposition), read for the
// prefix-cache counters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bench/load/completion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanta::bench;
  const auto c =
      parsePrefixCacheCounters(std::string_view(reinterpret_cast<const char*>(data), size));
  // The counters feed the cached-token total, which must stay within range.
  const auto total = totalCachedPromptTokens({}, 1000, c.Hits, c.Queries);
  if (total < 0 || total > 1000) __builtin_trap();
  return 0;
}
