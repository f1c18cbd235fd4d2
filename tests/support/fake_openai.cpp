/*
 * Serves made-up completions over HTTP and keeps the counters its metrics page reports. The
 * constructor registers the routes and then starts the service; the handlers share one State
 * through a shared_ptr and lock its mutex. A completion request is recorded, checked against the
 * options, added to the counters and then streamed from a private copy of the options. The page
 * builders at the end turn counter values into Prometheus text and touch no shared state.
 */
#include "support/fake_openai.h"

#include <fmt/core.h>
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace korvanta::testing {

using json = nlohmann::json;

// The mutex guards all the other fields, since handlers run on server threads while the test reads
// or changes them. The hits and queries feed the prefix cache page, and served feeds the engine
// counter page.
struct FakeOpenAI::State {
  mutable std::mutex mu;
  FakeOpenAIOptions opts;
  std::vector<Seen> seen;
  double hits = 0;
  double queries = 0;
  // What the engine served before the test began: counters seldom start at 0.
  EngineCounterValues served{2000, 1000, 10};

  // Returns a copy, so the caller can go on reading after the lock is released even if setOptions
  // runs meanwhile.
  FakeOpenAIOptions options() const {
    std::lock_guard lock(mu);
    return opts;
  }
};

namespace {

// Whitespace-separated words stand in for tokens, so tests can predict the prompt count: "a  b"
// gives 2 and empty text gives 0.
int words(const std::string& s) {
  std::istringstream in(s);
  std::string w;
  int n = 0;
  while (in >> w) ++n;
  return n;
}

// Chat text is gathered from all messages, with a space after each piece so that neighbouring
// words don't merge: "hi there" and "ok" count as 3 words. Parts of a type other than text add
// nothing.
std::string promptText(const json& body, bool chat) {
  if (!chat) return body.value("prompt", "");
  std::string text;
  for (const auto& m : body.value("messages", json::array())) {
    // A message without content becomes a null value, which neither branch below accepts. The
    // const reference keeps that temporary alive.
    const auto& c = m.contains("content") ? m["content"] : json();
    if (c.is_string()) text += c.get<std::string>() + " ";
    if (c.is_array()) {
      for (const auto& part : c) {
        if (part.value("type", "") == "text") text += part.value("text", "") + " ";
      }
    }
  }
  return text;
}

// The blank line ends a server-sent event. dump() without indentation writes no raw line breaks,
// so the JSON fits on one data line.
std::string event(const json& j) { return "data: " + j.dump() + "\n\n"; }

// Chat chunks carry their text in delta.content, plain completions in text. The finish reason
// stays null here; the closing event overwrites it.
json pieceEvent(bool chat, const std::string& model, const std::string& text) {
  json choice = {{"index", 0}, {"finish_reason", nullptr}};
  if (chat) {
    choice["delta"] = {{"content", text}};
  } else {
    choice["text"] = text;
    choice["logprobs"] = nullptr;
  }
  return {{"choices", json::array({choice})},
          {"created", 1797299382},
          {"model", model},
          {"object", chat ? "chat.completion.chunk" : "text_completion"},
          {"id", "chatcmpl-fake"}};
}

void handleCompletion(const std::shared_ptr<FakeOpenAI::State>& st, bool chat,
                      const HttpRequest& req, HttpResponse& res) {
  FakeOpenAIOptions o;
  {
    // Recording comes before any check, so rejected requests are seen as well. Copying the options
    // under the same lock gives this request one consistent set, which a later setOptions does not
    // alter.
    std::lock_guard lock(st->mu);
    st->seen.push_back({req.path, req.body});
    o = st->opts;
  }
  // A configured failure wins over the body and model checks, and it leaves the counters
  // untouched.
  if (auto f = o.fail.find(req.path); f != o.fail.end()) {
    res.status = f->second.first;
    res.setContent(f->second.second, "application/json; charset=utf-8");
    return;
  }
  // The false argument turns parse exceptions off; bad input comes back as a discarded value.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    res.status = 400;
    res.setContent(R"({"error":{"code":400,"message":"bad json","type":"invalid_request_error"}})",
                   "application/json; charset=utf-8");
    return;
  }
  const std::string model = body.value("model", "");
  // A body without a model yields an empty name, which is refused too unless the list contains it.
  if (o.checkModel && std::find(o.models.begin(), o.models.end(), model) == o.models.end()) {
    res.status = 404;
    json err = {{"error",
                 {{"message", fmt::format("The model `{}` does not exist.", model)},
                  {"type", "invalid_request_error"},
                  {"param", "model"},
                  {"code", "model_not_found"}}}};
    res.setContent(err.dump(), "application/json; charset=utf-8");
    return;
  }
  const int prompt = words(promptText(body, chat));
  {
    std::lock_guard lock(st->mu);
    st->queries += prompt;
    st->hits += o.hitTokensPerRequest;
    // The restart flag and the extra tokens work once, so they are read and cleared in the shared
    // options under the lock, not in the copy. The reset comes before the additions: after a
    // restart, a request with 3 words and 16 pieces leaves 3, 16 and 1.
    if (st->opts.restartBeforeNextRequest) {
      st->opts.restartBeforeNextRequest = false;
      st->served = {};
    }
    st->served.promptTokens += prompt;
    // The full piece count is added before streaming starts, even when breakAfter will cut the
    // stream short. With 16 pieces and 5 extra tokens, 1000 becomes 1021.
    st->served.generatedTokens += o.tokens + st->opts.extraGeneratedTokens;
    st->opts.extraGeneratedTokens = 0;
    st->served.requests += 1;
  }
  res.setHeader("Server", "llama.cpp");
  // The callback sends one text event per call and keeps its place in its own n and started. It
  // captures by value because it runs on after this function's locals are gone.
  res.stream("text/event-stream",
             [o, chat, model, prompt, n = 0, started = false](HttpSink& sink) mutable {
               if (!started) {
                 started = true;
                 // The role event does not raise n, so breakAfter and malformedAfter count text
                 // events only. It goes out before the first-token delay, letting a client tell
                 // first byte from first text.
                 if (chat && o.roleFirst) {
                   json e = pieceEvent(true, model, "");
                   e["choices"][0]["delta"] = {{"role", "assistant"}, {"content", nullptr}};
                   std::string s = event(e);
                   sink.write(s);
                 }
                 if (o.firstTokenDelay.count() > 0) std::this_thread::sleep_for(o.firstTokenDelay);
               }
               if (n < o.tokens) {
                 // No gap precedes the first piece, so 16 pieces have 15 gaps.
                 if (n > 0 && o.gap.count() > 0) std::this_thread::sleep_for(o.gap);
                 // Returning false ends the stream without a finish event or [DONE]. With
                 // breakAfter at 3, tok0 to tok2 have been sent; at 0, no text has.
                 if (n == o.breakAfter) return false;
                 // The bare word oops makes the JSON invalid. The regular piece still follows, so
                 // the stream carries on after the bad event.
                 if (n == o.malformedAfter) {
                   std::string bad = "data: {\"choices\":[{\"text\": oops}\n\n";
                   sink.write(bad);
                 }
                 std::string s = event(pieceEvent(chat, model, fmt::format(" tok{}", n)));
                 ++n;
                 return sink.write(s);
               }
               // Covers breakAfter equal to the piece count: all the text arrived, but the closing
               // event is missing.
               if (n == o.breakAfter) return false;
               json last = pieceEvent(chat, model, "");
               if (chat) {
                 // The closing event carries no text: chat gets an empty delta, and a plain
                 // completion loses its text field.
                 last["choices"][0]["delta"] = json::object();
               } else {
                 last["choices"][0].erase("text");
               }
               last["choices"][0]["finish_reason"] = "length";
               if (o.usage) {
                 last["usage"] = {{"completion_tokens", o.tokens},
                                  {"prompt_tokens", prompt},
                                  {"total_tokens", prompt + o.tokens}};
                 // Zero still sends the field, which differs from leaving it out with a negative
                 // value.
                 if (o.cachedTokens >= 0) {
                   last["usage"]["prompt_tokens_details"] = {{"cached_tokens", o.cachedTokens}};
                 }
               }
               std::string s = event(last);
               if (o.sendDone) s += "data: [DONE]\n\n";
               sink.write(s);
               // Marks a normal end of the response, unlike the false returned for a dropped
               // connection.
               sink.done();
               return true;
             });
}

}  // namespace

