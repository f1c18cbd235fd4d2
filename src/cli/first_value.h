// The first value given among several candidate texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvanta::cli {

// First value that is non-empty after trimming, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace korvanta::cli
