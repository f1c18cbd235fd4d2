/*
 * Opens the price store for a single lookup under a background context, which no caller can
 * cancel, and closes it before returning.
 */
#include "pricing/pricing.h"

namespace korvanta::pricing {

core::Result<std::optional<Price>> lookupCachedPrice(std::string_view modelID,
                                                     const std::string& dbPath) {
  auto ctx = core::Context::background();
  auto db = store::DB::Open(ctx, dbPath);
  if (!db) return core::fail(db.error());
  auto price = db->PriceForModel(ctx, modelID);
  (void)db->Close();
  return price;
}

}  // namespace korvanta::pricing
