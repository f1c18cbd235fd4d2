// Model hubs (Hugging Face, ModelScope) and the results service's community
// list: discovery of one model by name (hub.cpp, with the hub queries), the
// community list (community.cpp) and the refresh of models.yaml
// (registry_refresh.cpp).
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

// The results service's community ("unofficial") models. Entries whose id is
// not owner/name or whose numbers are not a model's are skipped, with a
// warning on warnings when given.
core::Result<std::vector<Model>> FetchUnofficialModels(const core::Context& ctx,
                                                       std::string_view baseURL,
                                                       const HubOptions& opts,
                                                       std::ostream* warnings = nullptr);

// The community list's answer body, decoded as FetchUnofficialModels does.
core::Result<std::vector<Model>> decodeCommunityModels(const std::string& body,
                                                       std::ostream* warnings = nullptr);

// A hub repository id: owner/name, each part of letters, digits, "-", "_"
// and "." without a leading "-" or "." and at most kMaxRepositoryPart long.
// Such an id cannot be taken for an option or a shell word, nor break a line.
inline constexpr size_t kMaxRepositoryPart = 96;
bool validRepositoryID(std::string_view id);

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
