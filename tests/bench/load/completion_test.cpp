/*
 * Follows a streamed completion from a single event up to whole requests. The lower tests hand
 * text straight to decodeCompletionChunk and CompletionStream, which fixes decoding, the line
 * limit and token counts without a server. The others talk to FakeOpenAI, whose options choose the
 * endpoints that fail and the way a stream goes wrong, and then count the requests it received.
 * The protocol found for a URL and model is remembered between calls, so the negotiating tests use
 * model names of their own.
 */
#include "bench/load/completion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/strings.h"
#include "support/fake_openai.h"
#include "support/fake_service.h"

namespace korvanta::bench {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAI;
using testing::FakeOpenAIOptions;

const CompletionClient kClient{std::chrono::milliseconds(10000)};

// Excerpts of real llama-server streams (first two and last events).
const std::string kLegacyStream =
    R"(data: {"choices":[{"text":" National","index":0,"logprobs":null,"finish_reason":null}],"created":1797299382,"model":"tiny-llama","system_fingerprint":"b4748-c392e5094","object":"text_completion","id":"chatcmpl-RcgizjjGjh8tZGLA9aAO9D3fF9yfgdUe"}

data: {"choices":[{"text":"viation","index":0,"logprobs":null,"finish_reason":null}],"created":1797299382,"model":"tiny-llama","system_fingerprint":"b4748-c392e5094","object":"text_completion","id":"chatcmpl-RcgizjjGjh8tZGLA9aAO9D3fF9yfgdUe"}

data: {"choices":[{"text":"","index":0,"logprobs":null,"finish_reason":"length"}],"created":1797299382,"model":"tiny-llama","system_fingerprint":"b4748-c392e5094","object":"text_completion","usage":{"completion_tokens":16,"prompt_tokens":14,"total_tokens":30},"id":"chatcmpl-RcgizjjGjh8tZGLA9aAO9D3fF9yfgdUe","timings":{"prompt_n":14,"prompt_ms":4.421,"prompt_per_token_ms":0.3157857142857143,"prompt_per_second":3166.704365528161,"predicted_n":16,"predicted_ms":9.284,"predicted_per_token_ms":0.58025,"predicted_per_second":1723.3950883239982}}

data: [DONE]

)";
// The closing event has an empty delta next to its usage block, so it brings the token counts but
// no text.
const std::string kChatStream =
    R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":" Anna"}}],"created":1797299386,"id":"chatcmpl-VTownuGInz3kRFRvMKvyxlrEG0wM2zAx","model":"tiny-llama","system_fingerprint":"b4748-c392e5094","object":"chat.completion.chunk"}

data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":"compare"}}],"created":1797299386,"id":"chatcmpl-VTownuGInz3kRFRvMKvyxlrEG0wM2zAx","model":"tiny-llama","system_fingerprint":"b4748-c392e5094","object":"chat.completion.chunk"}

data: {"choices":[{"finish_reason":"length","index":0,"delta":{}}],"created":1797299386,"id":"chatcmpl-VTownuGInz3kRFRvMKvyxlrEG0wM2zAx","model":"tiny-llama","system_fingerprint":"b4748-c392e5094","object":"chat.completion.chunk","usage":{"completion_tokens":16,"prompt_tokens":41,"total_tokens":57},"timings":{"prompt_n":41,"prompt_ms":3.645,"prompt_per_token_ms":0.08890243902439024,"prompt_per_second":11248.285322359397,"predicted_n":16,"predicted_ms":9.034,"predicted_per_token_ms":0.564625,"predicted_per_second":1771.0870046491032}}

data: [DONE]

)";

