// Helpers shared by the files of this package only.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"
#include "result/result.h"

namespace korvanta::report::detail {

// A copy with the keys of every object, at any depth, in byte order.
Json sortedKeys(const Json& j);

// The first text that is not blank, trimmed; "" when all are blank.
std::string firstNonBlank(std::initializer_list<std::string_view> values);
// The last element of a path written with "/" or "\" separators.
std::string lastPathElement(std::string_view path);

}  // namespace korvanta::report::detail
