// JSON form of registry entries, for packages that put models into JSON records.
#pragma once

#include <nlohmann/json.hpp>

#include "models/model.h"

namespace korvanta::models {

// Keys in field order with ordered_json; sorted with plain json.
void to_json(nlohmann::json& j, const Model& m);
void to_json(nlohmann::ordered_json& j, const Model& m);
void from_json(const nlohmann::json& j, Model& m);
void from_json(const nlohmann::ordered_json& j, Model& m);
void to_json(nlohmann::json& j, const Registry& r);
void to_json(nlohmann::ordered_json& j, const Registry& r);
void from_json(const nlohmann::json& j, Registry& r);
void from_json(const nlohmann::ordered_json& j, Registry& r);

}  // namespace korvanta::models
