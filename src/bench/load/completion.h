// The completion client: one benchmark prompt to an OpenAI-compatible server,
// streamed back and timed piece by piece. It finds out by trying whether the
// server offers legacy completions or chat completions, remembers the answer
// per server and model for the rest of the process, and negotiates again when
// the remembered endpoint stops being served.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace korvanta::bench {

using CompletionClock = std::chrono::steady_clock;

enum class CompletionProtocol : std::uint8_t { Unknown = 0, Completions = 1, Chat = 2 };

// "openai_completions_sse", "openai_chat_completions_sse" or
// "openai_chat_completions_vlm_sse"; "" for Unknown.
std::string_view completionProtocolName(CompletionProtocol p, bool multimodal);

// One successful request. Time points are steady-clock readings.
struct completionSample {
  std::int64_t InputTokens = 0;
  std::int64_t CachedPromptTokens = 0;
  bool CachedTokensObserved = false;
  std::int64_t OutputTokens = 0;
  std::chrono::nanoseconds TTFT{0};
  std::chrono::nanoseconds Latency{0};
  std::vector<std::chrono::nanoseconds> ChunkLatencies;
  std::vector<CompletionClock::time_point> ChunkTimes;
  bool InputEstimated = false;
  bool OutputEstimated = false;
  CompletionClock::time_point StartedAt{};
  CompletionClock::time_point FinishedAt{};
  std::string Text;
  CompletionProtocol Protocol = CompletionProtocol::Unknown;
  bool Multimodal = false;
  // The server's usage counts could not be true (more output than the
  // request allowed, or output without any text) and were set aside: the
  // counts are the estimates.
  bool UsageDisregarded = false;
};

// Payload of a non-2xx answer.
struct completionRequestError {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Body;    // first 4096 bytes, trimmed
};
inline constexpr size_t kCompletionErrorBodyLimit = 4096;
core::Error makeCompletionRequestError(int statusCode, std::string status, std::string_view body);

const core::Error& ErrNoOutputTokens();  // "completion returned no output tokens"

bool isVLMModel(std::string_view model);

// Whether the error says the endpoint path is not served (as opposed to the
// model being missing or the request failing otherwise).
bool completionEndpointUnavailable(const core::Error& err);

// The HTTP settings every request of a measurement shares.
struct CompletionClient {
  // Whole request, sending to end of stream; zero means none.
  std::chrono::milliseconds Timeout{0};
};

core::Result<completionSample> runCompletionWithPrompt(const core::Context& ctx,
                                                       const CompletionClient& client,
                                                       std::string_view base,
                                                       std::string_view model, int maxTokens,
                                                       std::string_view prompt);

struct NegotiatedCompletion {
  CompletionProtocol Protocol = CompletionProtocol::Unknown;
  completionSample Sample;
};
core::Result<NegotiatedCompletion> negotiateCompletionProtocol(
    const core::Context& ctx, const CompletionClient& client, std::string_view base,
    std::string_view model, int maxTokens, std::string_view prompt);

core::Result<completionSample> executeCompletionRequest(
    const core::Context& ctx, const CompletionClient& client, std::string_view base,
    std::string_view model, int maxTokens, std::string_view prompt, CompletionProtocol protocol,
    bool multimodal);

// The negotiation's second failure: "legacy completions endpoint unavailable
// (FIRST); chat completions fallback failed: SECOND".
core::Error completionFallbackError(const core::Error& first, const core::Error& second);

// --- Request and stream building blocks (shared with the workload runner) ---

// base (trailing "/" removed) + "/completions" or "/chat/completions".
std::string completionRequestURL(std::string_view base, CompletionProtocol protocol);
// The JSON body, keys in alphabetical order.
std::string completionRequestBody(std::string_view model, int maxTokens, std::string_view prompt,
                                  CompletionProtocol protocol, bool multimodal);

