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

std::optional<std::string> flagValue(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

std::string precisionForQuantization(std::string_view quantization) {
  const std::string q = core::toLower(quantization);
  if (core::contains(q, "fp8")) return "fp8";
  if (core::contains(q, "fp16")) return "fp16";
  if (core::contains(q, "q4") || core::contains(q, "int4") || q == "awq" || q == "gptq" ||
      q == "nvfp4" || q == "bnb-4bit") {
    return "int4";
  }
  if (core::contains(q, "q8") || core::contains(q, "int8")) return "int8";
  return "bf16";
}

std::string lastPathElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace korvanta::report::detail