// A choice's text comes before its delta content whatever the key order, so the third case reads
// "A", "B" and then "C" from the next choice. A fractional count drops the whole usage block,
// including the valid completion_tokens 3, but the event is still accepted; a text of the wrong
// type fails the event.
TEST(CompletionDecode, TextUsageAndErrors) {
  struct Case {
    std::string name;
    std::string payload;
    bool ok;
    // False when no choice brought any text, as with a role-only delta whose content is null.
    bool hasText;
    std::string text;
    // A completion count of zero is replaced by the total less the prompt: 164 - 100 = 64.
    std::int64_t prompt, cached, output;
    // Depends on prompt_tokens_details being there, even when it is empty, so that a reported zero
    // differs from no report.
    bool cachedReported;
  } cases[] = {
      {"legacy text", R"({"choices":[{"text":" hi","index":0}]})", true, true, " hi", 0, 0, 0,
       false},
      {"chat content", R"({"choices":[{"delta":{"content":"yo"}}]})", true, true, "yo", 0, 0, 0,
       false},
      {"role only", R"({"choices":[{"delta":{"role":"assistant","content":null}}]})", true, false,
       "", 0, 0, 0, false},
      {"text before content, choices in order",
       R"({"choices":[{"delta":{"content":"B"},"text":"A"},{"text":"C"}]})", true, true, "ABC", 0,
       0, 0, false},
      {"output from total",
       R"({"choices":[],"usage":{"completion_tokens":0,"prompt_tokens":100,"total_tokens":164}})",
       true, false, "", 100, 0, 64, false},
      {"cached tokens",
       R"({"usage":{"completion_tokens":5,"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":4}}})",
       true, false, "", 10, 4, 5, true},
      {"details without cache", R"({"usage":{"prompt_tokens_details":{}}})", true, false, "", 0, 0,
       0, true},
      {"null usage and extras", R"({"usage":null,"timings":{"x":[1,2.5]},"choices":null})", true,
       false, "", 0, 0, 0, false},
      {"malformed", R"({"choices":[{"text": oops}]})", false, false, "", 0, 0, 0, false},
      {"wrong type", R"({"choices":[{"text":5}]})", false, false, "", 0, 0, 0, false},
      {"fractional count disregards the usage",
       R"({"usage":{"prompt_tokens":1.5,"completion_tokens":3}})", true, false, "", 0, 0, 0, false},
      {"not an object", R"([1])", false, false, "", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeCompletionChunk(c.payload);
    ASSERT_EQ(d.has_value(), c.ok);
    // A failed result holds no value, so the fields below must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(d->HasText, c.hasText);
    EXPECT_EQ(d->Text, c.text);
    EXPECT_EQ(d->PromptTokens, c.prompt);
    EXPECT_EQ(d->CachedTokens, c.cached);
    EXPECT_EQ(d->OutputTokens, c.output);
    EXPECT_EQ(d->CachedReported, c.cachedReported);
  }
}

TEST(CompletionStream, ReadsRealLlamaServerStreams) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;
    std::int64_t input, output;
  } cases[] = {{"legacy", kLegacyStream, " Nationalviation", 14, 16},
               {"chat", kChatStream, " Annacompare", 41, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = readStreamingCompletion(c.body, CompletionClock::now());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Text, c.text);
    // The stream has three events with choices, but the last one brings no text and gets no chunk
    // time. Two times leave one gap between them.
    EXPECT_EQ(s->ChunkTimes.size(), 2u);
    EXPECT_EQ(s->ChunkLatencies.size(), 1u);
    EXPECT_EQ(s->InputTokens, c.input);
    EXPECT_EQ(s->OutputTokens, c.output);
    // The body is already in memory, so this time is tiny; being above zero shows that the first
    // chunk was timed.
    EXPECT_GT(s->TTFT.count(), 0);
  }
}

