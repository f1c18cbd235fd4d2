// When the requests of an open-loop run are due: as a Poisson process (the
// independent users a public service sees) or evenly spaced.
#pragma once

#include <string_view>

#include "core/error.h"

namespace korvanta::bench {

enum class Arrivals { Poisson, Constant };

std::string_view toString(Arrivals a);  // "poisson" / "constant"
// Trimmed and in any case; empty is Poisson.
core::Result<Arrivals> ParseArrivals(std::string_view text);

}  // namespace korvanta::bench
