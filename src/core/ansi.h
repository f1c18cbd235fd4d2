// The terminal colours the commands print with, in one place so that every
// line of the program looks alike and a colour is changed once.
#pragma once

namespace korvanta::core::ansi {

inline constexpr const char* kReset = "\033[0m";
inline constexpr const char* kBold = "\033[1m";
inline constexpr const char* kRed = "\033[31m";
inline constexpr const char* kGreen = "\033[32m";
inline constexpr const char* kYellow = "\033[33m";
inline constexpr const char* kBoldRed = "\033[1m\033[31m";
inline constexpr const char* kBoldGreen = "\033[1m\033[32m";
inline constexpr const char* kBoldYellow = "\033[1m\033[33m";
inline constexpr const char* kBoldCyan = "\033[1m\033[36m";

}  // namespace korvanta::core::ansi
