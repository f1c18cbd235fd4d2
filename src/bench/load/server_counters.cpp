/*
 * Checks a client's token and request counts against the growth of the server's own counters.
 * ServerCounterWatch reads the metrics page when constructed and again in finish, unless the
 * endpoint or engine rules the check out. readEngineMetrics fetches a page, judgeServerCounters
 * picks the engine and subtracts the readings, and furthestOff decides between verified and
 * mismatch. A failed reading travels as text and ends as an unavailable verdict.
 * serverCountersWarning calls furthestOff again, so the warning follows the same rule as the
 * verdict.
 */
#include "bench/load/server_counters.h"

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "bench/load/completion.h"
#include "core/escape.h"
#include "core/http.h"
#include "core/strings.h"
#include "domain/served_models.h"

namespace korvanta::bench {
namespace {

// A real page is a few kilobytes; a page this large is not an engine's.
constexpr size_t kMaxMetricsPage = 4u << 20;
// Applies to each reading. finish may take three of them with two pauses between, so raising any
// of these constants lengthens the wait after a run.
constexpr auto kCounterReadLimit = std::chrono::seconds(1);
constexpr auto kLagPause = std::chrono::milliseconds(250);
constexpr int kLagRereads = 2;

std::string_view endpointPath(std::string_view base) {
  const auto scheme = base.find("://");
  const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto pathStart = base.find('/', hostStart);
  if (pathStart == std::string_view::npos) return {};
  std::string_view path = base.substr(pathStart);
  // The query goes first, so that a slash standing before it becomes trailing and is stripped too.
  path = path.substr(0, path.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// The count the engine kept as a whole number of tokens or requests.
int64_t counterDelta(double before, double after) {
  return tokensFromDouble(core::roundTo(after - before, 0));
}

// How far the server is off the client, as a share of the client's count.
double relativeDifference(int64_t server, int64_t client) {
  // Any server count against a client count of 0 is taken as 100% off. Otherwise the sign tells
  // the direction: 110 against 100 is +0.1, 90 is -0.1.
  if (client == 0) return server == 0 ? 0 : 1;
  return static_cast<double>(server - client) / static_cast<double>(client);
}

// what is not owned; it has to point to text that outlives the pair, as the literals in
// furthestOff do.
struct CountPair {
  const char* what = "";
  int64_t server = 0;
  int64_t client = 0;
  double relative = 0;
};

// The pair furthest off, or none when every kept count agrees. A prompt
// counter without the cache's share may fall short of the client's count.
std::optional<CountPair> furthestOff(const result::ServerCounters& c) {
  // Stays null when the source matches no known engine; no count may then fall short.
  const EngineCounterNames* names = nullptr;
  for (const auto& n : engineCounterNames()) {
    if (n.Source == c.Source) names = &n;
  }
  std::optional<CountPair> worst;
  auto consider = [&](const char* what, const std::optional<int64_t>& server,
                      const std::optional<int64_t>& client, bool mayFallShort) {
    // A count that either side lacks is not compared, so it cannot cause a mismatch.
    if (!server || !client || *server == *client) return;
    if (mayFallShort && *server < *client) return;
    const CountPair p{what, *server, *client, relativeDifference(*server, *client)};
    // Compared by size without sign, so -0.2 beats +0.1. On a tie the earlier pair stays: output,
    // then prompt, then requests.
    if (!worst || std::abs(p.relative) > std::abs(worst->relative)) worst = p;
  };
  consider("output tokens", c.Server.OutputTokens, c.Client.OutputTokens, false);
  consider("prompt tokens", c.Server.InputTokens, c.Client.InputTokens,
           names && names->InputExcludesCachedPrompt);
  consider("finished requests", c.Server.Requests, c.Client.Requests, false);
  return worst;
}

// Source is left empty here; judgeServerCounters fills it in once it knows the engine.
result::ServerCounters unavailable(std::string reason) {
  result::ServerCounters c;
  c.Verdict = std::string(result::kCountersUnavailable);
  c.Reason = std::move(reason);
  return c;
}

// The engine whose counters the page carries: the first whose names appear.
const EngineCounterNames* pageEngine(const std::map<std::string, double>& samples) {
  for (const auto& n : engineCounterNames()) {
    // The colon keeps one engine's name from matching a longer name that merely begins with it.
    const std::string prefix = std::string(n.Source) + ":";
    for (const auto& [name, v] : samples) {
      if (name.starts_with(prefix)) return &n;
    }
  }
  return nullptr;
}

// Every count a server keeps is somewhere below the client's: it may still be
// publishing the last answers.
bool serverBehind(const result::ServerCounters& c) {
  // A count either side lacks is not behind. A prompt counter that leaves out cached tokens can
  // look behind for good, which costs finish at most its two extra readings.
  auto behind = [](const std::optional<int64_t>& s, const std::optional<int64_t>& cl) {
    return s && cl && *s < *cl;
  };
  return behind(c.Server.OutputTokens, c.Client.OutputTokens) ||
         behind(c.Server.InputTokens, c.Client.InputTokens) ||
         behind(c.Server.Requests, c.Client.Requests);
}

}  // namespace

const std::vector<EngineCounterNames>& engineCounterNames() {
  // Built once and never changed: pageEngine and furthestOff hold pointers into it. An empty
  // counter name makes delta return no value, so that count is left out of the comparison.
  static const std::vector<EngineCounterNames> names = {
      {"vllm", "vllm:generation_tokens_total", "vllm:prompt_tokens_total",
       "vllm:request_success_total", false},
      {"sglang", "sglang:generation_tokens_total", "sglang:prompt_tokens_total", "", false},
      {"llamacpp", "llamacpp:tokens_predicted_total", "llamacpp:prompt_tokens_total", "", true},
  };
  return names;
}

MetricsReading readEngineMetrics(const core::Context& ctx, std::string_view base,
                                 std::chrono::milliseconds limit) {
  core::http::Request req;
  req.url = metricsURL(base);
  req.timeout = limit;
  req.maxBody = kMaxMetricsPage;
  auto resp = core::http::send(ctx, req);
  if (!resp) return {std::nullopt, "no metrics page: " + resp.error().message()};
  // Any status outside 2xx is a failed reading, so an error page is never searched for counters.
  if (resp->status < 200 || resp->status > 299) {
    return {std::nullopt, fmt::format("no metrics page: HTTP {}", resp->status)};
  }
  return {domain::sumMetricSamples(resp->body), ""};
}

std::string serverCountersUnavailable(std::string_view base,
                                      std::optional<domain::EngineKind> engine) {
  if (engine == domain::EngineKind::Ollama) return "not available: Ollama has no metrics page";
  const std::string_view path = endpointPath(base);
  if (!path.empty() && path != "/v1") {
    return fmt::format("endpoint not ours: the API is served under {}, and {} belongs to the host",
                       core::escapeControl(path), core::escapeControl(metricsURL(base)));
  }
  return "";
}

result::RunCounts clientRunCounts(const Metrics& m) {
  // Filled by position: output, input, requests. Repetitions is the number of samples, which
  // leaves failed requests out.
  return {m.TotalOutputTokens, m.TotalInputTokens, m.Repetitions};
}

// Subtracts the two readings for each counter the engine has. Going from 5000 to 6200 against a
// client count of 1200 is verified, provided the other counts agree as well.
result::ServerCounters judgeServerCounters(const MetricsReading& before,
                                           const MetricsReading& after,
                                           const result::RunCounts& client) {
  if (!before.Samples) return unavailable(before.Failure);
  if (!after.Samples) return unavailable(after.Failure);
  // The later page is searched because a counter may first appear during the run.
  const EngineCounterNames* names = pageEngine(*after.Samples);
  if (!names) {
    return unavailable(
        "counter missing: the metrics page has no vLLM, SGLang or llama.cpp token counters");
  }
  result::ServerCounters c;
  c.Source = std::string(names->Source);
  c.Client = client;
  bool backwards = false;
  std::string missing;
  // Besides returning the growth, it records the first missing name and any fall, which are judged
  // after all three counters are read.
  auto delta = [&](std::string_view name) -> std::optional<int64_t> {
    if (name.empty()) return std::nullopt;
    const auto a = after.Samples->find(std::string(name));
    if (a == after.Samples->end()) {
      if (missing.empty()) missing = std::string(name);
      return std::nullopt;
    }
    // A labelled counter appears with its first count (SGLang's do): absent
    // before means nothing counted yet.
    const auto b = before.Samples->find(std::string(name));
    const double was = b == before.Samples->end() ? 0 : b->second;
    if (a->second < was) backwards = true;
    return counterDelta(was, a->second);
  };
  c.Server.OutputTokens = delta(names->OutputTokens);
  c.Server.InputTokens = delta(names->InputTokens);
  c.Server.Requests = delta(names->Requests);
  // Comes before the comparison, since furthestOff would skip a missing count and could call the
  // rest verified.
  if (!missing.empty()) {
    auto u = unavailable("counter missing: " + missing);
    u.Source = c.Source;
    return u;
  }
  // A restarted engine starts its counters again from 0.
  if (backwards) {
    auto u = unavailable("counter went backwards");
    u.Source = c.Source;
    return u;
  }
  // There is no tolerance: a single token of difference is a mismatch, and RelativeDifference says
  // how large it is.
  if (const auto worst = furthestOff(c)) {
    c.Verdict = std::string(result::kCountersMismatch);
    c.RelativeDifference = worst->relative;
  } else {
    c.Verdict = std::string(result::kCountersVerified);
  }
  return c;
}

// unavailable_ is computed from endpoint_, and members are initialised in the order of their
// declaration, so endpoint_ has to stay declared first.
ServerCounterWatch::ServerCounterWatch(const core::Context& ctx, std::string endpoint,
                                       std::optional<domain::EngineKind> engine)
    : ctx_(ctx),
      endpoint_(std::move(endpoint)),
      unavailable_(serverCountersUnavailable(endpoint_, engine)) {
  // Blocks for the reading. Traffic after this point counts towards the run, so construct the
  // watch just before the first request.
  if (unavailable_.empty()) before_ = readEngineMetrics(ctx_, endpoint_, kCounterReadLimit);
}

result::ServerCounters ServerCounterWatch::finish(const result::RunCounts& client) const {
  if (!unavailable_.empty()) return unavailable(unavailable_);
  // before_ is kept unchanged, so every later reading is judged over the whole run and not over
  // the pause.
  auto verdict =
      judgeServerCounters(before_, readEngineMetrics(ctx_, endpoint_, kCounterReadLimit), client);
  for (int i = 0;
       i < kLagRereads && verdict.Verdict == result::kCountersMismatch && serverBehind(verdict);
       ++i) {
    // Ends the retries when the wait returns true; the last verdict then stands. A server that
    // counted more than the client gets no retry, as waiting cannot lower its counters.
    if (ctx_.waitFor(kLagPause)) break;
    verdict =
        judgeServerCounters(before_, readEngineMetrics(ctx_, endpoint_, kCounterReadLimit), client);
  }
  return verdict;
}

std::string serverCountersWarning(const result::ServerCounters& c, int failedRequests) {
  if (c.Verdict != result::kCountersMismatch) return "";
  const auto worst = furthestOff(c);
  // Guards the dereference below for a mismatch record whose stored counts do not disagree.
  if (!worst) return "";
  std::string causes = "another client on the same server, or a server that counts differently";
  if (failedRequests > 0) {
    causes =
        fmt::format("{} failed request(s) the server may have finished, ", failedRequests) + causes;
  }
  return fmt::format(
      "[!] Server counters disagree: the server counted {} {}, the client {} ({:+.1f}%); likely "
      "{}\n",
      worst->server, worst->what, worst->client, worst->relative * 100, causes);
}

}  // namespace korvanta::bench
