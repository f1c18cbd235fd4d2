// Market token prices: the OpenRouter model list, its conversion into cached
// prices per registry model, and the local price cache.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "models/model.h"
#include "store/price.h"
#include "store/store.h"

namespace korvanta::pricing {

using store::Price;

// Reads the model list (a JSON object with "data") and emits one price per
// entry whose id is a key of openRouterToModel, in list order, all stamped now.
// A malformed document or an unparsable price fails the whole call.
core::Result<std::vector<Price>> DecodeOpenRouterPrices(
    std::string_view body, const std::map<std::string, std::string>& openRouterToModel,
    core::SystemTime now);

// Downloads the model list from url (10-second limit; the settings'
// openRouterModelsURL) and converts the prices of the registry models that name
// an OpenRouter id.
core::Result<std::vector<Price>> fetchOpenRouterPrices(const core::Context& ctx,
                                                       const std::vector<models::Model>& models,
                                                       const std::string& url);

// Refreshes the cached prices at server start. A failed download is not an
// error (the servers start with the prices they have); a failed store is.
core::Status SyncPrices(const core::Context& ctx, store::DB& db,
                        const std::vector<models::Model>& models, const std::string& url);

// Opens the store at dbPath, reads the model's cached price and closes it.
// nullopt when no price is cached.
core::Result<std::optional<Price>> lookupCachedPrice(std::string_view modelID,
                                                     const std::string& dbPath);

}  // namespace korvanta::pricing
