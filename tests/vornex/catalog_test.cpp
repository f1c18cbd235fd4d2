/*
 * Tests the model catalog: decoding its JSON, refusing bad documents and looking models up by a
 * loose name. Many cases rest on nameKey(), which reduces a name to lower-case ASCII letters and
 * digits; both the lookup and the duplicate check treat names with the same key as equal.
 * Table-driven tests run their cases in a loop, with SCOPED_TRACE naming the one that failed.
 */
#include "vornex/catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanta::vornex {
namespace {

// One-entry catalog document with the given entry fields (JSON members).
std::string oneEntry(const std::string& members) {
  // The members are pasted in as text, so a caller can append further fields, or wrong ones, after
  // a comma.
  return R"({"version": 1, "models": [{)" + members + "}]}";
}

TEST(VornexCatalog, BuiltinCatalogDecodesWithSevenEntries) {
  auto c = decodeCatalog(builtinCatalogJSON());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Version, 1);
  ASSERT_EQ(c->Models.size(), 7u);
  // Entries 5 and 6 are read by position, so reordering the built-in catalog breaks this test.
  const ModelConfig& awq = c->Models[5];
  EXPECT_EQ(awq.Name, "minimax-m2.5-awq");
  EXPECT_EQ(awq.Aliases, std::vector<std::string>{"MiniMax-M2.5-AWQ"});
  EXPECT_EQ(awq.HFRepo, "QuantTrio/MiniMax-M2.5-AWQ");
  EXPECT_EQ(awq.VLLMArgs,
            (std::vector<std::string>{
                "--max-model-len", "32768", "--max-num-seqs", "32", "--swap-space", "16",
                "--enable-expert-parallel", "--reasoning-parser", "minimax_m2_append_think",
                "--enable-auto-tool-choice", "--tool-call-parser", "minimax_m2"}));
  EXPECT_EQ(c->Models[6].HFRepo, "MiniMaxAI/MiniMax-M2.7");
  EXPECT_EQ(c->Models[6].ModelScopeID, "MiniMax/MiniMax-M2.7");
  for (const auto& m : c->Models) EXPECT_EQ(m.Aliases.size(), 1u) << m.Name;
}

TEST(VornexCatalog, FindMatchesByNameKey) {
  auto c = decodeCatalog(builtinCatalogJSON());
  ASSERT_TRUE(c);
  // Queries match on the whole key: "QWEN3.5 9B" and "qwen3.5-9b" both become "qwen359b", while
  // "qwen3.5" becomes "qwen35" and finds nothing, as a prefix does not count. The Coder query ends
  // in "Instruct", which the wanted name lacks, so comparing with that name's key alone would miss
  // it.
  struct Case {
    const char* query;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"QWEN3.5 9B", "qwen3.5-9b"},
      {"qwen3.5-9b", "qwen3.5-9b"},
      {"Qwen3.5-9B", "qwen3.5-9b"},
      {"qwen3.8-27b", "qwen3.8-27b"},
      {"Qwen3.8-27B-FP8", "qwen3.8-27b-fp8"},
      {"Qwen3-Coder-30B-A3B-Instruct", "qwen3-coder-30b-a3b"},
      {"qwen3.5", nullptr},
      {"", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto got = c->Find(tc.query);
    if (tc.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Name, tc.want);
    }
  }
}

TEST(VornexCatalog, NameKeyKeepsOnlyAsciiLettersAndDigits) {
  EXPECT_EQ(nameKey("Qwen3.5-9B"), "qwen359b");
  // The bytes of accented letters are dropped, not folded to plain ones: n, c, d and 7 remain.
  EXPECT_EQ(nameKey(" Ünï-cödé_7 "), "ncd7");
  // A name without letters or digits has an empty key, which the catalog refuses (see "name
  // without key" below).
  EXPECT_EQ(nameKey("--."), "");
}

