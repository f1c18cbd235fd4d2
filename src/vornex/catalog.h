// The catalog of models the worker network accepts and the vLLM arguments each
// needs. A remote copy is preferred; the built-in one is used whenever the remote
// one cannot be fetched or does not pass the checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "vornex/http_client.h"

namespace korvanta::vornex {

struct ModelConfig {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string HFRepo;
  std::string ModelScopeID;
  std::vector<std::string> VLLMArgs;

  bool operator==(const ModelConfig&) const = default;
};

struct Catalog {
  int Version = 0;
  std::vector<ModelConfig> Models;

  // The first entry whose name or an alias has the same name key as name.
  std::optional<ModelConfig> Find(std::string_view name) const;
};

// Letters and digits of name, ASCII lower-cased; everything else dropped
// ("Qwen3.5-9B" -> "qwen359b").
std::string nameKey(std::string_view name);

// "org/name" with each part starting with a letter or digit, followed by
// letters, digits, ".", "_" or "-".
bool isRepository(std::string_view repo);

// Strict decode and checks of a catalog document; unknown keys are errors.
core::Result<Catalog> decodeCatalog(std::string_view document);

// The built-in catalog document (JSON).
std::string_view builtinCatalogJSON();

// Remote catalog at url (trimmed; empty skips it) through client, or a default
// client with a 5-second limit; any remote failure falls back to the built-in
// catalog without being reported.
core::Result<Catalog> LoadCatalog(const core::Context& ctx, std::string_view url,
                                  const HTTPClient* client = nullptr);

}  // namespace korvanta::vornex