TEST(CompletionStream, EndsWithoutDoneAndSplitsAcrossFeeds) {
  // Mixes CRLF and LF line ends, a comment, an event field, "data:" with and without a space, and
  // a last line that has no newline.
  const std::string body =
      "data: {\"choices\":[{\"text\":\"a\"}]}\r\n\r\n: comment\nevent: x\n"
      "data:{\"choices\":[{\"text\":\"b\"}],\"usage\":{\"completion_tokens\":2}}";
  CompletionStream stream(CompletionClock::now());
  // Feeding single bytes puts a read boundary at every place in the body, also between CR and LF
  // and inside the JSON.
  for (char ch : body) ASSERT_TRUE(stream.feed(std::string_view(&ch, 1)));
  // The last line is still held here, as no newline ended it. finish has to decode it, or "b" and
  // the usage would be lost.
  auto s = stream.finish("three word prompt", CompletionProtocol::Completions, false);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Text, "ab");
  // The stream reports completion_tokens but no prompt count. The output is therefore exact, while
  // the input is estimated from the three words of the prompt.
  EXPECT_EQ(s->OutputTokens, 2);
  EXPECT_FALSE(s->OutputEstimated);
  EXPECT_EQ(s->InputTokens, 3);
  EXPECT_TRUE(s->InputEstimated);
  EXPECT_EQ(s->FinishedAt - s->StartedAt, s->Latency);
}

TEST(CompletionStream, FailuresDiscardTheSample) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  } cases[] = {
      {"malformed", "data: {\"choices\":[{\"text\":\"a\"}]}\n\ndata: {nope\n\n", "decode"},
      {"too long", "data: " + std::string(CompletionStream::kMaxLine + 10, 'x') + "\n", "1 MiB"},
      {"no output", "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\ndata: [DONE]\n",
       "completion returned no output tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionStream stream(CompletionClock::now());
    // The result of feed is not looked at, because the cases fail at different points: a bad line
    // while feeding, missing output not before the end. finish must report both kinds.
    stream.feed(c.body);
    auto s = stream.finish("p", CompletionProtocol::Chat, false);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
}

// An event that never ends its line must not grow without bound while it is
// held between reads, nor be taken as the last event when the stream ends.
TEST(CompletionStream, UnterminatedLineFailsAsSoonAsItPassesTheLimit) {
  constexpr size_t kPiece = 64 * 1024;
  const std::string head = "data: {\"choices\":[{\"text\":\"";
  const std::string tail = "\"}]}";
  const size_t total = CompletionStream::kMaxLine + 10;
  // The filler brings the event to exactly kMaxLine + 10 bytes, with head and tail counted in.
  std::string event = head + std::string(total - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(event.size(), total);
  // Dropping the 6 bytes of "data: " leaves the JSON, which must be valid. Otherwise the refusal
  // could come from the decoder and not from the limit.
  ASSERT_TRUE(nlohmann::json::accept(std::string_view(event).substr(6)));

  CompletionStream stream(CompletionClock::now());
  size_t fed = 0;
  bool refused = false;
  while (fed < event.size()) {
    const auto piece = std::string_view(event).substr(fed, kPiece);
    const bool accepted = stream.feed(piece);
    // Counted before the refusal is acted on, so fed includes the refused piece. That is why it
    // ends above the limit, but by no more than one piece.
    fed += piece.size();
    if (!accepted) {
      refused = true;
      break;
    }
    ASSERT_LE(fed, CompletionStream::kMaxLine) << "accepted past the limit";
  }
  ASSERT_TRUE(refused);
  EXPECT_GT(fed, CompletionStream::kMaxLine);
  EXPECT_LE(fed, CompletionStream::kMaxLine + kPiece);
  // The error stays with the stream, and finish must return it instead of decoding what was held.
  ASSERT_TRUE(stream.error().has_value());
  EXPECT_NE(stream.error()->message().find("1 MiB"), std::string::npos);
  auto s = stream.finish("p", CompletionProtocol::Completions, false);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("1 MiB"), std::string::npos) << s.error().message();
}

// A complete line may be exactly the limit long, and not a byte longer,
// whether it came in one read or was held between two.
TEST(CompletionStream, CompleteLinesUpToTheLimitAreRead) {
  const std::string head = "data: {\"choices\":[{\"text\":\"";
  const std::string tail = "\"}]}";
  struct Case {
    size_t length;
    // When set, the line is cut in half, so its first part has to be held until the second read
    // brings the newline.
    bool split;
    bool accepted;
  } cases[] = {
      {CompletionStream::kMaxLine, false, true},
      {CompletionStream::kMaxLine + 1, false, false},
      {CompletionStream::kMaxLine, true, true},
      {CompletionStream::kMaxLine + 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << (c.split ? " in two reads" : " in one read"));
    // The line with its "data: " prefix is what gets measured; the newline added below does not
    // count towards the limit.
    const size_t textLength = c.length - head.size() - tail.size();
    const std::string line = head + std::string(textLength, 'x') + tail;
    ASSERT_EQ(line.size(), c.length);
    const std::string body = line + "\ndata: [DONE]\n";
    CompletionStream stream(CompletionClock::now());
    // Without a split the first read takes the whole body and the second is empty; substr accepts
    // a start equal to the size.
    const size_t cut = c.split ? c.length / 2 : body.size();
    // The && keeps the second part from being fed to a stream that has already refused the first.
    const bool fed = stream.feed(std::string_view(body).substr(0, cut)) &&
                     stream.feed(std::string_view(body).substr(cut));
    ASSERT_EQ(fed, c.accepted);
    auto s = stream.finish("p", CompletionProtocol::Completions, false);
    if (c.accepted) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->Text.size(), textLength);
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message().find("1 MiB"), std::string::npos) << s.error().message();
    }
  }
}

