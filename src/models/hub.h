// Model hubs (Hugging Face, ModelScope) and the results service's community
// list: discovery of one model by name and the refresh of models.yaml.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "models/model.h"

namespace korvanta::models {

// Looks one model up on both hubs by (normalized) name.
core::Result<Model> DiscoverHubModel(const core::Context& ctx, std::string_view name,
                                     const HubOptions& opts);

// The results service's community ("unofficial") models.
core::Result<std::vector<Model>> FetchUnofficialModels(const core::Context& ctx,
                                                       std::string_view baseURL,
                                                       const HubOptions& opts);

// Refreshes models.yaml (in the application directory of s) from the hubs.
// Never fails: problems are warnings on err.
void UpdateRegistryFromHubs(const core::Context& ctx, std::ostream& err, const HubOptions& opts,
                            const settings::Settings& s);

// Base list first; added models with a known ID only fill empty fields.
std::vector<Model> mergeDiscoveredModels(const std::vector<Model>& base,
                                         const std::vector<Model>& added);
// One model per publisher and repository name, sorted by Publisher then ID.
std::vector<Model> mergeOrganizationModels(const std::vector<Model>& models);

}  // namespace korvanta::models
