/*
 * Sends a request under the client's time limit, through the caller's transport if one is set.
 */
#include "vornex/http_client.h"

namespace korvanta::vornex {

core::Result<core::http::Response> HTTPClient::send(const core::Context& ctx,
                                                    core::http::Request req) const {
  // A zero req.timeout means unset: with a 15-second Timeout, unset or 30 seconds becomes 15, and
  // 5 stays.
  if (Timeout.count() > 0 && (req.timeout.count() == 0 || req.timeout > Timeout)) {
    req.timeout = Timeout;
  }
  if (Transport) return Transport(ctx, req);
  return core::http::send(ctx, req);
}

}  // namespace korvanta::vornex
