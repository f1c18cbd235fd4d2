/*
 * Sends streamed completion requests to an OpenAI-style server and works out which of two
 * endpoints it speaks. A request without images first looks up the protocol remembered for its
 * base URL and model. While that is unknown, one caller negotiates under the state's lock, trying
 * legacy completions and then chat. Later requests go out without the lock, and an answer that
 * shows the endpoint is gone resets the state and negotiates again. Vision models skip all this
 * and use chat with an image. The last functions read prefix-cache counters from the server's
 * metrics page and turn them into a cached token count.
 */
#include "bench/load/completion.h"

#include <fmt/core.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/escape.h"
#include "core/http.h"
#include "core/json_bounds.h"
#include "core/strings.h"
#include "domain/served_models.h"

namespace korvanta::bench {
namespace {

using json = nlohmann::json;

// A 1x1-pixel PNG: enough for a vision model to take the image path.
constexpr std::string_view kTinyPNG =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

std::string_view trimSlash(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// The 404 body says the model (not the path) is missing.
bool modelMissing(std::string_view body) {
  std::string text(body);
  // A body that fails the depth check is never parsed and counts as "not about the model", so its
  // 404 is read as a missing endpoint.
  if (!core::jsonDepthWithin(body)) return false;
  try {
    json doc = json::parse(body);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
      const json& e = doc["error"];
      if (auto p = e.find("param"); p != e.end() && p->is_string() &&
                                    core::equalFold(core::trim(p->get<std::string>()), "model")) {
        return true;
      }
      // Once there is an error object, its message alone is searched. Without a string message the
      // text stays empty and the answer is false.
      text.clear();
      if (auto m = e.find("message"); m != e.end() && m->is_string()) text = m->get<std::string>();
    }
  } catch (const std::exception&) {
    // Not JSON: the raw body is the text.
  }
  // "The model `x` does not exist" matches; a plain "Not Found" does not.
  const std::string lower = core::toLower(text);
  return core::contains(lower, "model") && core::contains(lower, "does not exist");
}

}  // namespace

std::string_view completionProtocolName(CompletionProtocol p, bool multimodal) {
  switch (p) {
    case CompletionProtocol::Completions:
      return "openai_completions_sse";
    case CompletionProtocol::Chat:
      return multimodal ? "openai_chat_completions_vlm_sse" : "openai_chat_completions_sse";
    default:
      return "";
  }
}

// The payload keeps status and body unescaped, because modelMissing later parses that body; the
// message alone gets the escaped form. The body is cut to the limit before it is trimmed.
core::Error makeCompletionRequestError(int statusCode, std::string status, std::string_view body) {
  completionRequestError p;
  p.StatusCode = statusCode;
  p.Status = std::move(status);
  p.Body = core::trim(body.substr(0, std::min(body.size(), kCompletionErrorBodyLimit)));
  // The server's words reach terminals and logs: printable, never raw.
  const std::string shownStatus = core::escapeControl(p.Status);
  std::string msg = p.Body.empty()
                        ? fmt::format("completion request failed with status {}", shownStatus)
                        : fmt::format("completion request failed with status {}: {}", shownStatus,
                                      core::escapeControl(p.Body));
  return core::Error(std::move(msg)).withPayload(std::move(p));
}

const core::Error& ErrNoOutputTokens() {
  static const core::Error e = core::Error::sentinel("completion returned no output tokens");
  return e;
}

// Substring match on the lower-cased name: "My-VL-7b" matches through "vl". A match sends the
// model straight to chat with an image, without negotiation.
bool isVLMModel(std::string_view model) {
  const std::string m = core::toLower(model);
  for (std::string_view k : {"vl", "vision", "llava", "paligemma", "image-text"}) {
    if (core::contains(m, k)) return true;
  }
  return false;
}

// Tells a server that lacks the endpoint from one that refused the request. 405 and 501 always
// mean the endpoint; 404 does so unless the body blames the model, since switching protocol would
// not help then. Errors without the HTTP payload, such as transport failures, give false.
bool completionEndpointUnavailable(const core::Error& err) {
  const auto* re = core::as<completionRequestError>(err);
  if (!re) return false;
  if (re->StatusCode == 405 || re->StatusCode == 501) return true;
  return re->StatusCode == 404 && !modelMissing(re->Body);
}

// The chat error is the one wrapped, so callers can still inspect it; the first error survives as
// text only.
core::Error completionFallbackError(const core::Error& first, const core::Error& second) {
  return core::wrap(second,
                    "legacy completions endpoint unavailable ({}); chat completions "
                    "fallback failed",
                    first.message());
}

std::string completionRequestURL(std::string_view base, CompletionProtocol protocol) {
  std::string url(trimSlash(base));
  url += protocol == CompletionProtocol::Completions ? "/completions" : "/chat/completions";
  return url;
}

namespace {

// A JSON string the way the JSON library writes one (no \u escapes above
// 0x7F, lowercase hex below 0x20). Prompts are ASCII; anything else takes
// the library's path, which also replaces invalid UTF-8.
void appendJSONString(std::string& out, std::string_view s) {
  // This scan must finish before anything is appended: the library's output brings its own quotes,
  // so switching over midway would leave half a string in out.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  // run marks the start of text not yet copied. For a"b the loop copies a, writes the escaped
  // quote and moves run to b, which the final append copies.
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(run, end);
  out += '"';
}

}  // namespace

// Written by hand, keys in alphabetical order: every request of a run builds
// one, and a document tree per request is most of a request's client cost.
std::string completionRequestBody(std::string_view model, int maxTokens, std::string_view prompt,
                                  CompletionProtocol protocol, bool multimodal) {
  std::string out;
  out.reserve(prompt.size() + model.size() + (multimodal ? kTinyPNG.size() : 0) + 192);
  // The doubled brace is fmt's escape for a single one. The pieces appended further down are plain
  // text and use single braces.
  fmt::format_to(std::back_inserter(out), "{{\"max_tokens\":{}", maxTokens);
  if (protocol != CompletionProtocol::Completions) {
    out += ",\"messages\":[{\"content\":";
    if (multimodal) {
      out += "[{\"text\":";
      appendJSONString(out, prompt);
      out += ",\"type\":\"text\"},{\"image_url\":{\"url\":";
      appendJSONString(out, kTinyPNG);
      out += "},\"type\":\"image_url\"}]";
    } else {
      appendJSONString(out, prompt);
    }
    out += ",\"role\":\"user\"}]";
  }
  out += ",\"model\":";
  appendJSONString(out, model);
  if (protocol == CompletionProtocol::Completions) {
    out += ",\"prompt\":";
    appendJSONString(out, prompt);
  }
  // include_usage asks the server to report token counts in the stream. This piece also closes the
  // object opened at the top.
  out += ",\"stream\":true,\"stream_options\":{\"include_usage\":true},\"temperature\":0}";
  return out;
}

core::Result<completionSample> executeCompletionRequest(
    const core::Context& ctx, const CompletionClient& client, std::string_view base,
    std::string_view model, int maxTokens, std::string_view prompt, CompletionProtocol protocol,
    bool multimodal) {
  core::http::Request req;
  req.method = "POST";
  req.url = completionRequestURL(base, protocol);
  req.body = completionRequestBody(model, maxTokens, prompt, protocol, multimodal);
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = client.Timeout;

  // Taken after the body is built, so that work is not counted, but before the connection is made.
  const auto start = CompletionClock::now();
  CompletionStream stream(start, maxTokens);
  int status = 0;
  std::string statusText;
  std::string errorBody;
  req.onHeaders = [&](const core::http::Response& r) {
    status = r.status;
    statusText = r.statusText;
    return true;
  };
  req.onData = [&](std::string_view data) {
    // Relies on onHeaders having stored the status before the first data arrives.
    if (status < 200 || status > 299) {
      // Keeps just the room that is left: with 10 bytes free, a 50-byte chunk adds 10 and the
      // false result stops the transfer. The size never passes the limit, so the subtraction
      // cannot wrap.
      errorBody.append(data.substr(0, kCompletionErrorBodyLimit - errorBody.size()));
      return errorBody.size() < kCompletionErrorBodyLimit;
    }
    // "[DONE]" ends the answer; nothing after it is waited for.
    return stream.feed(data) && !stream.done();
  };
  auto resp = core::http::send(ctx, req);
  if (status != 0 && (status < 200 || status > 299)) {
    // Stopping at the body limit is this function's own doing, so it still reports the HTTP
    // status. A real transport failure while reading the error body is returned instead.
    if (resp || core::is(resp.error(), core::http::AbortedByCallback())) {
      return core::fail(makeCompletionRequestError(status, statusText, errorBody));
    }
    return core::fail(resp.error());
  }
  // A false from onData shows up as an aborted transfer. If the stream recorded an error, that is
  // the cause to report; if it was done, the abort is the normal end; anything else is a transport
  // error.
  if (!resp) {
    if (stream.error()) return core::fail(*stream.error());
    if (!(stream.done() && core::is(resp.error(), core::http::AbortedByCallback()))) {
      return core::fail(resp.error());
    }
  }
  return stream.finish(prompt, protocol, multimodal);
}

// Chat is tried only when the completions endpoint is unavailable; other errors return at once.
// The successful probe's sample is handed back with the protocol, so negotiation costs no extra
// request.
core::Result<NegotiatedCompletion> negotiateCompletionProtocol(
    const core::Context& ctx, const CompletionClient& client, std::string_view base,
    std::string_view model, int maxTokens, std::string_view prompt) {
  auto first = executeCompletionRequest(ctx, client, base, model, maxTokens, prompt,
                                        CompletionProtocol::Completions, false);
  if (first) return NegotiatedCompletion{CompletionProtocol::Completions, std::move(*first)};
  if (!completionEndpointUnavailable(first.error())) return core::fail(first.error());
  auto second = executeCompletionRequest(ctx, client, base, model, maxTokens, prompt,
                                         CompletionProtocol::Chat, false);
  if (second) return NegotiatedCompletion{CompletionProtocol::Chat, std::move(*second)};
  return core::fail(completionFallbackError(first.error(), second.error()));
}

std::string completionProtocolKey(std::string_view base, std::string_view model) {
  std::string key(trimSlash(base));
  // The NUL separator keeps pairs apart that would otherwise join to the same text, such as "ab" +
  // "c" and "a" + "bc".
  key += '\0';
  key.append(model);
  return key;
}

// One state per server and model for the whole process. Entries are never erased, so the reference
// stays valid after the map's lock is released. That lock guards the map, not the state's
// contents.
completionProtocolState& completionProtocolFor(std::string_view base, std::string_view model) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<completionProtocolState>> states;
  std::lock_guard lock(mu);
  auto& slot = states[completionProtocolKey(base, model)];
  if (!slot) slot = std::make_unique<completionProtocolState>();
  return *slot;
}

