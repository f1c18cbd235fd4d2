/*
 * Picks one piece out of given texts by narrowing views, copying only the result.
 */
#include <algorithm>

#include "core/strings.h"
#include "report/internal.h"

namespace korvanta::report::detail {

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = core::trimView(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Trailing separators are dropped first, so "a/b/" gives "b"; a path of separators alone gives "".
std::string lastPathElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace korvanta::report::detail
