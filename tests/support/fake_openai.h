// A loopback OpenAI-compatible inference server for tests, framed like a real
// llama-server: /v1/models, streaming /v1/completions and
// /v1/chat/completions (one SSE event per HTTP chunk, usage in the last event,
// then "data: [DONE]"), and a Prometheus /metrics page with vLLM-style prefix
// cache counters. Options make it misbehave the ways servers do.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace korvanta::testing {

struct FakeOpenAIOptions {
  std::vector<std::string> models = {"tiny-llama"};
  // Pieces of text streamed per request.
  int tokens = 16;
  std::chrono::milliseconds firstTokenDelay{0};
  std::chrono::milliseconds gap{0};  // between pieces
  // Usage (prompt words, pieces) in the last event, as with include_usage.
  bool usage = true;
  // When >= 0: usage carries prompt_tokens_details.cached_tokens with this value.
  int cachedTokens = -1;
  // Chat: an event with only the assistant role before the first text.
  bool roleFirst = false;
  bool sendDone = true;
  // When >= 0: the connection is dropped after this many text events.
  int breakAfter = -1;
  // When >= 0: a malformed event is sent after this many text events.
  int malformedAfter = -1;
  // Path ("/v1/completions") -> status and body answered instead of streaming.
  std::map<std::string, std::pair<int, std::string>> fail;
  // Requests naming a model not in `models` get OpenAI's model-not-found 404.
  bool checkModel = false;
  // /metrics: vLLM-style counters. Each request adds its prompt words to the
  // queries counter and hitTokensPerRequest to the hits counter.
  bool prefixCacheMetrics = false;
  int hitTokensPerRequest = 0;
  // /metrics: an engine's own token counters as it writes them ("vllm",
  // "sglang" or "llamacpp", the last in the captured llama-server format),
  // counting each request's prompt words, pieces and the request itself on top
  // of what the server had served before. Wins over prefixCacheMetrics.
  std::string engineCounters;
  // Generated tokens the next request adds to the counter beyond what it
  // streams, as if another client had been served meanwhile.
  int extraGeneratedTokens = 0;
  // Counter names left off the page.
  std::vector<std::string> omitCounters;
  // Set: /metrics answers this status (llama-server without --metrics: 501).
  int metricsStatus = 0;
  // The next request finds the server restarted: its counters begin again at 0.
  bool restartBeforeNextRequest = false;
};

class FakeOpenAI {
 public:
  struct Seen {
    std::string path;
    std::string body;
  };

  explicit FakeOpenAI(FakeOpenAIOptions options = {});
  ~FakeOpenAI();

  // "http://127.0.0.1:PORT/v1": the base address the client is given.
  std::string url();
  // "http://127.0.0.1:PORT"
  std::string root();

  std::vector<Seen> requests() const;
  int count(const std::string& path) const;
  // Changes behaviour for later requests.
  void setOptions(FakeOpenAIOptions options);

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeService service_;
};

// Prometheus text with vLLM's prefix cache counter names.
std::string vllmPrefixCacheMetrics(double hits, double queries);

// An engine's token counters page ("vllm", "sglang" or "llamacpp"), without
// the names in omit.
struct EngineCounterValues {
  double promptTokens = 0;
  double generatedTokens = 0;
  double requests = 0;
};
std::string engineCounterMetrics(const std::string& engine, const EngineCounterValues& v,
                                 const std::vector<std::string>& omit = {});

}  // namespace korvanta::testing