core::Result<completionSample> runCompletionWithPrompt(const core::Context& ctx,
                                                       const CompletionClient& client,
                                                       std::string_view base,
                                                       std::string_view model, int maxTokens,
                                                       std::string_view prompt) {
  if (isVLMModel(model)) {
    return executeCompletionRequest(ctx, client, base, model, maxTokens, prompt,
                                    CompletionProtocol::Chat, true);
  }
  completionProtocolState& state = completionProtocolFor(base, model);
  for (;;) {
    // Held throughout negotiation, so concurrent first requests wait and then use its result. If
    // negotiation fails the protocol stays Unknown and the next caller tries again.
    std::unique_lock lock(state.mu);
    const CompletionProtocol known = state.protocol.load();
    if (known == CompletionProtocol::Unknown) {
      auto r = negotiateCompletionProtocol(ctx, client, base, model, maxTokens, prompt);
      if (!r) return core::fail(r.error());
      state.protocol.store(r->Protocol);
      return std::move(r->Sample);
    }
    // Released before sending, or requests to the same model would run one at a time.
    lock.unlock();
    auto r = executeCompletionRequest(ctx, client, base, model, maxTokens, prompt, known, false);
    if (r || !completionEndpointUnavailable(r.error())) return r;
    lock.lock();
    CompletionProtocol expected = known;
    // Forgets the protocol only if it is still the one this call used. If another thread has
    // already negotiated a new one, that is kept and the loop retries with it.
    state.protocol.compare_exchange_strong(expected, CompletionProtocol::Unknown);
  }
}

