/*
 * Trims the candidates in order and stops at the first one with text left.
 */
#include "cli/first_value.h"

#include "core/strings.h"

namespace korvanta::cli {

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (auto t = core::trim(v); !t.empty()) return t;
  }
  return "";
}

}  // namespace korvanta::cli
