// JSON hooks for fit results, for packages that embed them in larger documents.
#pragma once

#include <nlohmann/json.hpp>

#include "fit/fit.h"

namespace korvanta::fit {

void to_json(nlohmann::ordered_json& j, const Result& r);
// Throws nlohmann::json exceptions on a wrong shape (callers catch at their boundary).
void from_json(const nlohmann::ordered_json& j, Result& r);

void to_json(nlohmann::ordered_json& j, FitLevel level);
void from_json(const nlohmann::ordered_json& j, FitLevel& level);

}  // namespace korvanta::fit