TEST(CompletionRequest, BodyKeysSortedAndImageForVision) {
  // Compared as raw text, since parsing would hide the alphabetical order of the keys.
  EXPECT_EQ(completionRequestBody("m", 64, "hi \"x\"", CompletionProtocol::Completions, false),
            R"({"max_tokens":64,"model":"m","prompt":"hi \"x\"","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0})");
  auto chat =
      nlohmann::json::parse(completionRequestBody("m", 8, "p", CompletionProtocol::Chat, false));
  // Without an image the content is a plain string; with one it becomes an array of a text part
  // and an image part, in that order.
  EXPECT_EQ(chat["messages"], nlohmann::json::parse(R"([{"content":"p","role":"user"}])"));
  auto vlm =
      nlohmann::json::parse(completionRequestBody("m", 8, "p", CompletionProtocol::Chat, true));
  const auto& content = vlm["messages"][0]["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0], nlohmann::json::parse(R"({"type":"text","text":"p"})"));
  EXPECT_TRUE(content[1]["image_url"]["url"].get<std::string>().starts_with(
      "data:image/png;base64,iVBORw0KGgo"));
  // The slash that ends the base URL must not be doubled in the result.
  EXPECT_EQ(completionRequestURL("http://h/v1/", CompletionProtocol::Chat),
            "http://h/v1/chat/completions");
}

// The body is written by hand for speed; it must be byte for byte what the
// JSON library would write for the same document.
TEST(CompletionRequest, BodyMatchesTheJSONLibraryByteForByte) {
  using json = nlohmann::json;
  // Builds the expected body with the library. Its default object type sorts keys, so the order of
  // the assignments here has no effect on the output.
  auto reference = [](std::string_view model, int maxTokens, std::string_view prompt,
                      CompletionProtocol protocol, bool multimodal) {
    json body = json::object();
    body["temperature"] = 0;
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    body["max_tokens"] = maxTokens;
    body["model"] = model;
    if (protocol == CompletionProtocol::Completions) {
      body["prompt"] = prompt;
    } else {
      json content = prompt;
      if (multimodal) {
        // The image is taken from the code under test, so this comparison covers where it stands
        // in the body and not which image it is.
        const std::string png = json::parse(
            completionRequestBody("m", 1, "", CompletionProtocol::Chat,
                                  true))["messages"][0]["content"][1]["image_url"]["url"];
        content = json::array({json{{"type", "text"}, {"text", prompt}},
                               json{{"type", "image_url"}, {"image_url", json{{"url", png}}}}});
      }
      body["messages"] = json::array({json{{"role", "user"}, {"content", content}}});
    }
    // An indent of -1 gives the compact form, and false leaves valid UTF-8 unescaped. With the
    // replace handler, invalid bytes become U+FFFD, where the default handler would throw.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // The prompts cover the different escaping rules: quotes and backslashes, control characters
  // with a short form such as \x08 and without one such as \x01, DEL, which is not escaped, and
  // broken UTF-8, including a sequence cut off at the end.
  const std::string prompts[] = {
      "",
      "plain words",
      "quote \" backslash \\ slash / tab \t newline \n return \r",
      "controls \x01\x08\x0c\x1f del \x7f",
      "caf\xc3\xa9 \xe2\x82\xac",   // valid UTF-8
      "broken \xff\xfe tail \xc3",  // invalid UTF-8: replaced
  };
  for (const auto& p : prompts) {
    // An image with the legacy protocol is left out, as the reference has a place for it only in
    // the chat messages.
    for (auto [protocol, multimodal] :
         {std::pair{CompletionProtocol::Completions, false},
          std::pair{CompletionProtocol::Chat, false}, std::pair{CompletionProtocol::Chat, true}}) {
      SCOPED_TRACE(::testing::Message()
                   << core::quote(p) << " " << static_cast<int>(protocol) << multimodal);
      EXPECT_EQ(completionRequestBody("org/Model \"x\"", 128, p, protocol, multimodal),
                reference("org/Model \"x\"", 128, p, protocol, multimodal));
    }
  }
}

// An unavailable endpoint is a reason to try the other protocol. 405 and 501 count as such, and so
// does a 404, unless its body points at the model through "param" or the message, since the
// endpoint then did answer. " Model " shows that param is trimmed and compared without regard to
// case.
TEST(CompletionRequest, EndpointUnavailableRules) {
  struct Case {
    int status;
    std::string body;
    bool unavailable;
  } cases[] = {
      {404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})", true},
      {404, "not found", true},
      {404, R"({"error":{"message":"no such thing","param":" Model "}})", false},
      {404, R"({"error":{"message":"The model `x` does not exist."}})", false},
      {404, R"({"object":"error","message":"The model `x` does not exist.","param":null})", false},
      {405, "", true},
      {501, "", true},
      {400, "bad", false},
      {500, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto err = makeCompletionRequestError(c.status, std::to_string(c.status), c.body);
    // The added context makes the check look through the wrapping for the request error.
    EXPECT_EQ(completionEndpointUnavailable(core::wrap(err, "ctx")), c.unavailable);
  }
  // An error without an HTTP status says nothing about which endpoints the server has.
  EXPECT_FALSE(completionEndpointUnavailable(core::Error("dial tcp: refused")));
  // The body is trimmed before it is appended; if it is empty, the colon is left out as well.
  EXPECT_EQ(makeCompletionRequestError(500, "500 Internal Server Error", "  boom \n").message(),
            "completion request failed with status 500 Internal Server Error: boom");
  EXPECT_EQ(makeCompletionRequestError(503, "503 Service Unavailable", "").message(),
            "completion request failed with status 503 Service Unavailable");
}

TEST(CompletionClient, NegotiatesChatAfterPlainNotFoundAndRemembersIt) {
  FakeOpenAIOptions o;
  // This 404 does not mention a model, so it is taken as a missing endpoint and the client goes on
  // to chat.
  o.fail["/v1/completions"] = {404, "not found"};
  FakeOpenAI fake(o);
  const std::string model = "negotiate-chat";
  auto first = runCompletionWithPrompt(core::Context::background(), kClient, fake.url(), model, 16,
                                       "hello there");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Protocol, CompletionProtocol::Chat);
  EXPECT_EQ(first->OutputTokens, 16);
  EXPECT_EQ(first->Text.substr(0, 10), " tok0 tok1");
  // With the slash added, the URL must still lead to the same remembered entry. Otherwise the
  // legacy endpoint would be tried again and its count below would be 2.
  auto second = runCompletionWithPrompt(core::Context::background(), kClient, fake.url() + "/",
                                        model, 16, "again");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(fake.count("/v1/completions"), 1);
  // One request is the fallback of the first call, the other goes to chat directly.
  EXPECT_EQ(fake.count("/v1/chat/completions"), 2);
  EXPECT_EQ(completionProtocolFor(fake.url(), model).protocol.load(), CompletionProtocol::Chat);

  // The remembered endpoint goes away: the next request negotiates afresh.
  FakeOpenAIOptions legacyOnly;
  legacyOnly.fail["/v1/chat/completions"] = {501, ""};
  // The options are replaced while the URL stays the same, so the client still remembers chat,
  // which now answers 501, while the legacy endpoint works again.
  fake.setOptions(legacyOnly);
  auto third =
      runCompletionWithPrompt(core::Context::background(), kClient, fake.url(), model, 16, "x");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->Protocol, CompletionProtocol::Completions);
  // The entry must follow the switch, or later calls would go to the dead endpoint first.
  EXPECT_EQ(completionProtocolFor(fake.url(), model).protocol.load(),
            CompletionProtocol::Completions);
}

