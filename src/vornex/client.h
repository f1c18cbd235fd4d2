// Asks the worker network's GraphQL model API which models it currently serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "vornex/http_client.h"

namespace korvanta::vornex {

// One network model as the API reports it.
struct Model {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string Type;
  double InputTokenPrice = 0;
  double OutputTokenPrice = 0;
  double CachedReadPrice = 0;
  std::string UsageCount;
  bool IsAvailable = false;
  int DAIAvailable = 0;

  bool operator==(const Model&) const = default;
};

// The GraphQL query sent for the model list.
extern const std::string_view kModelsQuery;

// Largest successful model-list body read; more is an error, not a cut document.
inline constexpr size_t kMaxModelsBody = 4u << 20;

// What Models reports when neither the client nor the build has an address:
// the user is told which setting to make.
inline constexpr std::string_view kModelsAddressUnset =
    "the worker network's model API address is not set; set VORN_MODELS_API";

struct Client {
  // Empty means the build's default (itself empty unless the build sets one);
  // callers pass Settings::vornModelsURL.
  std::string ModelsURL;
  // Absent means a default client with a 15-second limit.
  std::optional<vornex::HTTPClient> HTTPClient;

  // The first page of available models (isAvailable, daiAvailable 1, a name),
  // in response order.
  core::Result<std::vector<Model>> Models(const core::Context& ctx) const;
};

// The request body Models sends (query plus variables).
std::string modelsRequestBody();

}  // namespace korvanta::vornex
