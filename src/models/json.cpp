#include "models/json.h"

namespace korvanta::models {

void to_json(nlohmann::json& j, const Model& m) {
  j = nlohmann::json::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["publisher"] = m.Publisher;
  j["family"] = m.Family;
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

namespace {
template <typename T>
void read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
}  // namespace

void from_json(const nlohmann::json& j, Model& m) {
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

void to_json(nlohmann::json& j, const Registry& r) { j = nlohmann::json{{"models", r.Models}}; }

void from_json(const nlohmann::json& j, Registry& r) {
  r = Registry{};
  read(j, "models", r.Models);
}

}  // namespace korvanta::models
