#include <algorithm>

#include "core/strings.h"
#include "report/internal.h"

namespace korvanta::report::detail {

Json sortedKeys(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& v : j) out.push_back(sortedKeys(v));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sortedKeys(j.at(k));
  return out;
}

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = core::trimView(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string lastPathElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace korvanta::report::detail