// "hit" is tested first, so a name containing both "hit" and "request" counts as hits. Found tells
// counters that read zero from counters that are absent.
PrefixCacheCounters parsePrefixCacheCounters(std::string_view text) {
  PrefixCacheCounters c;
  for (const auto& [metric, v] : domain::sumMetricSamples(text)) {
    const std::string name = core::toLower(metric);
    if (!core::contains(name, "prefix_cache")) continue;
    if (core::contains(name, "hit")) {
      c.Hits += v;
      c.Found = true;
    } else if (core::contains(name, "quer") || core::contains(name, "request")) {
      c.Queries += v;
      c.Found = true;
    }
  }
  return c;
}

std::string metricsURL(std::string_view base) {
  std::string_view s = base;
  auto scheme = s.find("://");
  size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto pathStart = s.find_first_of("/?#", hostStart);
  std::string url(s.substr(0, pathStart));
  return url + "/metrics";
}

PrefixCacheCounters readPrefixCacheCounters(const core::Context& ctx, std::string_view base,
                                            std::chrono::milliseconds limit) {
  auto resp = core::http::get(ctx, metricsURL(base), limit);
  // A failed read gives empty counters instead of an error, so a server without metrics does not
  // fail the caller.
  if (!resp || resp->status < 200 || resp->status > 299) return {};
  return parsePrefixCacheCounters(resp->body);
}

// Counts reported with the samples win. Otherwise the server's counter change is used, but only if
// its queries equal this run's input tokens exactly: with 1000 input tokens, 1000 queries and 250
// hits give 250, while 1200 queries give 0.
std::int64_t totalCachedPromptTokens(const std::vector<completionSample>& samples,
                                     std::int64_t totalInputTokens, double hitDelta,
                                     double queryDelta) {
  std::int64_t sum = 0;
  for (const auto& s : samples) sum = addTokens(sum, s.CachedPromptTokens);
  if (sum > 0 || totalInputTokens < 1) return sum;
  if (tokensFromDouble(core::roundTo(queryDelta, 0)) != totalInputTokens) return 0;
  auto hits = tokensFromDouble(core::roundTo(hitDelta, 0));
  return std::clamp<std::int64_t>(hits, 0, totalInputTokens);
}

std::int64_t addTokens(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Addition overflows only when both operands have the same sign, so b alone tells which end to
  // saturate at.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Casting a double outside the integer's range is undefined, hence the checks before the cast. The
// cast drops the fraction, so callers that want rounding do it first.
std::int64_t tokensFromDouble(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double past the range; INT64_MIN converts exactly.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

}  // namespace korvanta::bench
