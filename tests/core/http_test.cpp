/*
 * Exercises the HTTP client, largely against FakeService servers set up in the test itself, so
 * what the server saw can be compared with what send and get return. Registered handlers shape the
 * answer, and the test then reads either a Response or an error checked with is and isTimeout.
 * Further tests cover proxy selection through environment variables, the LineReader that cuts
 * streamed chunks into lines, and query encoding.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "support/env_guard.h"
#include "support/fake_service.h"

namespace korvanta::core::http {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;
using korvanta::testing::HttpSink;

using namespace std::chrono_literals;
using korvanta::testing::FakeService;

// Holds handlers until released (at the latest when the test ends), so a
// request can be caught in flight.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::promise<void> entered;
  bool enteredSet = false;
  // The first handler to get here fulfils the promise; later ones skip that, because a second
  // set_value on the same promise would throw. Waiting releases mu, so several handlers can be
  // held at once.
  void hold() {
    std::unique_lock lock(mu);
    if (!enteredSet) {
      enteredSet = true;
      entered.set_value();
    }
    cv.wait(lock, [&] { return open; });
  }
  ~Gate() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

Request request(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpSend, ReportsStatusTextAndLowerCasedHeaders) {
  FakeService svc;
  svc.onGet(R"(/status/(\d+))", [](const HttpRequest& req, HttpResponse& res) {
    res.status = std::stoi(req.matches[1]);
    res.setHeader("X-Thing", "value");
    res.setContent("body", "text/plain");
  });
  struct Case {
    int code;
    std::string text;
  };
  const Case cases[] = {{200, "200 OK"}, {404, "404 Not Found"}, {503, "503 Service Unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = get(Context::background(), svc.url() + "/status/" + std::to_string(c.code), 5s);
    // ASSERT leaves the test on failure, since the lines below dereference r. The streamed message
    // is evaluated only when the check fails, so error() is not called on a success.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.code);
    EXPECT_EQ(r->statusText, c.text);
    EXPECT_EQ(r->body, "body");
    EXPECT_EQ(r->header("X-THING"), "value");
    EXPECT_EQ(r->header("content-type"), "text/plain");
    bool lowered = true;
    for (auto& [k, v] : r->headers) lowered &= k == toLower(k);
    EXPECT_TRUE(lowered);
  }
}

TEST(HttpSend, SendsMethodHeadersAndBodyAsGiven) {
  FakeService svc;
  // Joins what the server received with bars, so one comparison covers four parts and an absent
  // header shows as nothing between two bars.
  auto echo = [](const HttpRequest& req, HttpResponse& res) {
    res.setContent(
        req.method + "|" + req.header("Content-Type") + "|" + req.header("X-Key") + "|" + req.body,
        "text/plain");
  };
  svc.onPost("/echo", echo);
  svc.onPut("/echo", echo);
  struct Case {
    std::string method, contentType, body, want;
  };
  const Case cases[] = {
      {"POST", "application/json", R"({"a":1})", R"(POST|application/json|k|{"a":1})"},
      {"POST", "", "raw", "POST||k|raw"},  // no implied form type
      {"put", "text/plain", "x", "PUT|text/plain|k|x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto req = request(svc.url() + "/echo");
    req.method = c.method;
    req.body = c.body;
    req.headers = {{"X-Key", "k"}};
    if (!c.contentType.empty()) req.headers.emplace_back("Content-Type", c.contentType);
    auto r = send(Context::background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, c.want);
  }
}

TEST(HttpSend, FollowsRedirectsOnlyWhenAsked) {
  FakeService svc;
  svc.onGet("/old", [](const HttpRequest&, HttpResponse& res) { res.redirect("/new"); });
  svc.onGet("/new", [](const HttpRequest&, HttpResponse& res) {
    res.setContent("moved here", "text/plain");
  });
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    auto req = request(svc.url() + "/old");
    req.followRedirects = follow;
    auto r = send(Context::background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Without following, the 302 itself is the result and its Location header stays readable; with
    // following, status and body are those of /new.
    EXPECT_EQ(r->status, follow ? 200 : 302);
    if (follow) {
      EXPECT_EQ(r->body, "moved here");
    } else {
      EXPECT_EQ(r->header("location"), "/new");
    }
  }
}

TEST(HttpSend, BoundsTheBody) {
  FakeService svc;
  svc.onGet("/big", [](const HttpRequest&, HttpResponse& res) {
    res.setContent(std::string(100000, 'b'), "text/plain");
  });
  struct Case {
    size_t maxBody;
    bool truncate;
    bool ok;
    size_t kept;
  };
  // The body is 100000 bytes. A limit equal to that still succeeds, one byte less fails without
  // truncate, and a limit of 10 with truncate keeps 10 bytes and counts as a success.
  const Case cases[] = {
      {100000, false, true, 100000},
      {99999, false, false, 0},
      {10, true, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxBody);
    auto req = request(svc.url() + "/big");
    req.maxBody = c.maxBody;
    req.truncate = c.truncate;
    auto r = send(Context::background(), req);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "response body too large");
      EXPECT_TRUE(is(r.error(), BodyTooLarge()));
      continue;
    }
    EXPECT_EQ(r->body.size(), c.kept);
    // Comparing with c.truncate works because the one row that asks for truncation also exceeds
    // its limit.
    EXPECT_EQ(r->truncated, c.truncate);
  }
}

TEST(HttpSend, StreamsBodyToCallbackLineByLine) {
  FakeService svc;
  svc.onGet("/stream", [](const HttpRequest&, HttpResponse& res) {
    res.stream("text/event-stream", [](HttpSink& sink) {
      // The second part starts in the middle of a line: "da" and "ta: 2\r\n" must join into "data:
      // 2". The last part has no newline, so its line stays pending until finish.
      for (std::string part : {"data: 1\n\nda", "ta: 2\r\n", "data: [DONE]"}) {
        sink.write(part);
      }
      sink.done();
      return true;
    });
  });
  std::vector<std::string> lines;
  LineReader reader(1024, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  bool sawStatusFirst = false;
  auto req = request(svc.url() + "/stream");
  req.onHeaders = [&](const Response& r) {
    sawStatusFirst = r.status == 200 && lines.empty();
    return true;
  };
  // A refusal by the reader becomes the callback's own result, which tells send to stop.
  req.onData = [&](std::string_view chunk) { return reader.feed(chunk); };
  auto r = send(Context::background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(reader.finish());
  EXPECT_TRUE(sawStatusFirst);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 1", "", "data: 2", "data: [DONE]"}));

  // onHeaders is still installed and lines is no longer empty, so sawStatusFirst has to be checked
  // before this second send.
  req.onData = [](std::string_view) { return false; };
  auto stopped = send(Context::background(), req);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is(stopped.error(), AbortedByCallback()));
}

TEST(HttpSend, TimeoutAndCancellationAreDistinguishable) {
  FakeService svc;
  Gate gate;
  // Blocks before a response is written, so the client is still waiting for headers.
  svc.onGet("/hang", [&](const HttpRequest&, HttpResponse&) { gate.hold(); });
  svc.onGet("/trickle", [&](const HttpRequest&, HttpResponse& res) {
    res.stream("text/plain", [&](HttpSink& sink) {
      // Sending one byte first gets the headers out, so the timeout strikes while the body is
      // being read.
      sink.write("x");
      gate.hold();
      return false;
    });
  });
  auto url = svc.url();

  // The request's own timeout, before and after the headers.
  for (std::string path : {"/hang", "/trickle"}) {
    SCOPED_TRACE(path);
    auto r = get(Context::background(), url + path, 100ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("Client.Timeout exceeded"), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(isTimeout(r.error()));
    EXPECT_FALSE(is(r.error(), Canceled()));
  }

  // Cancelled while in flight: caused by the Context's error.
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    gate.entered.get_future().wait();
    ctx.cancel();
  });
  auto r = send(ctx, request(url + "/hang"));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Get \"" + url + "/hang\": context canceled");
  EXPECT_TRUE(is(r.error(), Canceled()));
  EXPECT_FALSE(isTimeout(r.error()));

  // The Context's deadline.
  auto timed = Context::withTimeout(Context::background(), 100ms);
  auto d = send(timed, request(url + "/hang"));
  ASSERT_FALSE(d.has_value());
  // The limit comes from the Context this time, and the error must identify it as a deadline and
  // not as a cancellation.
  EXPECT_TRUE(is(d.error(), DeadlineExceeded()));
  EXPECT_FALSE(is(d.error(), Canceled()));
}

TEST(HttpSend, ConnectionRefusedReadsLikeGo) {
  auto base = korvanta::testing::closedPortURL();
  auto req = request(base + "/x");
  req.method = "POST";
  auto r = send(Context::background(), req);
  ASSERT_FALSE(r.has_value());
  auto hostPort = base.substr(std::string("http://").size());
  EXPECT_EQ(r.error().message(),
            "Post \"" + base + "/x\": dial tcp " + hostPort + ": connect: connection refused");
}

TEST(HttpSend, RefusesNonHttpSchemes) {
  auto r = get(Context::background(), "file:///etc/passwd", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("file:///etc/passwd"), std::string::npos);
}

TEST(Proxy, OnlyThisMachineBypassesIt) {
  struct Case {
    const char* url;
    bool bypass;
  } cases[] = {
      {"http://127.0.0.1:8000/v1", true},
      {"http://localhost:1/x", true},
      {"https://LOCALHOST/x", true},
      {"http://api.localhost/x", true},
      {"http://[::1]:8000/v1", true},
      {"127.0.0.1:8000/v1", true},
      {"https://huggingface.co/api", false},
      {"http://127.0.0.2/x", false},
      {"http://localhost.example/x", false},
      {"http://10.0.0.1/x", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(bypassesProxy(c.url), c.bypass);
  }
}

// The proxy variables are the program's real interface to a proxy, read by
// libcurl, so these tests set them.
TEST(Proxy, LoopbackRequestsIgnoreAConfiguredProxy) {
  FakeService svc;
  svc.onGet("/ok",
            [](const HttpRequest&, HttpResponse& res) { res.setContent("direct", "text/plain"); });
  // Nothing listens on this port, so a request sent to it as a proxy would fail; getting "direct"
  // back shows that the proxy was not used.
  const std::string dead = korvanta::testing::closedPortURL();
  korvanta::testing::EnvGuard env;
  env.set("http_proxy", dead).set("HTTP_PROXY", dead).set("ALL_PROXY", dead);
  // An inherited exemption list could name loopback hosts and let the test pass for the wrong
  // reason.
  env.unset("NO_PROXY").unset("no_proxy");
  for (const std::string& url :
       {svc.url() + "/ok", "http://localhost:" + std::to_string(svc.port()) + "/ok"}) {
    SCOPED_TRACE(url);
    auto r = get(Context::background(), url, 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "direct");
  }
}

TEST(Proxy, OtherHostsGoThroughTheConfiguredProxy) {
  FakeService proxy;
  std::mutex mu;
  std::string target;
  // A proxy receives the whole URL as the request target rather than a path, hence the catch-all
  // pattern.
  proxy.onGet(R"(.*)", [&](const HttpRequest& req, HttpResponse& res) {
    // get blocks the test thread until the answer arrives, so this handler runs on another thread
    // and target needs the lock.
    std::lock_guard lock(mu);
    target = req.target;
    res.setContent("via proxy", "text/plain");
  });
  korvanta::testing::EnvGuard env;
  env.set("http_proxy", proxy.url()).unset("NO_PROXY").unset("no_proxy");
  // The .invalid domain is reserved and does not resolve, so the answer has to come from the
  // proxy.
  auto r = get(Context::background(), "http://models.example.invalid/list", 5s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  std::lock_guard lock(mu);
  EXPECT_EQ(target, "http://models.example.invalid/list");
}

TEST(LineReader, SplitsLinesAndBoundsTheirLength) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    size_t maxLine;
    std::vector<std::string> lines;
    bool ok;
  };
  // The limit excludes the line ending: "abcd\n" fits a limit of 4 and "abcde\n" does not. The row
  // with "abc" and "def" fails at six pending bytes, before a newline shows up, which keeps the
  // buffer bounded. A trailing \r is dropped even when finish delivers the last line.
  const Case cases[] = {
      {"split across chunks", {"ab", "c\r\nde", "f\n"}, 10, {"abc", "def"}, true},
      {"unterminated last line", {"a\nb\r"}, 10, {"a", "b"}, true},
      {"exactly the limit", {"abcd\n"}, 4, {"abcd"}, true},
      {"too long", {"ok\nabcde\n"}, 4, {"ok"}, false},
      {"too long without newline yet", {"abc", "def"}, 4, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    LineReader r(c.maxLine, [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    });
    bool ok = true;
    for (auto& ch : c.chunks) ok = ok && r.feed(ch);
    ok = ok && r.finish();
    EXPECT_EQ(ok, c.ok);
    // The callback here always returns true, so excess length is the one reason left for a
    // failure.
    EXPECT_EQ(r.tooLong(), !c.ok);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(LineReader, StopsWhenTheCallbackSaysSo) {
  int calls = 0;
  // The first call returns true and the second false, so "a" and "b" are delivered and "c" is not.
  LineReader r(100, [&](std::string_view) { return ++calls < 2; });
  EXPECT_FALSE(r.feed("a\nb\nc\n"));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(r.tooLong());
}

TEST(Query, EscapesAndEncodesLikeGo) {
  // A space becomes "+", so a literal plus must become %2B. The é is escaped as its two UTF-8
  // bytes, while ~, -, _ and . pass through.
  EXPECT_EQ(queryEscape("a b/c?d=e&f+g~h-_.é"), "a+b%2Fc%3Fd%3De%26f%2Bg~h-_.%C3%A9");
  // Pairs come out sorted by key, so "a b" leads and "z" comes last, and the empty value of m
  // keeps its equals sign.
  EXPECT_EQ(encodeQuery({{"z", "1"}, {"a b", "x y"}, {"m", ""}}), "a+b=x+y&m=&z=1");
}

}  // namespace
}  // namespace korvanta::core::http
