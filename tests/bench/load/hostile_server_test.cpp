// Servers that misbehave on purpose: a "[DONE]" followed by a body that never
// ends, text streamed without end, interim answers without end, and usage
// counts no server can mean. Every request path (the one-shot client and both
// transports of the workload loop) must end such a request on its own terms.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/load/completion.h"
#include "bench/load/runner_stats.h"
#include "bench/load/workload_runner.h"

namespace korvanta::bench {
namespace {

using namespace std::chrono_literals;

// A bare TCP server that reads each request and hands the connection to a
// script; the connection then stays open until the server is destroyed.
class ScriptedServer {
 public:
  // Returns when it has nothing more to say; a write that fails means the
  // client went away.
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int c : held_) ::shutdown(c, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      ++connections_;
      {
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
      readRequest(c);
      script_(c, stop_);
    }
  }

  static void readRequest(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) return;
      }
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> held_;
};

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kPiece = "data: {\"choices\":[{\"text\":\"x\"}]}\n\n";

// The events and "[DONE]", and then the body is held open, never ended.
void doneThenHold(int fd, const std::atomic<bool>&) {
  writeAll(fd, std::string(kChunkedHead) + chunk(kPiece) + chunk(kPiece) +
                   chunk("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,"
                         "\"completion_tokens\":2}}\n\n") +
                   chunk("data: [DONE]\n\n"));
}

// Valid text, forever.
void endlessText(int fd, const std::atomic<bool>& stop) {
  if (!writeAll(fd, kChunkedHead)) return;
  const std::string piece = chunk(kPiece);
  while (!stop && writeAll(fd, piece)) {
  }
}

// "100 Continue", forever.
void endlessContinue(int fd, const std::atomic<bool>& stop) {
  while (!stop && writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
  }
}

constexpr std::string_view kDone = "data: [DONE]\n\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A server that queues the request before it answers: the response headers,
// or the first event after them, come kHold after the request was read.
constexpr auto kHold = 150ms;
void holdHeaders(int fd, const std::atomic<bool>&) {
  std::this_thread::sleep_for(kHold);
  writeAll(fd, std::string(kChunkedHead) + chunk(kPiece) + chunk(kDone) + std::string(kLastChunk));
}
void holdFirstEvent(int fd, const std::atomic<bool>&) {
  if (!writeAll(fd, kChunkedHead)) return;
  std::this_thread::sleep_for(kHold);
  writeAll(fd, chunk(kPiece) + chunk(kDone) + std::string(kLastChunk));
}

// Bytes that carry no text, as fast as the socket takes them: `unit` over
// and over, `perChunk` of them to a chunk. Ends when the client goes away,
// or, should the client never stop reading, after a few hundred megabytes,
// which *exhausted then tells.
ScriptedServer::Script flood(std::string unit, size_t perChunk,
                             std::atomic<bool>* exhausted = nullptr) {
  return [unit = std::move(unit), perChunk, exhausted](int fd, const std::atomic<bool>& stop) {
    if (!writeAll(fd, kChunkedHead)) return;
    std::string one;
    for (size_t i = 0; i < perChunk; ++i) one += unit;
    std::string block;
    while (block.size() < 64 * 1024) block += chunk(one);
    for (size_t sent = 0; !stop && sent < (size_t{128} << 20); sent += block.size()) {
      if (!writeAll(fd, block)) return;
    }
    if (exhausted) *exhausted = true;
  };
}

WorkloadPlan hostilePlan(const std::string& endpoint, const std::string& model, int requests,
                         bool libcurl) {
  WorkloadPlan p;
  p.Endpoint = endpoint;
  p.Model = model;
  p.Workers = 1;
  p.Requests = requests;
  p.MaxOutputTokens = 8;
  // Far beyond what any case here needs: reaching it is the fault.
  p.RequestTimeout = 60s;
  p.Libcurl = libcurl;
  return p;
}

struct Path {
  std::string name;
  bool workload;
  bool libcurl;
};
const Path kPaths[] = {
    {"one-shot client", false, true}, {"plain transport", true, false}, {"libcurl", true, true}};

// Runs `requests` requests on one path with the protocol already known.
struct Outcome {
  std::vector<completionSample> samples;
  std::vector<std::string> errors;
};
Outcome runOn(const Path& path, const std::string& url, const std::string& model, int requests) {
  completionProtocolFor(url, model).protocol.store(CompletionProtocol::Completions);
  Outcome out;
  if (!path.workload) {
    for (int i = 0; i < requests; ++i) {
      auto r =
          executeCompletionRequest(core::Context::background(), CompletionClient{60s}, url, model,
                                   8, "one two three", CompletionProtocol::Completions, false);
      if (r) {
        out.samples.push_back(std::move(*r));
      } else {
        out.errors.push_back(r.error().message());
      }
    }
    return out;
  }
  auto w =
      driveWorkload(core::Context::background(), hostilePlan(url, model, requests, path.libcurl));
  out.samples = std::move(w.Samples);
  for (const auto& e : w.Errors) out.errors.push_back(e.message());
  return out;
}

