// The live log of a dashboard run as server-sent events: lines arrive while the
// run is still going, the stream ends after it, and a browser that goes away
// cancels the run.
#include <future>
#include <map>

#include "api_fixture.h"
#include "core/strings.h"
#include "server/pages.h"

namespace korvanta::server::testing {
namespace {

// Events of a stream body, without keep-alive comments; a replacing line
// ("progress" event) is shown with a leading "\r", as a terminal receives it.
std::vector<std::string> events(const std::string& body) {
  std::vector<std::string> out;
  // A blank line ends an event. The prefixes are 6 and 22 characters long, the second being
  // "event: progress", a line break and "data: ". Blocks that start with neither, such as
  // comments, are dropped.
  for (const auto& block : core::split(body, "\n\n")) {
    if (block.starts_with("data: ")) out.push_back(block.substr(6));
    if (block.starts_with("event: progress\ndata: ")) out.push_back("\r" + block.substr(22));
  }
  return out;
}

TEST(RunStream, LinesArriveWhileTheRunIsGoing) {
  Api api;
  api.options().ModelStorageDir = [] { return core::Result<std::string>("/srv/models"); };
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future().share();
  bool flushedEarly = false;
  RunBenchRequest got;
  api.options().RunBench = [&](const core::Context&, const RunBenchRequest& req) {
    got = req;
    // One piece holds all three endings: "one" ends in CRLF and is a plain line, "two" ends in a
    // bare CR and is one to be replaced, "three" ends in LF.
    api.broker.Broadcast("one\r\ntwo\rthree\n");
    // The run stops here until the client has received "three". If the server held the lines back
    // until the run ended, neither side could go on and the wait would run out after 30 seconds,
    // leaving flushedEarly false.
    flushedEarly = seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The leading line break makes an empty line, which must not become an event: the expected
    // list goes from "three" to "last".
    api.broker.Broadcast("\nlast\n");
  };
  api.start();

  std::string body;
  bool signalled = false;
  core::http::Request req;
  req.url = api.url(
      "/api/v1/run-bench?model=org%2Fa%26b&quick=true&adaptive=false&utilization=0"
      "&saveKey=false&inputPrice=0.5&outputPrice=x");
  // A browser asks for compressed answers; a compressed stream would sit in
  // the compressor's buffer.
  req.headers = {{"Accept-Encoding", "gzip, deflate, br"},
                 {"Accept", "text/event-stream"},
                 {"Authorization", "Bearer " + std::string(kTestToken)}};
  // Longer than the 30 seconds the run waits, so the client does not give up before flushedEarly
  // is decided.
  req.timeout = std::chrono::seconds(60);
  std::optional<std::string> contentType, cacheControl;
  req.onHeaders = [&](const core::http::Response& r) {
    contentType = r.header("content-type");
    cacheControl = r.header("cache-control");
    return true;
  };
  req.onData = [&](std::string_view chunk) {
    body += chunk;
    // The search runs over everything received so far because a chunk may end in the middle of an
    // event. The flag is needed since a promise throws when it is set twice.
    if (!signalled && body.find("data: three\n\n") != std::string::npos) {
      signalled = true;
      firstSeen.set_value();
    }
    return true;
  };
  auto res = core::http::send(core::Context::background(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(contentType.value_or(""), "text/event-stream");
  EXPECT_EQ(cacheControl.value_or(""), "no-cache");
  EXPECT_TRUE(flushedEarly);
  EXPECT_EQ(events(body), (std::vector<std::string>{"one", "\rtwo", "three", "last"})) << body;

  // The %2F and %26 in the query are decoded, and the encoded & must not split the parameter in
  // two.
  EXPECT_EQ(got.Model, "org/a&b");
  EXPECT_TRUE(got.Quick);
  EXPECT_FALSE(got.Adaptive);
  EXPECT_FALSE(got.SaveKey);
  EXPECT_FALSE(got.Submit);
  // The query asked for 0, which is replaced by the default of 60. The price "x" is not a number
  // and becomes 0.
  EXPECT_EQ(got.Utilization, 60);
  EXPECT_EQ(got.InputPrice, 0.5);
  EXPECT_EQ(got.OutputPrice, 0);
  EXPECT_EQ(got.InOutRatio, "1:1");
  EXPECT_EQ(got.StorageDir, "/srv/models");
  // The stream must have given up its subscription by the time the client sees the end.
  EXPECT_EQ(api.broker.subscribers(), 0u);
}

TEST(RunStream, ClosingTheStreamCancelsTheRun) {
  Api api;
  api.options().ModelStorageDir = [] { return core::Result<std::string>("/srv/models"); };
  std::promise<bool> ended;
  // The line is broadcast before the wait because the client closes only when data reaches it.
  // With nothing sent, the connection would stay open.
  api.options().RunBench = [&](const core::Context& ctx, const RunBenchRequest&) {
    api.broker.Broadcast("[1/4] downloading\n");
    ended.set_value(ctx.waitFor(std::chrono::seconds(60)));  // true: ended early
  };
  api.start();
  core::http::Request req;
  req.url = api.url("/api/v1/run-bench?model=m");
  req.headers = {{"Authorization", "Bearer " + std::string(kTestToken)}};
  req.timeout = std::chrono::seconds(60);
  req.onData = [](std::string_view) { return false; };  // the browser tab is closed
  (void)core::http::send(core::Context::background(), req);
  auto f = ended.get_future();
  // The wait has its own limit, so a run that never reports fails here and get() is not left
  // blocking.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the run was not cancelled";
}

TEST(RunStream, RunsThatCannotStart) {
  struct Case {
    std::string name;
    bool storageDir, runner;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"no storage directory", false, true,
       "[SYSTEM] Failed to resolve model storage directory: no home directory"},
      {"no runner", true, false, "[SYSTEM] Benchmark runs are not configured."},
  };
  // Each case leaves out one thing the run needs, and the ran flag shows that the runner is not
  // called when the directory cannot be resolved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    bool ran = false;
    if (c.storageDir) {
      api.options().ModelStorageDir = [] { return core::Result<std::string>("/m"); };
    } else {
      api.options().ModelStorageDir = [] {
        return core::Result<std::string>(core::fail(core::Error("no home directory")));
      };
    }
    if (c.runner) {
      api.options().RunBench = [&](const core::Context&, const RunBenchRequest&) { ran = true; };
    }
    api.start();
    auto r = api.get("/api/v1/run-bench?model=m");
    // The failure is told as an event inside a normal stream and not as an HTTP error.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(events(r.body), std::vector<std::string>{c.event});
    EXPECT_FALSE(ran);
  }
}

// A run needs a model: without one it would set out to download a model
// named "".
TEST(RunStream, ARunWithoutAModelIsRefused) {
  Api api;
  api.options().ModelStorageDir = [] { return core::Result<std::string>("/m"); };
  bool ran = false;
  api.options().RunBench = [&](const core::Context&, const RunBenchRequest&) { ran = true; };
  api.start();
  // The %20%20 decodes to two spaces, so a model name made of blanks counts as none. Unlike the
  // failures above, this is a plain 400, given before anything subscribes.
  for (const std::string query : {"", "?model=", "?model=%20%20&engine=vllm"}) {
    SCOPED_TRACE(query);
    auto r = api.get("/api/v1/run-bench" + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "model is required\n");
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(api.broker.subscribers(), 0u);
}

TEST(RunStream, StorageDirectoryGivenByThePageIsKept) {
  Api api;
  // This resolver fails on purpose: the run can only start, with the right directory, if the one
  // from the query is used in its place.
  api.options().ModelStorageDir = [] {
    return core::Result<std::string>(core::fail(core::Error("unused")));
  };
  std::string dir;
  api.options().RunBench = [&](const core::Context&, const RunBenchRequest& req) {
    dir = req.StorageDir;
  };
  api.start();
  EXPECT_EQ(api.get("/api/v1/run-bench?model=m&storageDir=%2Fdata%2Fmodels").status, 200);
  EXPECT_EQ(dir, "/data/models");
}

TEST(RunStream, LogPiecesBecomeLines) {
  struct Case {
    std::string piece;
    std::vector<LogLine> lines;
  };
  // A bare CR marks its line as replaced by the next. CRLF and LF end a plain line, and so does
  // the end of the piece. Empty lines vanish, which is why "\r\n\r" gives nothing.
  const std::vector<Case> cases = {
      {"a\rb\r\nc", {{"a", true}, {"b", false}, {"c", false}}},
      {"\n\nonly\n", {{"only", false}}},
      {" 45%|####  | 1.2GB/2.6GB\r 46%|####  | 1.3GB/2.6GB\r",
       {{" 45%|####  | 1.2GB/2.6GB", true}, {" 46%|####  | 1.3GB/2.6GB", true}}},
      {"", {}},
      {"\r\n\r", {}},
      // Bytes that are not UTF-8 would make the whole event stream invalid.
      {"ok \xE2\x82 cut\n\xFFz\n",
       {{"ok \xEF\xBF\xBD\xEF\xBF\xBD cut", false}, {"\xEF\xBF\xBDz", false}}},
      {"caf\xC3\xA9 \xE2\x82\xAC\n", {{"caf\xC3\xA9 \xE2\x82\xAC", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::quote(c.piece));
    auto got = logLines(c.piece);
    // Stops on a different length, since the loop below indexes both lists.
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.lines[i].text);
      EXPECT_EQ(got[i].replaces, c.lines[i].replaces);
    }
  }
}

TEST(RunStream, ParameterDefaults) {
  struct Case {
    std::map<std::string, std::string> query;
    bool submit, quick, adaptive, saveKey;
    double utilization;
    std::string ratio;
  };
  // The flags differ in their defaults. submit and quick start false, and "1" is not enough to
  // turn quick on. adaptive and saveKey start true, and neither "no" nor "False" turns them off.
  const std::vector<Case> cases = {
      {{}, false, false, true, true, 60, "1:1"},
      {{{"submit", "true"}, {"quick", "1"}, {"adaptive", "no"}, {"saveKey", "False"}},
       true,
       false,
       true,
       true,
       60,
       "1:1"},
      {{{"utilization", "85"}, {"inOutRatio", "3:1"}}, false, false, true, true, 85, "3:1"},
      {{{"utilization", "abc"}}, false, false, true, true, 60, "1:1"},
  };
  for (const auto& c : cases) {
    // A missing key reads as an empty string, so the parser cannot tell an absent parameter from
    // an empty one.
    auto r = parseRunBenchRequest([&](const std::string& k) {
      auto it = c.query.find(k);
      return it == c.query.end() ? std::string() : it->second;
    });
    EXPECT_EQ(r.Submit, c.submit);
    EXPECT_EQ(r.Quick, c.quick);
    EXPECT_EQ(r.Adaptive, c.adaptive);
    EXPECT_EQ(r.SaveKey, c.saveKey);
    EXPECT_EQ(r.Utilization, c.utilization);
    EXPECT_EQ(r.InOutRatio, c.ratio);
  }
}

}  // namespace
}  // namespace korvanta::server::testing
