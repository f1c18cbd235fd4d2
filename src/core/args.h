// Values read out of another program's argument list (an engine's start or
// download command as the user or a profile wrote it): only the separate form
// "--flag value" counts, and only the first occurrence of the flag, because that
// is what the records and reports have always shown.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/strings.h"

namespace korvanta::core {

// The argument after the first occurrence of flag; nullopt when the flag is
// absent or last (nothing follows it). "--flag=value" is not recognised.
std::optional<std::string> flagValue(const std::vector<std::string>& args, std::string_view flag);

// The whole decimal integer after the first occurrence of flag; def when there
// is none, it does not parse, or it does not fit T (the caller's width).
template <std::integral T>
T intFlagValue(const std::vector<std::string>& args, std::string_view flag, T def) {
  auto text = flagValue(args, flag);
  if (!text) return def;
  auto n = parseInt(*text);
  if (!n || !std::in_range<T>(*n)) return def;
  return static_cast<T>(*n);
}

}  // namespace korvanta::core
