/*
 * Checks the incremental HTTP/1 response reader by feeding it canned bytes, cut at different
 * places, and comparing what reaches the sink. The read helper advances by the number of bytes the
 * reader consumed, stops when the state leaves More, and can then report the end of the connection
 * through eof. Recorder keeps the status and body it was given for comparison. The last test
 * covers parsePlainTarget, which splits a plain http URL into its parts.
 */
#include "core/http_wire.h"

#include <gtest/gtest.h>

namespace korvanta::core::http {
namespace {

struct Recorder : ResponseSink {
  int code = 0;
  std::string status, body;
  size_t stopAfter = std::string::npos;  // body bytes accepted before refusing
  bool onStatus(int c, std::string_view s) override {
    code = c;
    status = s;
    return true;
  }
  bool onBody(std::string_view b) override {
    body.append(b);
    // The piece is kept before the limit is tested, so body also contains the bytes that caused
    // the refusal. With the default npos nothing is refused.
    return body.size() <= stopAfter;
  }
};

struct Outcome {
  ResponseReader::State state;
  size_t consumed;  // of the whole input
  Recorder sink;
};

// Feeds the input in pieces of `step` bytes (0: all at once), then an EOF when
// the response has not ended by itself.
Outcome read(std::string_view in, size_t step, bool closeAfter) {
  ResponseReader r;
  Outcome o{ResponseReader::State::More, 0, {}};
  size_t at = 0;
  while (at < in.size() && o.state == ResponseReader::State::More) {
    // A step of 0 offers the whole input in one call. Otherwise the last piece may be shorter, so
    // 10 bytes in steps of 7 go as 7 and 3.
    const size_t n = step == 0 ? in.size() : std::min(step, in.size() - at);
    auto p = r.feed(in.substr(at, n), o.sink);
    o.state = p.state;
    at += p.consumed;
    // Leftover bytes mean the reader has stopped, at the end of the response or on a failure, and
    // at then points just past what it accepted.
    if (p.consumed < n) break;
  }
  o.consumed = at;
  if (o.state == ResponseReader::State::More && closeAfter) o.state = r.eof(o.sink);
  return o;
}

// A llama-server streaming answer as it came off the wire (headers, the first
// two events, the usage event and "[DONE]"), including its empty header value.
const std::string kLlamaServerResponse =
    "HTTP/1.1 200 OK\r\n"
    "Keep-Alive: timeout=5, max=100\r\n"
    "Content-Type: text/event-stream\r\n"
    "Server: llama.cpp\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Access-Control-Allow-Origin: \r\n"
    "\r\n"
    "f6\r\n"
    "data: {\"choices\":[{\"text\":\" "
    "National\",\"index\":0,\"logprobs\":null,\"finish_reason\":null}],\"created\":1797299402,"
    "\"model\":\"tiny-llama\",\"system_fingerprint\":\"b4748-c392e5094\",\"object\":\"text_"
    "completion\",\"id\":\"chatcmpl-h0pIaWSiaLH2bL0rpn9PTpIOsuobbqwh\"}\n"
    "\n"
    "\r\n"
    "f4\r\n"
    "data: "
    "{\"choices\":[{\"text\":\"viation\",\"index\":0,\"logprobs\":null,\"finish_reason\":null}],"
    "\"created\":1797299402,\"model\":\"tiny-llama\",\"system_fingerprint\":\"b4748-c392e5094\","
    "\"object\":\"text_completion\",\"id\":\"chatcmpl-h0pIaWSiaLH2bL0rpn9PTpIOsuobbqwh\"}\n"
    "\n"
    "\r\n"
    "226\r\n"
    "data: "
    "{\"choices\":[{\"text\":\"\",\"index\":0,\"logprobs\":null,\"finish_reason\":\"length\"}],"
    "\"created\":1797299402,\"model\":\"tiny-llama\",\"system_fingerprint\":\"b4748-c392e5094\","
    "\"object\":\"text_completion\",\"usage\":{\"completion_tokens\":16,\"prompt_tokens\":14,"
    "\"total_tokens\":30},\"id\":\"chatcmpl-h0pIaWSiaLH2bL0rpn9PTpIOsuobbqwh\",\"timings\":{"
    "\"prompt_n\":14,\"prompt_ms\":3.426,\"prompt_per_token_ms\":0.24471428571428572,\"prompt_per_"
    "second\":4086.398131932283,\"predicted_n\":16,\"predicted_ms\":9.299,\"predicted_per_token_"
    "ms\":0.5811875,\"predicted_per_second\":1720.6151199053663}}\n"
    "\n"
    "\r\n"
    "e\r\n"
    "data: [DONE]\n"
    "\n"
    "\r\n"
    "0\r\n"
    "\r\n";

TEST(ResponseReader, ReadsARealServerStreamAtAnySplit) {
  // A step of 1 puts a boundary between every two neighbouring bytes, including inside chunk sizes
  // and between \r and \n.
  for (size_t step : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE(step);
    // No end of connection is reported, so Complete must come from the final zero-size chunk.
    auto o = read(kLlamaServerResponse, step, false);
    EXPECT_EQ(o.state, ResponseReader::State::Complete);
    EXPECT_EQ(o.consumed, kLlamaServerResponse.size());
    EXPECT_EQ(o.sink.status, "200 OK");
    // Chunk sizes f6, f4, 226 and e; no framing byte leaks into the body.
    EXPECT_EQ(o.sink.body.size(), size_t{0xf6 + 0xf4 + 0x226 + 0xe});
    // The events themselves use bare \n, so a \r in the body could only be a leftover of the chunk
    // framing.
    EXPECT_EQ(o.sink.body.find('\r'), std::string::npos);
    EXPECT_TRUE(o.sink.body.starts_with("data: {\"choices\":[{\"text\":\" National\""));
    EXPECT_TRUE(o.sink.body.ends_with("}\n\ndata: [DONE]\n\n"));
  }
  ResponseReader r;
  Recorder sink;
  r.feed(kLlamaServerResponse, sink);
  EXPECT_TRUE(r.keepAlive());
}

TEST(ResponseReader, FramingsAtEverySplit) {
  using S = ResponseReader::State;
  std::string eightContinues;
  // Built from the constant and not from a literal count, so the two rows below stay exactly at
  // the limit and one past it.
  for (int i = 0; i < kMaxInterimResponses; ++i) eightContinues += "HTTP/1.1 100 Continue\r\n\r\n";
  // In the failing rows, code and status show how far the reader got. Headers cut off midway still
  // yield 200, so the status line is handed over before the header block ends, while too many
  // interim answers leave 0 because interim statuses are not passed on.
  struct Case {
    const char* name;
    std::string in;
    bool closeAfter;
    S state;
    int code;
    std::string status;
    std::string body;
  } cases[] = {
      {"chunked SSE",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\ndata: \r\n3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n",
       false, S::Complete, 200, "200 OK", "data: abc"},
      {"length", "HTTP/1.1 404 Not Found\r\ncontent-length: 5\r\n\r\nhello", false, S::Complete,
       404, "404 Not Found", "hello"},
      {"interim answer skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false,
       S::Complete, 200, "200 OK", "x"},
      {"eight interim answers", eightContinues + "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false, S::Complete, 200, "200 OK", "x"},
      {"nine interim answers fail",
       eightContinues + "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false, S::Failed,
       0, "", ""},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", false, S::Complete, 204, "204", ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nhi\n0\n\n", false,
       S::Complete, 200, "200 OK", "hi"},
      {"body to the close", "HTTP/1.0 200 OK\r\n\r\nstream", true, S::Complete, 200, "200 OK",
       "stream"},
      {"cut mid chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", true,
       S::Failed, 200, "200 OK", "abc"},
      {"cut in headers", "HTTP/1.1 200 OK\r\nContent-Le", true, S::Failed, 200, "200 OK", ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, S::Failed, 0, "", ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       S::Failed, 200, "200 OK", ""},
      {"two lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       false, S::Failed, 200, "200 OK", ""},
      {"missing chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
       false, S::Failed, 200, "200 OK", "a"},
  };
  // A chunk size of 1 followed by "ab" delivers "a" and fails at "b", where the chunk's line end
  // belongs. Without a length or chunks the close ends the body normally, but a close after 3 of 9
  // announced chunk bytes is a failure. Chunk extensions and trailer lines are read and dropped.
  for (const auto& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " step " << step);
      auto o = read(c.in, step, c.closeAfter);
      EXPECT_EQ(o.state, c.state);
      EXPECT_EQ(o.sink.code, c.code);
      EXPECT_EQ(o.sink.status, c.status);
      EXPECT_EQ(o.sink.body, c.body);
    }
  }
}

TEST(ResponseReader, KeepAliveAndWhereTheResponseEnds) {
  // HTTP/1.1 keeps the connection open unless the Connection list contains close; HTTP/1.0 closes
  // it unless keep-alive is named, in whatever case.
  struct Case {
    std::string head;
    bool keepAlive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string in = c.head;
    // The chunked row already carries its body; the others need the two bytes that Content-Length
    // announces.
    if (in.find("chunked") == std::string::npos) in += "ok";
    const size_t end = in.size();
    in += "HTTP/1.1 200 OK\r\n";  // the start of something else
    ResponseReader r;
    Recorder sink;
    auto p = r.feed(in, sink);
    EXPECT_EQ(p.state, ResponseReader::State::Complete);
    // The bytes after end belong to the next response, so the reader must leave them unconsumed.
    EXPECT_EQ(p.consumed, end);
    EXPECT_EQ(sink.body, "ok");
    EXPECT_EQ(r.keepAlive(), c.keepAlive);
    r.reset();
    EXPECT_FALSE(r.started());
    // After reset the same reader takes up the rest. A status line alone makes it started but not
    // headersDone, since the blank line has not come.
    EXPECT_EQ(r.feed(in.substr(end), sink).state, ResponseReader::State::More);
    EXPECT_TRUE(r.started());
    EXPECT_FALSE(r.headersDone());
  }
}

TEST(ResponseReader, LimitsAndRefusals) {
  Recorder sink;
  ResponseReader r;
  // kMaxHead filler bytes on top of the status line push the head past its limit before a blank
  // line arrives.
  std::string huge = "HTTP/1.1 200 OK\r\nX: " + std::string(ResponseReader::kMaxHead, 'a');
  EXPECT_EQ(r.feed(huge, sink).state, ResponseReader::State::Failed);
  EXPECT_EQ(r.error(), "response headers too large");

  r.reset();
  Recorder refusing;
  // The ten body bytes exceed this, so Recorder returns false and the reader fails with an error
  // of its own.
  refusing.stopAfter = 2;
  auto p = r.feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", refusing);
  EXPECT_EQ(p.state, ResponseReader::State::Failed);
  EXPECT_EQ(r.error(), "aborted by callback");

  r.reset();
  EXPECT_EQ(r.eof(sink), ResponseReader::State::Failed);
  EXPECT_EQ(r.error(), "EOF");  // nothing at all arrived
}

TEST(PlainTarget, SplitsPlainAddresses) {
  // The host comes back in lower case and without IPv6 brackets, the port defaults to 80 and the
  // path to "/"; the query stays and the fragment goes. literal is true for IP addresses and
  // localhost, not for other names.
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port;
    std::string path;
    bool literal;
  } cases[] = {
      {"http://127.0.0.1:8000/v1/completions", true, "127.0.0.1", 8000, "/v1/completions", true},
      {"http://LOCALHOST/v1", true, "localhost", 80, "/v1", true},
      {"http://[::1]:9/x?y=1#frag", true, "::1", 9, "/x?y=1", true},
      {"http://10.0.0.2:8000", true, "10.0.0.2", 8000, "/", true},
      {"http://GPU-box.lan:8000/v1", true, "gpu-box.lan", 8000, "/v1", false},
      {"https://127.0.0.1/v1", false, "", 0, "", false},
      {"http://user:pw@127.0.0.1/v1", false, "", 0, "", false},
      {"http://bad host/v1", false, "", 0, "", false},
      {"http://127.0.0.1/v1\r\nX-Injected: 1", false, "", 0, "", false},
      {"http://127.0.0.1:0/v1", false, "", 0, "", false},
      {"http://127.0.0.1:99999/v1", false, "", 0, "", false},
      {"http://[::1/v1", false, "", 0, "", false},
  };
  // A line break inside a request head would begin a new header, so the URL containing one is
  // refused. Ports 0 and 99999 fall outside the usable range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parsePlainTarget(c.url);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->literal, c.literal);
  }
}

}  // namespace
}  // namespace korvanta::core::http