TEST(HostileServer, DoneEndsTheRequestAndItsConnection) {
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.name);
    ScriptedServer server(doneThenHold);
    auto out = runOn(path, server.url(), "done-" + path.name, 3);
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    ASSERT_EQ(out.samples.size(), 3u);
    for (const auto& s : out.samples) {
      EXPECT_EQ(s.Text, "xx");
      EXPECT_EQ(s.OutputTokens, 2);
      EXPECT_FALSE(s.OutputEstimated);
    }
    // The body never ended, so no connection could carry another request.
    EXPECT_EQ(server.connections(), 3);
  }
}

TEST(HostileServer, EndlessAnswersFailTheRequest) {
  struct Case {
    std::string name;
    ScriptedServer::Script script;
    std::string contains;
  } cases[] = {
      // max_tokens 8: 4 pieces a token and 16 more.
      {"endless text", endlessText, "more than 48 pieces of text for max_tokens 8"},
      {"endless 100 Continue", endlessContinue, "too many interim responses"},
  };
  for (const auto& c : cases) {
    for (const auto& path : kPaths) {
      SCOPED_TRACE(c.name + " / " + path.name);
      ScriptedServer server(c.script);
      auto out = runOn(path, server.url(), c.name + path.name, 1);
      EXPECT_TRUE(out.samples.empty());
      ASSERT_EQ(out.errors.size(), 1u);
      EXPECT_NE(out.errors.front().find(c.contains), std::string::npos) << out.errors.front();
    }
  }
}

TEST(HostileServer, TimeToFirstTokenRunsFromTheRequest) {
  struct Case {
    std::string name;
    ScriptedServer::Script script;
  } cases[] = {{"headers held back", holdHeaders}, {"first event held back", holdFirstEvent}};
  for (const auto& c : cases) {
    for (const auto& path : kPaths) {
      SCOPED_TRACE(c.name + " / " + path.name);
      ScriptedServer server(c.script);
      auto out = runOn(path, server.url(), "hold-" + c.name + path.name, 1);
      ASSERT_TRUE(out.errors.empty()) << out.errors.front();
      ASSERT_EQ(out.samples.size(), 1u);
      EXPECT_GE(out.samples[0].TTFT, kHold);
      EXPECT_GE(out.samples[0].Latency, out.samples[0].TTFT);
    }
  }
}

// Blank lines, empty events and one-byte chunks count against the stream's
// bounds like text does: max_tokens 8 allows 48 pieces, 4 lines each.
TEST(HostileServer, FloodsWithoutTextHitTheStreamBounds) {
  struct Case {
    std::string name;
    ScriptedServer::Script script;
    std::string contains;
  } cases[] = {
      {"blank lines", flood("\n", 4096), "more than 192 lines for max_tokens 8"},
      {"empty events", flood("data: {\"choices\":[{\"text\":\"\"}]}\n\n", 64),
       "more than 192 lines for max_tokens 8"},
      {"one-byte chunks", flood("\n", 1), "more than 192 lines for max_tokens 8"},
      {"one endless line", flood(" ", 4096), "line longer than 1 MiB"},
  };
  for (const auto& c : cases) {
    for (const auto& path : kPaths) {
      SCOPED_TRACE(c.name + " / " + path.name);
      ScriptedServer server(c.script);
      auto out = runOn(path, server.url(), "flood-" + c.name + path.name, 1);
      EXPECT_TRUE(out.samples.empty());
      ASSERT_EQ(out.errors.size(), 1u);
      EXPECT_NE(out.errors.front().find(c.contains), std::string::npos) << out.errors.front();
    }
  }
}

