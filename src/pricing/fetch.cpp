/*
 * Downloads OpenRouter's model list, turns it into prices for the registry models that name an
 * OpenRouter ID, and stores them one by one. SyncPrices treats a download or decoding error as
 * success and leaves the cached prices untouched.
 */
#include <chrono>

#include "core/http.h"
#include "pricing/pricing.h"

namespace korvanta::pricing {

core::Result<std::vector<Price>> fetchOpenRouterPrices(const core::Context& ctx,
                                                       const std::vector<models::Model>& models,
                                                       const std::string& url) {
  std::map<std::string, std::string> ids;
  for (const auto& m : models) {
    if (!m.OpenRouterID.empty()) ids[m.OpenRouterID] = m.ID;  // later entries win
  }
  core::http::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(10);
  // The full list carries descriptions of every model OpenRouter serves.
  req.maxBody = 32u << 20;
  auto resp = core::http::send(ctx, req);
  if (!resp) return core::fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::fail(
        core::errorf("openrouter price sync failed with status {}", resp->statusText));
  }
  return DecodeOpenRouterPrices(resp->body, ids, std::chrono::system_clock::now());
}

core::Status SyncPrices(const core::Context& ctx, store::DB& db,
                        const std::vector<models::Model>& models, const std::string& url) {
  auto prices = fetchOpenRouterPrices(ctx, models, url);
  if (!prices) return {};
  for (const auto& p : *prices) {
    // Stops at the first failed write; the prices before it have already been passed to the store,
    // so a partial refresh is possible.
    if (auto s = db.UpsertPrice(ctx, p); !s) return s;
  }
  return {};
}

}  // namespace korvanta::pricing