FakeOpenAI::FakeOpenAI(FakeOpenAIOptions options) : state_(std::make_shared<State>()) {
  state_->opts = std::move(options);
  auto& srv = service_.server();
  // A streaming response holds its worker thread through all its sleeps, so a large pool keeps
  // parallel requests from queuing and distorting measured delays.
  srv.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Handlers capture this shared pointer rather than the object, so the state lives as long as any
  // of them.
  auto st = state_;
  service_.onGet("/v1/models", [st](const HttpRequest&, HttpResponse& res) {
    json data = json::array();
    for (const auto& m : st->options().models) {
      data.push_back(
          {{"id", m}, {"object", "model"}, {"created", 1797299382}, {"owned_by", "llamacpp"}});
    }
    res.setContent(json{{"object", "list"}, {"data", data}}.dump(),
                   "application/json; charset=utf-8");
  });
  service_.onPost("/v1/completions", [st](const HttpRequest& req, HttpResponse& res) {
    handleCompletion(st, false, req, res);
  });
  service_.onPost("/v1/chat/completions", [st](const HttpRequest& req, HttpResponse& res) {
    handleCompletion(st, true, req, res);
  });
  service_.onGet("/metrics", [st](const HttpRequest&, HttpResponse& res) {
    // One lock covers the whole page, so its counters belong to the same moment. The first match
    // decides: a forced status, then engine counters, then the prefix cache page, and otherwise a
    // 404.
    std::lock_guard lock(st->mu);
    if (st->opts.metricsStatus != 0) {
      res.status = st->opts.metricsStatus;
      res.setContent(
          R"({"error":{"code":501,"message":"This server does not support metrics endpoint. Start it with `--metrics`","type":"not_supported_error"}})",
          "application/json; charset=utf-8");
      return;
    }
    if (!st->opts.engineCounters.empty()) {
      res.setContent(
          engineCounterMetrics(st->opts.engineCounters, st->served, st->opts.omitCounters),
          "text/plain; version=0.0.4");
      return;
    }
    if (!st->opts.prefixCacheMetrics) {
      res.status = 404;
      res.setContent("File Not Found", "text/plain");
      return;
    }
    res.setContent(vllmPrefixCacheMetrics(st->hits, st->queries), "text/plain; version=0.0.4");
  });
  // Only a 404 with an empty body gets this JSON; the plain text 404 from /metrics and configured
  // failures with a body keep their own.
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      res.set_content(
          R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})",
          "application/json; charset=utf-8");
    }
  });
  // Comes last, so no request can arrive before the routes and the thread pool are set.
  service_.start();
}