// A flood the stream's bounds allow for a long time (long lines of white
// space, which cost the reader more than the writer, and a max_tokens so
// large that the bounds are out of reach) still ends at the request's limit
// or the run's, long before the server has sent all it has: the transports
// read a bounded amount per round and come back to the loop, where the
// limits are looked at.
TEST(HostileServer, FloodsEndAtTheRequestLimitAndAtCancellation) {
  const std::string longBlank = std::string(60000, ' ') + "\n";
  struct Case {
    std::string name;
    bool libcurl;
    bool contextLimit;  // else the request's own limit
    std::string contains;
  } cases[] = {
      {"plain, request limit", false, false, "Client.Timeout exceeded while reading body"},
      {"libcurl, request limit", true, false, "Client.Timeout exceeded while reading body"},
      {"plain, context deadline", false, true, "context deadline exceeded"},
      {"libcurl, context deadline", true, true, "context deadline exceeded"},
  };
  // A loaded machine can pause the server long enough for a reader that
  // never comes back to the loop to get out anyway; two rounds make that
  // unlikely to hide it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::atomic<bool> exhausted{false};
      ScriptedServer server(flood(longBlank, 1, &exhausted));
      const std::string model = "long-flood-" + c.name;
      completionProtocolFor(server.url(), model).protocol.store(CompletionProtocol::Completions);
      WorkloadPlan p = hostilePlan(server.url(), model, 1, c.libcurl);
      p.MaxOutputTokens = 1 << 30;
      if (!c.contextLimit) p.RequestTimeout = 300ms;
      const auto ctx = c.contextLimit
                           ? core::Context::withTimeout(core::Context::background(), 300ms)
                           : core::Context::background();
      auto out = driveWorkload(ctx, p);
      EXPECT_TRUE(out.Samples.empty());
      ASSERT_EQ(out.Errors.size(), 1u);
      EXPECT_NE(out.Errors.front().message().find(c.contains), std::string::npos)
          << out.Errors.front().message();
      EXPECT_FALSE(exhausted) << "the run ended only when the flood did";
    }
  }
}

TEST(HostileServer, LongPiecesHitTheTextBound) {
  // One token may not bring megabytes of text.
  CompletionStream stream(CompletionClock::now(), 1);
  const std::string piece =
      "data: {\"choices\":[{\"text\":\"" + std::string(512 * 1024, 'a') + "\"}]}\n";
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) ok = stream.feed(piece);
  ASSERT_FALSE(ok);
  EXPECT_NE(stream.error()->message().find("bytes of text for max_tokens 1"), std::string::npos)
      << stream.error()->message();
}

TEST(HostileServer, UnbelievableUsageIsDisregarded) {
  struct Case {
    std::string name;
    std::string usage;
    std::int64_t input, cached, output;
    bool inputEstimated, outputEstimated;
  } cases[] = {
      {"sane",
       R"({"prompt_tokens":3,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1}})",
       3, 1, 2, false, false},
      {"int64 max",
       R"({"prompt_tokens":9223372036854775807,"completion_tokens":9223372036854775807})", 3, 0, 1,
       true, true},
      {"beyond int64", R"({"prompt_tokens":18446744073709551615,"completion_tokens":2})", 3, 0, 1,
       true, true},
      {"above 2^53", R"({"prompt_tokens":9007199254740993,"completion_tokens":2})", 3, 0, 1, true,
       true},
      {"negative", R"({"prompt_tokens":-5,"completion_tokens":2})", 3, 0, 1, true, true},
      {"fraction", R"({"prompt_tokens":3,"completion_tokens":2.5})", 3, 0, 1, true, true},
      {"huge float", R"({"prompt_tokens":1e300,"completion_tokens":2})", 3, 0, 1, true, true},
      {"integral float", R"({"prompt_tokens":3.0,"completion_tokens":2})", 3, 0, 2, false, false},
      {"cached above prompt",
       R"({"prompt_tokens":3,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}})",
       3, 0, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string(kPiece) + "data: {\"choices\":[],\"usage\":" + c.usage +
                             "}\n\ndata: [DONE]\n\n";
    CompletionStream stream(CompletionClock::now(), 8);
    ASSERT_TRUE(stream.feed(body)) << stream.error()->message();
    auto s = stream.finish("one two three", CompletionProtocol::Completions, false);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->InputTokens, c.input);
    EXPECT_EQ(s->CachedPromptTokens, c.cached);
    EXPECT_EQ(s->OutputTokens, c.output);
    EXPECT_EQ(s->InputEstimated, c.inputEstimated);
    EXPECT_EQ(s->OutputEstimated, c.outputEstimated);
  }
}