struct DecodedCompletionChunk {
  bool HasText = false;
  std::string Text;
  std::int64_t PromptTokens = 0;
  std::int64_t CachedTokens = 0;
  bool CachedReported = false;
  std::int64_t OutputTokens = 0;
};
core::Result<DecodedCompletionChunk> decodeCompletionChunk(std::string_view payload);

// Incremental reader of a server-sent-event completion stream: feed body
// bytes as they arrive; every event that carries text is timestamped the
// moment it is decoded.
class CompletionStream {
 public:
  static constexpr size_t kMaxLine = 1u << 20;
  // With expectedPieces (the request's max_tokens) given, a stream may carry
  // at most kPiecesPerToken pieces of text per token plus kSlackPieces, and
  // kTextBytesPerToken bytes of text per token plus one line. Bytes and lines
  // that carry no text count too: kLinesPerPiece lines for each piece the
  // stream may carry, and kWireBytesPerToken bytes per token plus two lines,
  // so that blank lines and empty events cannot keep a request going either.
  // A usage count above max_tokens plus kSlackPieces is not believed.
  static constexpr size_t kPiecesPerToken = 4;
  static constexpr size_t kSlackPieces = 16;
  static constexpr size_t kTextBytesPerToken = 256;
  static constexpr size_t kLinesPerPiece = 4;
  static constexpr size_t kWireBytesPerToken = 4096;

  CompletionStream(CompletionClock::time_point start, int expectedPieces = 0);
  ~CompletionStream();
  CompletionStream(CompletionStream&&) noexcept;
  CompletionStream& operator=(CompletionStream&&) noexcept;

  // False once the stream failed (malformed event, over-long line); error()
  // tells why. Bytes after "[DONE]" are ignored.
  bool feed(std::string_view bytes);
  bool done() const;
  const std::optional<core::Error>& error() const;

  // The body ended cleanly: the sample as read, with its latency. Usage
  // counts the stream contradicts are dropped here (UsageDisregarded).
  core::Result<completionSample> end();
  // end() and then finishCompletionSample.
  core::Result<completionSample> finish(std::string_view prompt, CompletionProtocol protocol,
                                        bool multimodal);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Estimates what the server did not report (prompt words, pieces of text),
// fails a stream without output, and records the request fields.
core::Status finishCompletionSample(completionSample& s, CompletionClock::time_point start,
                                    std::string_view prompt, CompletionProtocol protocol,
                                    bool multimodal);

// Reads a whole body (all events get the same arrival time); the building
// block used by tests and one-shot callers.
core::Result<completionSample> readStreamingCompletion(std::string_view body,
                                                       CompletionClock::time_point start);

// --- Protocol memory ---

struct completionProtocolState {
  std::mutex mu;  // held while negotiating
  std::atomic<CompletionProtocol> protocol{CompletionProtocol::Unknown};
};
std::string completionProtocolKey(std::string_view base, std::string_view model);
// Created on first use and never removed; the reference stays valid.
completionProtocolState& completionProtocolFor(std::string_view base, std::string_view model);

// --- Prefix-cache counters ---

struct PrefixCacheCounters {
  bool Found = false;
  double Hits = 0;
  double Queries = 0;
};
PrefixCacheCounters parsePrefixCacheCounters(std::string_view metricsText);
// base with its path replaced by "/metrics" and its query dropped.
std::string metricsURL(std::string_view base);
PrefixCacheCounters readPrefixCacheCounters(
    const core::Context& ctx, std::string_view base,
    std::chrono::milliseconds limit = std::chrono::milliseconds(500));

// Token sums saturate at the largest count instead of wrapping: a server's
// absurd number must not turn a measurement's totals negative.
std::int64_t addTokens(std::int64_t a, std::int64_t b);
// A counter or average as a count: NaN gives 0, values past either end of
// the integer range give that end.
std::int64_t tokensFromDouble(double v);

std::int64_t totalCachedPromptTokens(const std::vector<completionSample>& samples,
                                     std::int64_t totalInputTokens, double hitDelta,
                                     double queryDelta);

}  // namespace korvanta::bench