TEST(CompletionClient, MissingModelIsReturnedWithoutFallback) {
  FakeOpenAIOptions o;
  // Makes the fake reject a model it does not serve. The 404 is then about the model, and asking
  // the chat endpoint would not help.
  o.checkModel = true;
  FakeOpenAI fake(o);
  auto r = runCompletionWithPrompt(core::Context::background(), kClient, fake.url(),
                                   "missing-model", 16, "hi");
  ASSERT_FALSE(r);
  const auto* re = core::as<completionRequestError>(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 404);
  EXPECT_EQ(re->Status, "404 Not Found");
  EXPECT_EQ(fake.count("/v1/chat/completions"), 0);
  // No endpoint has answered with a completion, so nothing may be remembered for this model.
  EXPECT_EQ(completionProtocolFor(fake.url(), "missing-model").protocol.load(),
            CompletionProtocol::Unknown);
}

TEST(CompletionClient, BothEndpointsUnavailableNamesBothErrors) {
  FakeOpenAIOptions o;
  o.fail["/v1/completions"] = {405, "no legacy"};
  o.fail["/v1/chat/completions"] = {404, "no chat"};
  FakeOpenAI fake(o);
  auto r =
      runCompletionWithPrompt(core::Context::background(), kClient, fake.url(), "none", 16, "hi");
  ASSERT_FALSE(r);
  // Both errors appear, the legacy one first, because either may be the one the user has to act
  // on.
  EXPECT_EQ(r.error().message(),
            "legacy completions endpoint unavailable (completion request failed with status 405 "
            "Method Not Allowed: no legacy); chat completions fallback failed: completion request "
            "failed with status 404 Not Found: no chat");
  // The combined error must still give access to a request error, so that a caller can read its
  // status.
  EXPECT_NE(core::as<completionRequestError>(r.error()), nullptr);
}

