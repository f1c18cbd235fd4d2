// Writing the documents this program stores and sends (results, reports, the
// host record, fit and power output): numbers in one form, keys in the order
// they are written, each key left out when empty where the format says so, so
// that stored files and their diffs stay as they have always been.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

namespace korvanta::core {

// A whole finite value below 10^15 as an integer ("24", not "24.0"), anything
// else as it is.
nlohmann::ordered_json jsonNumber(double v);

// Fills one object, replacing what the value held.
class JSONWriter {
 public:
  explicit JSONWriter(nlohmann::ordered_json& j) : j_(j) { j_ = nlohmann::ordered_json::object(); }

  template <typename T>
  void put(const char* key, const T& v) {
    if constexpr (std::is_floating_point_v<T>) {
      j_[key] = jsonNumber(v);
    } else {
      j_[key] = v;
    }
  }

  // Leaves out false, zero and empty values.
  template <typename T>
  void omit(const char* key, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      if (!v) return;
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (v == 0) return;
    } else {
      if (v.empty()) return;
    }
    put(key, v);
  }

  // Written when present, whatever its value.
  template <typename T>
  void optional(const char* key, const std::optional<T>& v) {
    if (v) put(key, *v);
  }

 private:
  nlohmann::ordered_json& j_;
};

}  // namespace korvanta::core