TEST(VornexCatalog, RejectsInvalidDocuments) {
  // Holds both required fields, so that a case built on it fails for what it adds.
  const std::string good = R"("name": "m", "huggingface": "org/m")";
  // Names clash by key: "qwen3.5-9b" and "qwen35-9b" share "qwen359b", and alias "A" meets name
  // "a". A flag that takes a value is refused when it comes last or when another flag follows it.
  // The nesting case puts an object, an array and an object around 64 brackets, 67 levels in all;
  // its key "x" is unknown too, yet the depth error is the one expected.
  struct Case {
    std::string name;
    std::string document;
    std::string error;
  } cases[] = {
      {"malformed", "{", "decode Vornex model catalog: "},
      {"unknown top-level key", R"({"version": 1, "gpu": 1, "models": [{)" + good + "}]}",
       R"(decode Vornex model catalog: json: unknown field "gpu")"},
      {"unknown entry key", oneEntry(good + R"(, "gpu": "a100")"),
       R"(decode Vornex model catalog: json: unknown field "gpu")"},
      {"wrong type", R"({"version": "1", "models": []})", "decode Vornex model catalog: json: "},
      {"no version", R"({"models": [{)" + good + "}]}",
       "Vornex model catalog requires a version and models"},
      {"no models", R"({"version": 2, "models": []})",
       "Vornex model catalog requires a version and models"},
      {"blank name", oneEntry(R"("name": "  ", "huggingface": "org/m")"),
       "Vornex model catalog entries require name and huggingface"},
      {"bad repo", oneEntry(R"("name": "m", "huggingface": "org/m/x")"),
       "Vornex model catalog entries require name and huggingface"},
      {"repo part starts with dot", oneEntry(R"("name": "m", "huggingface": ".org/m")"),
       "Vornex model catalog entries require name and huggingface"},
      {"bad modelscope", oneEntry(good + R"(, "modelscope": "nope")"),
       "Vornex model catalog entries require name and huggingface"},
      {"name without key", oneEntry(R"("name": "-.-", "huggingface": "org/m")"),
       R"(duplicate or empty Vornex model name "-.-")"},
      {"punctuation duplicate",
       R"({"version": 1, "models": [{"name": "qwen3.5-9b", "huggingface": "a/b"},
           {"name": "qwen35-9b", "huggingface": "a/c"}]})",
       R"(duplicate or empty Vornex model name "qwen35-9b")"},
      {"alias duplicates earlier entry",
       R"({"version": 1, "models": [{"name": "a", "huggingface": "a/b"},
           {"name": "b", "aliases": ["A"], "huggingface": "a/c"}]})",
       R"(duplicate or empty Vornex model name "A")"},
      {"value flag last", oneEntry(good + R"(, "vllm_args": ["--max-model-len"])"),
       R"(unsupported vLLM argument "--max-model-len" for "m")"},
      {"value flag then flag",
       oneEntry(good + R"(, "vllm_args": ["--max-model-len", "--swap-space", "4"])"),
       R"(unsupported vLLM argument "--max-model-len" for "m")"},
      {"argument not allowed", oneEntry(good + R"(, "vllm_args": ["--trust-remote-code"])"),
       R"(unsupported vLLM argument "--trust-remote-code" for "m")"},
      {"stray value", oneEntry(good + R"(, "vllm_args": ["--enable-expert-parallel", "x"])"),
       R"(unsupported vLLM argument "x" for "m")"},
      {"nested too deeply",
       oneEntry(good + R"(, "x": )" + std::string(64, '[') + std::string(64, ']')),
       "decode Vornex model catalog: answer nested deeper than 64 levels"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = decodeCatalog(tc.document);
    ASSERT_FALSE(c);
    // Compared as a prefix because some messages go on with details of the decoding error.
    EXPECT_TRUE(c.error().message().starts_with(tc.error)) << c.error().message();
  }
}

TEST(VornexCatalog, AcceptsValidVariants) {
  // An alias may repeat the key of its own entry: "qwen3.5-9b" and "Qwen3.5 9B" are both
  // "qwen359b"; the alias clash refused above is with another entry. Null is accepted for the
  // optional fields.
  struct Case {
    std::string name;
    std::string document;
  } cases[] = {
      {"flag without value alone",
       oneEntry(R"("name": "m", "huggingface": "o/m", "vllm_args": ["--enable-expert-parallel"])")},
      {"alias repeating own key",
       oneEntry(R"("name": "qwen3.5-9b", "aliases": ["Qwen3.5 9B"], "huggingface": "o/m")")},
      {"nulls leave fields empty",
       oneEntry(R"("name": "m", "huggingface": "o/m", "modelscope": null, "aliases": null)")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = decodeCatalog(tc.document);
    EXPECT_TRUE(c) << c.error().message();
  }
}

}  // namespace
}  // namespace korvanta::vornex