TEST(CompletionClient, ErrorBodyIsCutAt4096Bytes) {
  FakeOpenAIOptions o;
  // The body is longer than the cut: of 10000 bytes the error keeps the first 4096.
  o.fail["/v1/completions"] = {500, std::string(10000, 'e')};
  FakeOpenAI fake(o);
  auto r = executeCompletionRequest(core::Context::background(), kClient, fake.url(), "m", 16, "hi",
                                    CompletionProtocol::Completions, false);
  ASSERT_FALSE(r);
  const auto* re = core::as<completionRequestError>(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Body, std::string(4096, 'e'));
}

TEST(CompletionClient, UsageOrEstimates) {
  // Without usage the counts are estimated, 3 from the words of the prompt and 8 from the streamed
  // output. They equal the reported ones, so only the flags tell the cases apart. The last case
  // shows that a stream may end without [DONE].
  struct Case {
    bool usage;
    bool done;
    std::int64_t input, output;
    bool estimated;
  } cases[] = {{true, true, 3, 8, false}, {false, true, 3, 8, true}, {true, false, 3, 8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("usage={} done={}", c.usage, c.done));
    FakeOpenAIOptions o;
    o.tokens = 8;
    o.usage = c.usage;
    o.sendDone = c.done;
    FakeOpenAI fake(o);
    auto s = executeCompletionRequest(core::Context::background(), kClient, fake.url(), "m", 8,
                                      "one two three", CompletionProtocol::Completions, false);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->InputTokens, c.input);
    EXPECT_EQ(s->OutputTokens, c.output);
    EXPECT_EQ(s->InputEstimated, c.estimated);
    EXPECT_EQ(s->OutputEstimated, c.estimated);
    EXPECT_EQ(s->ChunkTimes.size(), 8u);
    // Eight arrival times have seven gaps between them; the wait for the first chunk is kept apart
    // as TTFT.
    EXPECT_EQ(s->ChunkLatencies.size(), 7u);
  }
}