FakeOpenAI::~FakeOpenAI() = default;

std::string FakeOpenAI::root() { return service_.url(); }
std::string FakeOpenAI::url() { return service_.url() + "/v1"; }

// Holds completion requests only, because handleCompletion is the one place that records; calls to
// /v1/models and /metrics do not appear here or in count().
std::vector<FakeOpenAI::Seen> FakeOpenAI::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

int FakeOpenAI::count(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (const auto& s : state_->seen) n += s.path == path ? 1 : 0;
  return n;
}

// Replaces the whole set, including a restart or extra tokens still waiting for a request.
// Counters and recorded requests stay.
void FakeOpenAI::setOptions(FakeOpenAIOptions options) {
  std::lock_guard lock(state_->mu);
  state_->opts = std::move(options);
}

std::string vllmPrefixCacheMetrics(double hits, double queries) {
  // Doubled braces print as single ones. The queries value fills the first placeholder, the
  // reverse of the parameter order.
  return fmt::format(
      "# HELP vllm:prefix_cache_queries_total Prefix cache queries, in terms of number of "
      "queried tokens.\n"
      "# TYPE vllm:prefix_cache_queries_total counter\n"
      "vllm:prefix_cache_queries_total{{model_name=\"tiny-llama\"}} {}\n"
      "# HELP vllm:prefix_cache_hits_total Prefix cache hits, in terms of number of cached "
      "tokens.\n"
      "# TYPE vllm:prefix_cache_hits_total counter\n"
      "vllm:prefix_cache_hits_total{{model_name=\"tiny-llama\"}} {}\n"
      "vllm:num_requests_running{{model_name=\"tiny-llama\"}} 0.0\n",
      queries, hits);
}

