// The first value given among several: environment variables in order of
// preference, or candidate texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvanta::cli {

// Trimmed value of the first of the two variables that has one; the fallback is
// consulted only when named.
std::string getEnvWithFallback(std::string_view primary, std::string_view fallback = {});

// First value that is non-empty after trimming, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace korvanta::cli
