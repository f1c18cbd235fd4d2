/*
 * Chooses how a run's requests travel, trying the plain connections first and turning to libcurl
 * when they return null, and words the time-out error.
 */
#include "bench/load/workload_transport.h"

#include <fmt/core.h>

#include "core/http.h"
#include "core/strings.h"

namespace korvanta::bench::workloadio {

std::string postOp(const std::string& url) { return fmt::format("Post {}", core::quote(url)); }

core::Error requestTimeoutError(const std::string& url, bool headersDone) {
  return core::errorf("{}: context deadline exceeded (Client.Timeout exceeded while {})",
                      postOp(url), headersDone ? "reading body" : "awaiting headers")
      .withCause(core::http::ClientTimeout());
}

std::unique_ptr<Transport> makeTransport(const core::Context& ctx, const WorkloadPlan& plan,
                                         int workers, int epfd, std::vector<Ended>& done) {
  if (!plan.Libcurl) {
    // Null does not fail the run: the same worker count, epoll set and list of ended transfers go
    // to libcurl instead.
    if (auto plain = makePlainTransport(ctx, plan, workers, epfd, done)) return plain;
  }
  return makeCurlTransport(plan, workers, epfd, done);
}

}  // namespace korvanta::bench::workloadio
