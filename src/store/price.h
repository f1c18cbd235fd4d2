// One cached market price of a registry model.
#pragma once

#include <string>

#include "core/time.h"

namespace korvanta::store {

struct Price {
  std::string ModelID;
  std::string OpenRouterID;
  double InputPricePer1M = 0;   // US dollars per million prompt tokens
  double OutputPricePer1M = 0;  // US dollars per million completion tokens
  core::SystemTime UpdatedAt{};
};

}  // namespace korvanta::store
