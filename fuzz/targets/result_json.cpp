// Benchmark result documents, as read back from files and the results
// service; a decoded document must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "result/result.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanta::result;
  auto r = fromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) (void)toJSON(*r);
  return 0;
}
