/*
 * Checks how a model's config.json is turned into KV cache bytes per token and a maximum context
 * length. Real fixture files go through the loader, small inline documents go straight to the
 * parser, and both then pass through the same two queries. The rest covers oversized numbers and
 * sources that yield no config.
 */
#include "fit/runtime_config.h"

#include <gtest/gtest.h>

#include <string>

#include "testdata.h"

namespace korvanta::fit {
namespace {

using fittest::fixture;

TEST(FitRuntimeConfig, RealConfigFilesGiveKVBytesAndContext) {
  struct Case {
    const char* file;
    long long kvBytes;
    long long maxContext;
  } cases[] = {
      // 32 layers x 8 KV heads x (4096/32) x 2 (K and V) x 2 bytes (bfloat16)
      {"dense_llama_config.json", 131072, 131072},
      // only the 12 full-attention layers of 48 keep a KV cache
      {"hybrid_qwen3_next_config.json", 12 * 2 * 256 * 2 * 2, 262144},
      // text_config replaces the top level, its dtype is unset: 2 bytes
      {"multimodal_gemma3_config.json", 62 * 16 * 128 * 2 * 2, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The blanks and the newline around the path must be trimmed, or the file would not be found.
    auto cfg = loadModelRuntimeConfig("  " + fixture(c.file) + "\n");
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(kvBytesPerToken(*cfg, ""), c.kvBytes);
    EXPECT_EQ(cfg->maxContext(), c.maxContext);
  }
}

// The figure is bytes per value x layers x KV heads x head size x 2 for K and V. Missing KV heads
// fall back to the attention heads and a missing head size to hidden size / heads, so the first
// row gives 2 x 2 x 4 x (64 / 4) x 2 = 512. An unset dtype counts as 2 bytes, and an unknown
// context length is 0.
TEST(FitRuntimeConfig, DecodingRules) {
  struct Case {
    const char* name;
    const char* document;
    // Empty or "auto" in any case takes the model's own dtype. Another value overrides it, so an
    // fp8 cache uses 1 byte per value although the model is bfloat16.
    const char* kvDtype;
    long long kvBytes;
    long long maxContext;
  } cases[] = {
      {"text_config replaces everything",
       R"({"num_hidden_layers": 99, "max_position_embeddings": 999, "torch_dtype": "float32",
           "num_attention_heads": 1, "head_dim": 1,
           "text_config": {"num_layers": 2, "n_head": 4, "hidden_size": 64,
                           "seq_length": 4096}})",
       "", 2 * 2 * 4 * 16 * 2, 4096},
      {"text_config without layers is ignored",
       R"({"n_layer": 3, "num_heads": 2, "head_dim": 8, "model_max_length": 777,
           "text_config": {"max_position_embeddings": 5}})",
       "auto", 2 * 3 * 2 * 8 * 2, 777},
      {"one linear and two full attention layers count 2",
       R"({"num_hidden_layers": 3, "num_attention_heads": 4, "num_key_value_heads": 1,
           "head_dim": 64, "layer_types": ["Linear_Attention", "full_attention", "attention"]})",
       "", 2 * 2 * 1 * 64 * 2, 0},
      {"layer_types without attention keep the layer count",
       R"({"num_hidden_layers": 5, "num_attention_heads": 1, "head_dim": 2,
           "layer_types": ["mamba", "linear_attention"]})",
       "", 2 * 5 * 1 * 2 * 2, 0},
      {"fp8 cache halves bf16", R"({"num_hidden_layers": 1, "num_kv_heads": 1, "head_dim": 4,
           "num_attention_heads": 8, "torch_dtype": "bfloat16"})",
       "FP8_E5M2", 1 * 1 * 1 * 4 * 2, 0},
      {"dtype used when torch_dtype empty", R"({"num_hidden_layers": 1, "num_heads": 1,
           "head_dim": 4, "torch_dtype": "", "dtype": "float32"})",
       "AUTO", 4 * 1 * 1 * 4 * 2, 0},
      {"int8 model dtype", R"({"num_hidden_layers": 1, "num_heads": 1, "head_dim": 4,
           "torch_dtype": "int8"})",
       "", 1 * 1 * 1 * 4 * 2, 0},
      {"no head size gives no figure", R"({"num_hidden_layers": 4, "hidden_size": 512})", "", 0, 0},
      {"integral floats and wrong types", R"({"num_hidden_layers": 2.0, "num_heads": "8",
           "n_head": 2, "head_dim": 3.5, "hidden_size": 16, "seq_length": null})",
       "", 2 * 2 * 2 * 8 * 2, 0},
  };
  // In the last row 2.0 is accepted as 2, the string "8" is skipped in favour of n_head, and 3.5
  // is dropped, leaving 16 / 2 = 8 as the head size: 2 x 2 x 2 x 8 x 2 = 128.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = parseModelRuntimeConfig(c.document);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(kvBytesPerToken(*cfg, c.kvDtype), c.kvBytes);
    EXPECT_EQ(cfg->maxContext(), c.maxContext);
  }
}

// Each number fits a signed 64-bit integer, but the product of any two does not. Signed overflow
// is undefined in C++, so the multiplication has to stop at a limit; the test asks only for a
// positive result.
TEST(FitRuntimeConfig, AbsurdSizesSaturateInsteadOfOverflowing) {
  auto cfg = parseModelRuntimeConfig(
      R"({"num_hidden_layers": 9000000000000000000, "num_heads": 9000000000000000000,
          "head_dim": 9000000000000000000})");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_GT(kvBytesPerToken(*cfg, "float32"), 0);
}

// Truncated JSON, a top level that is not an object, a blank path and a missing file all end in an
// empty optional.
TEST(FitRuntimeConfig, UnusableSourcesGiveNoConfig) {
  EXPECT_FALSE(parseModelRuntimeConfig("{\"num_layers\": ").has_value());
  EXPECT_FALSE(parseModelRuntimeConfig("[1, 2]").has_value());
  EXPECT_FALSE(loadModelRuntimeConfig("   ").has_value());
  EXPECT_FALSE(loadModelRuntimeConfig(fixture("does-not-exist.json")).has_value());
}

}  // namespace
}  // namespace korvanta::fit
