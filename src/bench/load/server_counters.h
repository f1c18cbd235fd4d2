// The engine's own word on a workload run. Our token counts come from the
// client alone, and a client can be wrong (usage it misreads, chunks it counts
// as tokens); the engines keep counters of what they generated and read. The
// runner reads them just before and just after each run and holds their growth
// against what the client counted for the same requests, so that a result says
// whether the server agrees.
//
// Each run reads its own pair, so the warm-up run (the only traffic the
// benchmark itself sends besides its trials) lands between two trials' windows
// and never in one: there is nothing of ours to subtract. Whatever else grows
// the counters meanwhile (another client, a server that counts differently)
// shows as a mismatch.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bench/input/metrics.h"
#include "core/context.h"
#include "domain/engine.h"
#include "result/result.h"

namespace korvanta::bench {

// One engine's counter names. Requests is empty where the engine keeps no
// counter of finished requests. llama.cpp's prompt counter leaves out the
// prompt tokens its cache reused, so it may fall short of the client's count
// but never exceed it.
struct EngineCounterNames {
  std::string_view Source;
  std::string_view OutputTokens;
  std::string_view InputTokens;
  std::string_view Requests;
  bool InputExcludesCachedPrompt = false;
};
// vLLM, SGLang and llama.cpp, in the order a page is matched against them.
const std::vector<EngineCounterNames>& engineCounterNames();

// One reading of the metrics page: its samples summed per name, or why there
// are none.
struct MetricsReading {
  std::optional<std::map<std::string, double>> Samples;
  std::string Failure;
};
MetricsReading readEngineMetrics(const core::Context& ctx, std::string_view base,
                                 std::chrono::milliseconds limit);

// Why the check cannot be made at all for this endpoint and engine (Ollama
// keeps no metrics page; an API under a path prefix shares its host with
// whatever serves the host's /metrics); empty when it can.
std::string serverCountersUnavailable(std::string_view base,
                                      std::optional<domain::EngineKind> engine);

// The counts the client kept for a run: output and input tokens and the
// requests that succeeded.
result::RunCounts clientRunCounts(const Metrics& m);

// The verdict on one run from its two readings.
result::ServerCounters judgeServerCounters(const MetricsReading& before,
                                           const MetricsReading& after,
                                           const result::RunCounts& client);

// The check around one run: the "before" reading at construction, the "after"
// reading and the verdict in finish. An engine that publishes its counters a
// moment after the last answer gets two more readings a quarter second apart
// while it still counts less than the client did.
class ServerCounterWatch {
 public:
  ServerCounterWatch(const core::Context& ctx, std::string endpoint,
                     std::optional<domain::EngineKind> engine);
  result::ServerCounters finish(const result::RunCounts& client) const;

 private:
  core::Context ctx_;
  std::string endpoint_;
  std::string unavailable_;
  MetricsReading before_;
};

// The one warning line a mismatch earns (with its line break), naming both
// numbers of the count furthest off and the likely causes; empty otherwise.
std::string serverCountersWarning(const result::ServerCounters& c, int failedRequests);

}  // namespace korvanta::bench