namespace {

// A sample is appended directly to the name, so it must begin with a label set or a space.
struct CounterLine {
  std::string name;
  std::string help;
  std::string type;
  std::vector<std::string> samples;  // label set and value
};

std::string renderCounters(const std::vector<CounterLine>& lines,
                           const std::vector<std::string>& omit) {
  std::string out;
  for (const auto& l : lines) {
    // Matches the exact name and drops the HELP and TYPE lines along with the samples, as if the
    // engine did not know the counter.
    if (std::find(omit.begin(), omit.end(), l.name) != omit.end()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", l.name, l.help, l.name, l.type);
    for (const auto& s : l.samples) out += l.name + s + "\n";
  }
  return out;
}

// The numbers as each engine prints them: vLLM and SGLang as Python floats.
std::string py(double v) { return fmt::format("{:.1f}", v); }
// Forces no decimal places, unlike py, which prints 2000 as 2000.0.
std::string plain(double v) { return fmt::format("{}", v); }

}  // namespace

// Only the values in v vary; the other figures are fixed text. A name other than llamacpp or
// sglang gets the vLLM page, and only that page shows v.requests.
std::string engineCounterMetrics(const std::string& engine, const EngineCounterValues& v,
                                 const std::vector<std::string>& omit) {
  if (engine == "llamacpp") {
    // The page of the captured llama-server b4748, values aside.
    return renderCounters(
        {
            {"llamacpp:prompt_tokens_total",
             "Number of prompt tokens processed.",
             "counter",
             {" " + plain(v.promptTokens)}},
            {"llamacpp:prompt_seconds_total", "Prompt process time", "counter", {" 0.004"}},
            {"llamacpp:tokens_predicted_total",
             "Number of generation tokens processed.",
             "counter",
             {" " + plain(v.generatedTokens)}},
            {"llamacpp:tokens_predicted_seconds_total",
             "Predict process time",
             "counter",
             {" 0.009"}},
            {"llamacpp:n_decode_total",
             "Total number of llama_decode() calls",
             "counter",
             {" " + plain(v.generatedTokens)}},
            {"llamacpp:n_busy_slots_per_decode",
             "Average number of busy slots per llama_decode() call",
             "counter",
             {" 1"}},
            {"llamacpp:prompt_tokens_seconds",
             "Average prompt throughput in tokens/s.",
             "gauge",
             {" 3500"}},
            {"llamacpp:predicted_tokens_seconds",
             "Average generation throughput in tokens/s.",
             "gauge",
             {" 1777.78"}},
            {"llamacpp:kv_cache_usage_ratio",
             "KV-cache usage. 1 means 100 percent usage.",
             "gauge",
             {" 0.00354004"}},
            {"llamacpp:kv_cache_tokens", "KV-cache tokens.", "gauge", {" 29"}},
            {"llamacpp:requests_processing", "Number of requests processing.", "gauge", {" 0"}},
            {"llamacpp:requests_deferred", "Number of requests deferred.", "gauge", {" 0"}},
        },
        omit);
  }
  if (engine == "sglang") {
    // The trailing space separates the label set from the value.
    const std::string labels = R"({model_name="tiny-llama"} )";
    return renderCounters(
        {
            {"sglang:prompt_tokens_total",
             "Number of prefill tokens processed.",
             "counter",
             {labels + py(v.promptTokens)}},
            {"sglang:generation_tokens_total",
             "Number of generation tokens processed.",
             "counter",
             {labels + py(v.generatedTokens)}},
            {"sglang:num_running_reqs",
             "The number of running requests.",
             "gauge",
             {labels + "0.0"}},
        },
        omit);
  }
  // vLLM counts finished requests per reason; the check sums them.
  const std::string labels = R"({engine="0",model_name="tiny-llama"} )";
  // Requests are counted under "length", the finish reason the streams send, while stop and abort
  // stay at 0.0, so the sum equals v.requests. From the starting values, one request of 3 words
  // and 16 pieces gives 2003.0, 1016.0 and 11.0.
  return renderCounters(
      {
          {"vllm:num_requests_running",
           "Number of requests in model execution batches.",
           "gauge",
           {labels + "0.0"}},
          {"vllm:prompt_tokens_total",
           "Number of prefill tokens processed.",
           "counter",
           {labels + py(v.promptTokens)}},
          {"vllm:generation_tokens_total",
           "Number of generation tokens processed.",
           "counter",
           {labels + py(v.generatedTokens)}},
          {"vllm:request_success_total",
           "Count of successfully processed requests.",
           "counter",
           {R"({engine="0",finished_reason="stop",model_name="tiny-llama"} 0.0)",
            R"({engine="0",finished_reason="length",model_name="tiny-llama"} )" + py(v.requests),
            R"({engine="0",finished_reason="abort",model_name="tiny-llama"} 0.0)"}},
      },
      omit);
}

}  // namespace korvanta::testing
