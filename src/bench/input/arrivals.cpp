/*
 * Converts the arrival pattern between text and enum; the names toString returns are ones
 * ParseArrivals accepts, and unsupported text becomes an error quoting the original input.
 */
#include "bench/input/arrivals.h"

#include "core/strings.h"

namespace korvanta::bench {

core::Result<Arrivals> ParseArrivals(std::string_view text) {
  const std::string a = core::toLower(core::trimView(text));
  if (a.empty() || a == "poisson") return Arrivals::Poisson;
  if (a == "constant") return Arrivals::Constant;
  return core::fail(core::errorf("unsupported arrival pattern {}", core::quote(text)));
}

std::string_view toString(Arrivals a) { return a == Arrivals::Constant ? "constant" : "poisson"; }

}  // namespace korvanta::bench
