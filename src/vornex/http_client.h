// The HTTP client the connector's requests go through. Callers may pass their
// own (tests, a shared transport); a default one is built per request.
#pragma once

#include <chrono>
#include <functional>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace korvanta::vornex {

struct HTTPClient {
  // Whole-request limit; zero leaves only the Context to bound the request.
  std::chrono::milliseconds Timeout{0};
  // Transport; empty means core::http::send.
  std::function<core::Result<core::http::Response>(const core::Context&,
                                                   const core::http::Request&)>
      Transport;

  // Sends req with Timeout applied (unless req sets a tighter one).
  core::Result<core::http::Response> send(const core::Context& ctx, core::http::Request req) const;
};

}  // namespace korvanta::vornex
