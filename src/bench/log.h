// Benchmark log: mode, logger value and progress spinner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanta::bench {

// "simple" shows stage lines and a spinner; "detail" adds [DETAIL] lines.
enum class LogMode { Simple, Detail };

std::string_view toString(LogMode m);  // "simple" / "detail"
// Trimmed, lower-cased: "" and "simple" -> Simple; "detail", "detailed", "verbose" -> Detail.
std::optional<LogMode> ParseLogMode(std::string_view text);

}  // namespace korvanta::bench
