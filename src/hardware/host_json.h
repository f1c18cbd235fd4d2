// JSON hooks for embedding Host in other documents (results, reports). Key order
// is part of the format, so the hooks are for nlohmann::ordered_json only; a plain
// nlohmann::json will not pick them up.
#pragma once

#include <nlohmann/json.hpp>

#include "hardware/host.h"

namespace korvanta::hardware {

void to_json(nlohmann::ordered_json& j, const GPUSpec& g);
void from_json(const nlohmann::ordered_json& j, GPUSpec& g);
void to_json(nlohmann::ordered_json& j, const NetworkInterface& n);
void from_json(const nlohmann::ordered_json& j, NetworkInterface& n);
void to_json(nlohmann::ordered_json& j, const Host& h);
void from_json(const nlohmann::ordered_json& j, Host& h);

}  // namespace korvanta::hardware