TEST(CompletionClient, RoleOnlyDeltaDoesNotStartTheClock) {
  FakeOpenAIOptions o;
  o.roleFirst = true;
  o.firstTokenDelay = 50ms;
  FakeOpenAI fake(o);
  auto s = executeCompletionRequest(core::Context::background(), kClient, fake.url(), "m", 16, "hi",
                                    CompletionProtocol::Chat, false);
  ASSERT_TRUE(s) << s.error().message();
  // The role event arrives at once; the first text only after the delay.
  EXPECT_GE(s->TTFT, 50ms);
  // TTFT runs to the first chunk with text, so the role event must not appear among the chunk
  // times either.
  EXPECT_EQ(s->ChunkTimes.front() - s->StartedAt, s->TTFT);
}

TEST(CompletionClient, BrokenOrMalformedStreamFails) {
  struct Case {
    std::string name;
    int breakAfter, malformedAfter;
  } cases[] = {{"dropped", 3, -1}, {"malformed", -1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAIOptions o;
    o.breakAfter = c.breakAfter;
    o.malformedAfter = c.malformedAfter;
    FakeOpenAI fake(o);
    auto s = executeCompletionRequest(core::Context::background(), kClient, fake.url(), "m", 16,
                                      "hi", CompletionProtocol::Completions, false);
    // Text may already have arrived when the fault comes, but a partial sample must not be
    // returned as a result.
    EXPECT_FALSE(s);
  }
}

TEST(CompletionClient, VisionModelGoesToChatWithImageWithoutNegotiation) {
  FakeOpenAI fake;
  // The "VL" part marks this as a vision model; the similar name without it is refused at the end
  // of this test.
  const std::string model = "Qwen/Qwen2.5-VL-7B-Instruct";
  auto s = runCompletionWithPrompt(core::Context::background(), kClient, fake.url(), model, 16,
                                   "describe");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->Multimodal);
  EXPECT_EQ(s->Protocol, CompletionProtocol::Chat);
  EXPECT_EQ(fake.count("/v1/completions"), 0);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find("image_url"), std::string::npos);
  // The chat endpoint was chosen by the model's name and not by trying, so the remembered entry
  // stays untouched.
  EXPECT_EQ(completionProtocolFor(fake.url(), model).protocol.load(), CompletionProtocol::Unknown);
  // The hints are found anywhere in the name, behind an organisation or a prefix, and in any case.
  for (std::string_view m :
       {"cogvlm2", "llava-1.5", "google/paligemma", "x-image-text", "Vision"}) {
    EXPECT_TRUE(isVLMModel(m)) << m;
  }
  EXPECT_FALSE(isVLMModel("Qwen2.5-7B-Instruct"));
}

TEST(CompletionClient, ConcurrentCallersNegotiateOnce) {
  FakeOpenAIOptions o;
  o.fail["/v1/completions"] = {404, "File Not Found"};
  FakeOpenAI fake(o);
  std::vector<std::thread> threads;
  // Atomic, because the eight threads add to it at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (runCompletionWithPrompt(core::Context::background(), kClient, fake.url(), "once", 4,
                                  "hi")) {
        ++ok;
      }
    });
  }
  // The threads use fake and ok by reference, so they must have ended before the counts are read
  // and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // One caller meets the 404 and the others must wait for what it learns. Had they tried for
  // themselves, this count would be higher; the chat count stays at 8, one for each caller.
  EXPECT_EQ(fake.count("/v1/completions"), 1);
  EXPECT_EQ(fake.count("/v1/chat/completions"), 8);
}

