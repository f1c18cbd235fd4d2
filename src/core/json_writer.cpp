/*
 * Turns whole doubles into integers; the finite and size tests keep the cast within long long.
 */
#include "core/json_writer.h"

#include <cmath>

namespace korvanta::core {

nlohmann::ordered_json jsonNumber(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e15) {
    return nlohmann::ordered_json(static_cast<long long>(v));
  }
  return nlohmann::ordered_json(v);
}

}  // namespace korvanta::core
