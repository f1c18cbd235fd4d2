/*
 * Converts models and whole registries to and from JSON. One template per direction holds the key
 * list, and the overloads at the end bind it to nlohmann's plain and ordered types, so both forms
 * share the same keys. A registry is an object with a "models" array whose items go through the
 * model converters. Type errors from the library escape to the caller, and no ids or repositories
 * are validated here.
 */
#include "models/json.h"

namespace korvanta::models {
namespace {

template <typename J>
void modelToJSON(J& j, const Model& m) {
  j = J::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["publisher"] = m.Publisher;
  j["family"] = m.Family;
  // Left out when empty; the reader turns a missing key back into an empty string, so a round trip
  // still compares equal.
  if (!m.Architecture.empty()) j["architecture"] = m.Architecture;
  j["hf_repo"] = m.HFRepo;
  if (!m.ModelScopeID.empty()) j["modelscope_id"] = m.ModelScopeID;
  j["openrouter_id"] = m.OpenRouterID;
  j["params_b"] = m.ParamsB;
  j["context_length"] = m.ContextLen;
  j["official"] = m.Official;
  j["enabled"] = m.Enabled;
  if (m.VornexAvailable) j["vornex_available"] = true;
  if (!m.VornexModelName.empty()) j["vornex_model_name"] = m.VornexModelName;
}

// Absent and null keys leave the zero value.
template <typename J, typename T>
void read(const J& j, const char* key, T& out) {
  // On a value that is not an object, find gives end(), so such a list item decodes to a zero
  // Model instead of throwing.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <typename J>
void modelFromJSON(const J& j, Model& m) {
  // Clears what the caller's object held, since absent keys below write nothing.
  m = Model{};
  read(j, "id", m.ID);
  read(j, "name", m.Name);
  read(j, "publisher", m.Publisher);
  read(j, "family", m.Family);
  read(j, "architecture", m.Architecture);
  read(j, "hf_repo", m.HFRepo);
  read(j, "modelscope_id", m.ModelScopeID);
  read(j, "openrouter_id", m.OpenRouterID);
  read(j, "params_b", m.ParamsB);
  read(j, "context_length", m.ContextLen);
  read(j, "official", m.Official);
  read(j, "enabled", m.Enabled);
  read(j, "vornex_available", m.VornexAvailable);
  read(j, "vornex_model_name", m.VornexModelName);
}

template <typename J>
void registryToJSON(J& j, const Registry& r) {
  j = J::object();
  // Made an array up front so that an empty registry is written as [] and not as null.
  J list = J::array();
  for (const auto& m : r.Models) {
    J item;
    modelToJSON(item, m);
    list.push_back(std::move(item));
  }
  j["models"] = std::move(list);
}

template <typename J>
void registryFromJSON(const J& j, Registry& r) {
  r = Registry{};
  auto it = j.find("models");
  if (it == j.end() || it->is_null()) return;
  for (const auto& item : *it) {
    Model m;
    modelFromJSON(item, m);
    r.Models.push_back(std::move(m));
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Model& m) { modelToJSON(j, m); }
void to_json(nlohmann::ordered_json& j, const Model& m) { modelToJSON(j, m); }
void from_json(const nlohmann::json& j, Model& m) { modelFromJSON(j, m); }
void from_json(const nlohmann::ordered_json& j, Model& m) { modelFromJSON(j, m); }
void to_json(nlohmann::json& j, const Registry& r) { registryToJSON(j, r); }
void to_json(nlohmann::ordered_json& j, const Registry& r) { registryToJSON(j, r); }
void from_json(const nlohmann::json& j, Registry& r) { registryFromJSON(j, r); }
void from_json(const nlohmann::ordered_json& j, Registry& r) { registryFromJSON(j, r); }

}  // namespace korvanta::models
