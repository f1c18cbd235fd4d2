/*
 * Pins the exact JSON text of a fit result, including key order and which keys are left out, then
 * reads it back. The comparison is by string, so a reordered key fails even though the JSON would
 * mean the same.
 */
#include "fit/fit_json.h"

#include <gtest/gtest.h>

#include "fit/fit.h"

namespace korvanta::fit {
namespace {

TEST(FitJSON, KeysInOrderWithOmitRules) {
  // False flags, empty names and a zero context length leave their keys out, while "fits" and the
  // three memory figures are written even when false or 0.
  Result minimal;
  minimal.ModelID = "m";
  minimal.Quantization = "fp16";
  minimal.Reason = "r";
  EXPECT_EQ(toJSON(minimal),
            R"({"model_id":"m","fits":false,"fit_level":"Unsuitable","fit_score":1,)"
            R"("quantization":"fp16","required_vram_gb":0,"available_vram_gb":0,)"
            R"("free_vram_gb":0,"reason":"r"})");

  // The values are positional, so they must follow the declaration order of Result.
  Result full{
      "id",       "Name", 8,           true,  true,  true,  FitLevel::Optimal, 5,
      "Q4_K_M",   5.76,   24,          18.24, 32768, "why", "korvanta bench",  "huggingface",
      "org/name", true,   "qwen3.5-9b"};
  EXPECT_EQ(toJSON(full),
            R"({"model_id":"id","model_name":"Name","params_b":8,"official":true,)"
            R"("distilled":true,"fits":true,"fit_level":"Optimal","fit_score":5,)"
            R"("quantization":"Q4_K_M","required_vram_gb":5.76,"available_vram_gb":24,)"
            R"("free_vram_gb":18.24,"max_context_len":32768,"reason":"why",)"
            R"("bench_command":"korvanta bench","model_source":"huggingface",)"
            R"("model_repo":"org/name","vornex_available":true,"vornex_model_name":"qwen3.5-9b"})");

  auto back = fromJSON(toJSON(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(FitJSON, RejectsUnknownLevel) {
  auto r = fromJSON(R"({"model_id":"m","fit_level":"Great"})");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace korvanta::fit
