// RFC 3339 time text as written into results and logs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanta::core {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T10:04:05+01:00" in the local zone (Z when the offset is zero).
std::string formatRFC3339(SystemTime t);
// Same with nanoseconds, trailing zeros dropped (Go's RFC3339Nano).
std::string formatRFC3339Nano(SystemTime t);
// In UTC with a "Z" suffix.
std::string formatRFC3339UTC(SystemTime t);
// Accepts RFC 3339 with optional fraction and Z or ±hh:mm.
Result<SystemTime> parseRFC3339(std::string_view s);

}  // namespace korvanta::core