// Usage that says more than the request allowed (max_tokens plus the slack
// the stream's bound allows), or output where no text came, is set aside for
// the counts of the stream itself.
TEST(HostileServer, UsageTheStreamContradictsIsNotBelieved) {
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,";
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::int64_t input, output;
    bool disregarded;
  } cases[] = {
      {"at the slack", std::string(kPiece) + usage + "\"completion_tokens\":24}}\n\n", true, 7, 24,
       false},
      {"past the slack", std::string(kPiece) + usage + "\"completion_tokens\":25}}\n\n", true, 3, 1,
       true},
      {"2^53", std::string(kPiece) + usage + "\"completion_tokens\":9007199254740992}}\n\n", true,
       3, 1, true},
      {"no text at all", usage + "\"completion_tokens\":8}}\n\n", false, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionStream stream(CompletionClock::now(), 8);
    ASSERT_TRUE(stream.feed(c.body + std::string(kDone))) << stream.error()->message();
    auto s = stream.finish("one two three", CompletionProtocol::Completions, false);
    if (!c.ok) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(core::is(s.error(), ErrNoOutputTokens())) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->InputTokens, c.input);
    EXPECT_EQ(s->OutputTokens, c.output);
    EXPECT_EQ(s->InputEstimated, c.disregarded);
    EXPECT_EQ(s->OutputEstimated, c.disregarded);
    EXPECT_EQ(s->UsageDisregarded, c.disregarded);
  }
}

// The JSON parser quotes the bytes it stopped at in its error; they reach
// the console in "[!] Workload failed" lines and must arrive escaped.
TEST(HostileServer, DecodeErrorsCarryNoRawServerBytes) {
  for (std::string_view payload : {"\x1b]0;owned\x07", "{\"a\":\x1b[2J}",
                                   "\x9b"
                                   "31m",
                                   "\xff\xfe"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(payload)));
    CompletionStream stream(CompletionClock::now(), 8);
    ASSERT_FALSE(stream.feed("data: " + std::string(payload) + "\n"));
    const std::string msg = stream.error()->message();
    EXPECT_NE(msg.find("decode completion chunk"), std::string::npos) << msg;
    for (unsigned char ch : msg) {
      EXPECT_TRUE(ch >= 0x20 && ch != 0x7f && ch < 0x80) << msg;
    }
  }
}

// Prefix-cache counters that moved further than the trial's prompts could
// move them are not a measurement of the trial.
TEST(HostileServer, CacheCountersBeyondTheTrialAreNotMeasured) {
  completionSample s;
  s.InputTokens = 100;
  s.OutputTokens = 2;
  s.Latency = 2ms;
  s.TTFT = 1ms;
  struct Case {
    std::string name;
    double hits, queries;
    int failed;
    bool estimated;
    bool measured;
  } cases[] = {
      {"within the prompts", 60, 100, 0, false, true},
      {"jump to 1e300", 1e300, 1e300, 0, false, false},
      {"hits alone jump", 1e300, 100, 0, false, false},
      {"one token past the prompts", 50, 101, 0, false, false},
      {"failed requests sent prompts too", 150, 200, 1, false, true},
      {"estimated from words", 300, 400, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    completionSample one = s;
    one.InputEstimated = c.estimated;
    WorkloadObservation obs;
    obs.ElapsedSeconds = 1;
    obs.FailedRequests = c.failed;
    obs.CountersBefore = {true, 0, 0};
    obs.CountersAfter = {true, c.hits, c.queries};
    const auto m = summarizeWorkload({one}, obs);
    EXPECT_EQ(m.CachedPromptTokensObserved, c.measured);
    EXPECT_EQ(m.CacheHits, c.measured ? c.hits : 0);
    EXPECT_EQ(m.CacheQueries, c.measured ? c.queries : 0);
    EXPECT_LE(m.CacheHitRate, 1);
  }
}

TEST(HostileServer, TokenSumsSaturate) {
  completionSample big;
  big.InputTokens = INT64_MAX;
  big.OutputTokens = INT64_MAX;
  big.CachedPromptTokens = INT64_MAX;
  big.Latency = 1ms;
  big.TTFT = 1ms;
  WorkloadObservation obs;
  obs.ElapsedSeconds = 1;
  obs.Workers = 1;
  const auto m = summarizeWorkload({big, big, big}, obs);
  EXPECT_EQ(m.TotalInputTokens, INT64_MAX);
  EXPECT_EQ(m.TotalOutputTokens, INT64_MAX);
  EXPECT_EQ(m.TotalCachedPromptTokens, INT64_MAX);
  EXPECT_GT(m.InputTokens, 0);
  EXPECT_GT(m.OutputTokens, 0);
  EXPECT_GT(m.TokensPerSecond, 0);
  // One sample's average is the largest count as a double, 2^63, which no
  // int64 holds.
  EXPECT_EQ(summarizeWorkload({big}, obs).InputTokens, INT64_MAX);

  EXPECT_EQ(totalCachedPromptTokens({}, 10, 1e300, 1e300), 0);
  EXPECT_EQ(totalCachedPromptTokens({}, INT64_MAX, 1e300, 1e300), INT64_MAX);
}

}  // namespace
}  // namespace korvanta::bench
