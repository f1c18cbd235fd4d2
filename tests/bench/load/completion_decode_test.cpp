#include <gtest/gtest.h>

#include <string>

#include "bench/load/completion.h"

namespace korvanta::bench {
namespace {

// Events the quick scanner takes on and those it must hand to the full
// parser: both have to agree with what strict JSON decoding gives.
TEST(CompletionDecode, StrictJSONWhicheverPathDecodes) {
  std::string deep = "{\"x\":";
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  deep += ",\"choices\":[{\"text\":\"deep\"}]}";
  struct Case {
    std::string name;
    std::string payload;
    bool ok;
    std::string text;
    std::int64_t prompt = 0;
  } cases[] = {
      {"escapes", R"({"choices":[{"text":"a\"b\\c\/d\n\t\u00e9\u4e2d\u0041"}]})", true,
       "a\"b\\c/d\n\t\xC3\xA9\xE4\xB8\xAD"
       "A"},
      {"surrogate pair", R"({"choices":[{"text":"\ud83d\ude00"}]})", true, "\xF0\x9F\x98\x80"},
      {"raw UTF-8", "{\"choices\":[{\"text\":\"h\xC3\xA9llo\"}]}", true, "h\xC3\xA9llo"},
      {"spaces between tokens", " { \"choices\" : [ { \"text\" : \"y\" } ] } ", true, "y"},
      {"numbers in skipped fields",
       R"({"timings":{"a":-3,"b":-0.5e-3,"c":1E+2,"d":0,"e":12345678901234567890123},"choices":[{"text":"x"}],"usage":{"prompt_tokens":7}})",
       true, "x", 7},
      {"deep nesting", deep, true, "deep"},
      {"invalid UTF-8", "{\"choices\":[{\"text\":\"\xFF\"}]}", false, ""},
      {"control character", "{\"choices\":[{\"text\":\"a\x01\"}]}", false, ""},
      {"lone surrogate", R"({"choices":[{"text":"\ud800"}]})", false, ""},
      {"bad escape", R"({"choices":[{"text":"\q"}]})", false, ""},
      {"trailing bytes", R"({"choices":[]} x)", false, ""},
      {"leading zero", R"({"created":01})", false, ""},
      {"bare minus", R"({"created":-})", false, ""},
      {"fraction without digits", R"({"created":1.})", false, ""},
      {"truncated", R"({"choices":[{"text":"abc)", false, ""},
      {"missing colon", R"({"choices" [])", false, ""},
      {"trailing comma", R"({"choices":[],})", false, ""},
      // Counts no server can mean leave the usage block out, not the event.
      {"count beyond int64", R"({"usage":{"prompt_tokens":12345678901234567890}})", true, ""},
      {"negative count", R"({"usage":{"prompt_tokens":-2}})", true, "", 0},
      {"boolean text", R"({"choices":[{"text":true}]})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeCompletionChunk(c.payload);
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().message());
    if (!c.ok) {
      EXPECT_TRUE(d.error().message().starts_with("decode completion chunk: "));
      continue;
    }
    EXPECT_EQ(d->Text, c.text);
    EXPECT_EQ(d->PromptTokens, c.prompt);
  }
}

// A stream reuses one decoder for all its events; a failed quick pass over
// one event must leave nothing behind for the next.
TEST(CompletionStream, EventsDecodeIndependently) {
  CompletionStream s(CompletionClock::now());
  ASSERT_TRUE(
      s.feed("data: {\"choices\":[{\"text\":\"a\"}],\"t\":1.5}\n\n"
             "data: {\"choices\":[{\"text\":\"\\ud83d\\ude00\"}]}\n\n"
             "data: {\"choices\":[{\"text\":\"b\"}]}\n\n"
             "data: [DONE]\n\n"));
  auto r = s.end();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Text,
            "a\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(r->ChunkTimes.size(), 3u);
}

}  // namespace
}  // namespace korvanta::bench