TEST(PrefixCacheCounters, ParsesPrometheusText) {
  struct Case {
    std::string name;
    std::string text;
    bool found;
    double hits, queries;
  } cases[] = {
      {"vllm", testing::vllmPrefixCacheMetrics(30, 120), true, 30, 120},
      {"sglang style and requests",
       "# c\nSGLang:prefix_cache_hit_tokens 5\nx_prefix_cache_requests_total{a=\"b c\"} 7\n"
       "prefix_cache_queries bad\n",
       true, 5, 7},
      {"none", "vllm:num_requests_running 3\n# prefix_cache_hits 9\n", false, 0, 0},
      {"other prefix cache metric", "vllm:prefix_cache_size 10\n", false, 0, 0},
  };
  // Metric names match in any case and with any prefix. Hit tokens count as hits and requests as
  // queries; the space inside the label "b c" must not be taken for the one before the value 7. A
  // line whose value is no number is skipped, and so are comment lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parsePrefixCacheCounters(c.text);
    EXPECT_EQ(got.Found, c.found);
    EXPECT_EQ(got.Hits, c.hits);
    EXPECT_EQ(got.Queries, c.queries);
  }
  // The metrics stand at the root of the server, so the path and the query of the base URL are
  // dropped.
  EXPECT_EQ(metricsURL("http://127.0.0.1:8000/v1?x=1"), "http://127.0.0.1:8000/metrics");
  EXPECT_EQ(metricsURL("http://h:1"), "http://h:1/metrics");
}

TEST(PrefixCacheCounters, ReadsTheServerOrGivesZeros) {
  FakeOpenAIOptions o;
  o.prefixCacheMetrics = true;
  o.hitTokensPerRequest = 2;
  FakeOpenAI fake(o);
  // A request has to come first to move the counters: its three words give 3 queries, and the
  // option above gives 2 hits.
  ASSERT_TRUE(executeCompletionRequest(core::Context::background(), kClient, fake.url(), "m", 4,
                                       "a b c", CompletionProtocol::Completions, false));
  auto got = readPrefixCacheCounters(core::Context::background(), fake.url());
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Hits, 2);
  EXPECT_EQ(got.Queries, 3);

  FakeOpenAI plain;
  EXPECT_FALSE(readPrefixCacheCounters(core::Context::background(), plain.url()).Found);
  // A server that cannot be reached gives the same zeros as one without these metrics; there is no
  // error for the caller to handle.
  auto closed = readPrefixCacheCounters(core::Context::background(), testing::closedPortURL());
  EXPECT_FALSE(closed.Found);
  EXPECT_EQ(closed.Hits + closed.Queries, 0);
}

TEST(PrefixCacheCounters, TotalCachedPromptTokens) {
  auto samples = [](std::vector<std::int64_t> cached) {
    std::vector<completionSample> out;
    for (auto c : cached) {
      completionSample s;
      s.CachedPromptTokens = c;
      out.push_back(s);
    }
    return out;
  };
  // Counts reported per request win: 3 + 4 = 7, whatever the counters say. Without them the
  // server's hits are used, rounded from 40.4 to 40, provided its queries agree with the input, as
  // 99.6 does with 100. Hits are limited to the input, so 180 becomes 100. With 250 queries for
  // 100 input tokens the counters include other traffic, and the result is 0.
  struct Case {
    std::string name;
    std::vector<std::int64_t> cached;
    std::int64_t input;
    double hits, queries;
    std::int64_t want;
  } cases[] = {
      {"reported per request", {3, 4}, 100, 50, 100, 7},
      {"no input", {0}, 0, 50, 0, 0},
      {"counters match workload", {0, 0}, 100, 40.4, 99.6, 40},
      {"counters clamp", {0}, 100, 180, 100, 100},
      {"counters count other traffic", {0}, 100, 40, 250, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(totalCachedPromptTokens(samples(c.cached), c.input, c.hits, c.queries), c.want);
  }
}

}  // namespace
}  // namespace korvanta::bench
