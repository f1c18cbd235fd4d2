/*
 * Extends the network's model list with the catalog models it lacks, comparing by nameKey so that
 * spellings with equal keys count as the same model.
 */
#include "vornex/model_list.h"

#include <algorithm>
#include <string>

#include "core/strings.h"

namespace korvanta::vornex {

std::vector<Model> withCatalogModels(std::vector<Model> network, const Catalog& catalog) {
  std::vector<std::string> keys;
  keys.reserve(network.size());
  for (const Model& m : network) keys.push_back(nameKey(m.Name));
  for (const ModelConfig& entry : catalog.Models) {
    if (std::find(keys.begin(), keys.end(), nameKey(entry.Name)) != keys.end()) continue;
    Model m;
    m.Name = entry.Name;
    std::string repo = core::trim(entry.HFRepo);
    if (repo.empty()) repo = core::trim(entry.ModelScopeID);
    // "org/model" gives "org"; without a slash find returns npos and the whole string is kept.
    if (!repo.empty()) m.Provider = repo.substr(0, repo.find('/'));
    m.Type = "LLM";
    m.IsAvailable = true;
    m.DAIAvailable = 1;
    network.push_back(std::move(m));
  }
  return network;
}

}  // namespace korvanta::vornex
