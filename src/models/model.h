// The model registry: the open-weight models the tool knows how to fetch and
// benchmark, the user's editable models.yaml, and free-text name resolution.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "settings/settings.h"

namespace korvanta::models {

// One registry entry. YAML and JSON keys: id, name, publisher, family,
// architecture (omitted when empty), hf_repo, modelscope_id, openrouter_id,
// params_b, context_length, official, enabled; the worker-network marks are
// JSON-only (vornex_available, vornex_model_name) and never stored in the file.
struct Model {
  std::string ID;
  std::string Name;
  std::string Publisher;
  std::string Family;
  std::string Architecture;
  std::string HFRepo;
  std::string ModelScopeID;
  std::string OpenRouterID;
  double ParamsB = 0;
  int ContextLen = 0;
  bool Official = false;
  bool Enabled = false;
  bool VornexAvailable = false;
  std::string VornexModelName;

  bool operator==(const Model&) const = default;
};

// The registry, in file order. Passed by value; only MarkVornexSupport changes it.
struct Registry {
  std::vector<Model> Models;

  // The enabled entries in file order.
  std::vector<Model> Enabled() const;
  // The first enabled entry whose ID equals id exactly.
  std::optional<Model> FindEnabled(std::string_view id) const;
  // Free text (an id, a repository, a display name, any spelling of those)
  // to an enabled entry.
  std::optional<Model> ResolveModel(std::string_view name) const;
  // Marks the entries the worker network serves, clearing earlier marks.
  void MarkVornexSupport(const std::vector<std::string>& names);

  bool operator==(const Registry&) const = default;
};

// Decodes one YAML document, validates it and corrects sizes. Nothing is
// returned on failure.
core::Result<Registry> LoadRegistry(std::string_view yaml);

// The registry every command uses: models.yaml in the application directory,
// created from the built-in copy when missing.
core::Result<Registry> LoadDefaultRegistry(const settings::Settings& s);

// The built-in copy as YAML text.
std::string_view embeddedRegistry();

// Replaces path atomically with the models encoded as the registry file.
core::Status writeRegistryAtomic(const std::string& path, const std::vector<Model>& models);
// The registry file text for these models.
std::string encodeRegistry(const std::vector<Model>& models);

// source is "huggingface", "modelscope" or "local" (trimmed, any case).
bool ModelAvailableForSource(std::string_view source, const Model& model);

struct ModelSpecs {
  int contextLength = 0;
  double paramsB = 0;
};
// Name-based guess of context length and parameter count (billions).
ModelSpecs GuessModelSpecs(std::string_view text);
bool isKnownLargeModel(std::string_view text);

// The fuzzy name key: letters and digits lower-cased, everything else dropped
// ("Qwen/Qwen3-8B" -> "qwenqwen38b").
std::string normalizeModelName(std::string_view text);

// Addresses, credentials and time limits of the outside services the registry
// talks to; the defaults are the build's.
struct HubOptions {
  std::string huggingFace{settings::buildDefaults().huggingFaceEndpoint};
  std::string modelScope{settings::buildDefaults().modelScopeEndpoint};
  std::string resultsService{settings::buildDefaults().resultsServiceURL};
  std::string hfToken;          // sent to the Hugging Face hub only
  std::string modelScopeToken;  // sent to ModelScope only

  std::chrono::milliseconds discoveryTimeout{10000};
  std::chrono::milliseconds popularListTimeout{8000};
  std::chrono::milliseconds detailsTimeout{5000};
  std::chrono::milliseconds organizationTimeout{6000};
  std::chrono::milliseconds communityTimeout{5000};

  // The hubs, the results service and the tokens of the settings; endpoints
  // lose their trailing slashes.
  static HubOptions fromSettings(const settings::Settings& s);
};

// Resolves name over models, else looks it up on the hubs (also under the
// likely owners), else builds an entry from the name itself. Never fails;
// an empty name gives a zero Model.
Model ResolveOrDiscoverModel(const core::Context& ctx, const std::vector<Model>& models,
                             std::string_view name, std::string_view source,
                             const HubOptions& opts);

}  // namespace korvanta::models
