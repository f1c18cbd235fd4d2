/*
 * Checks the memory fit estimate from its parts up to the final choice. A model's size and
 * quantization give the memory it needs, the host gives the memory available, and what is left
 * under the engine budget limits the context length and sets the fit level. The tables cover the
 * whole estimate, then bytes per parameter, available memory and context length alone, and the
 * last test picks the first quantization that fits. Hosts and models come from two small builders,
 * and some rows read a config.json fixture.
 */
#include "fit/fit.h"

#include <gtest/gtest.h>

#include <string>

#include "testdata.h"

namespace korvanta::fit {
namespace {

using fittest::fixture;

// With total left at 0 the available memory has to be worked out from count and perGPU, so most
// rows test that path. A row that passes total tests that it takes precedence.
hardware::Host gpus(int count, double perGPU, double total = 0, double ram = 0) {
  hardware::Host h;
  h.GPUCount = count;
  h.VRAMGBPerGPU = perGPU;
  h.TotalVRAMGB = total;
  h.RAMGB = ram;
  return h;
}

// The names are fixed and contain no "distill", so a result built from this model is not marked as
// distilled unless a test changes them.
models::Model model(double paramsB, int contextLen = 32768) {
  models::Model m;
  m.ID = "meta-llama-llama-3.1-8b-instruct";
  m.Name = "Llama-3.1-8B-Instruct";
  m.HFRepo = "meta-llama/Llama-3.1-8B-Instruct";
  m.ParamsB = paramsB;
  m.ContextLen = contextLen;
  return m;
}

// The memory required is billions of parameters x bytes per parameter x 1.2, so 8B at fp16 needs 8
// x 2.2 x 1.2 = 21.12 GB. The KV margin is what 90 % of the available memory leaves, 24 x 0.9 -
// 21.12 = 0.48 GB. Free memory is counted without the 90 % limit, 24 - 21.12 = 2.88 GB, and stops
// at 0 when the model is too large.
TEST(FitEstimate, LevelsFiguresAndReasons) {
  struct Case {
    const char* name;
    const char* quant;
    models::Model model;
    hardware::Host host;
    bool includeRAM;
    std::string configPath;
    bool fits;
    // The level depends on both margin and context. The row with a 4096 context has 15.84 GB of
    // margin, enough for Optimal elsewhere, and still gets Tight.
    FitLevel level;
    double required, available, free;
    // Filled in even when the model does not fit: 4096 on a host without memory, 2048 for the 70B
    // model on 24 GB.
    int maxContext;
    const char* reason;  // nullptr: not checked
  } cases[] = {
      {"8B fp16 on one 24 GB GPU", "fp16", model(8), gpus(1, 24, 24), false, "", true,
       FitLevel::Minimal, 21.12, 24, 2.88, 2048,
       "requires 21.12GB VRAM (24.00GB available, 0.48GB KV margin, max 2048 ctx)"},
      {"8B Q4_K_M on one 24 GB GPU", "Q4_K_M", model(8), gpus(1, 24, 24), false, "", true,
       FitLevel::Optimal, 5.76, 24, 18.24, 32768,
       "requires 5.76GB VRAM (24.00GB available, 15.84GB KV margin, max 32768 ctx)"},
      {"no accelerator and no RAM", "fp16", model(8), gpus(0, 0), false, "", false,
       FitLevel::Unsuitable, 21.12, 0, 0, 4096,
       "requires 21.12GB RAM plus 0.10GB runtime margin, exceeding the 0.00GB 90% engine "
       "budget (0.00GB installed)"},
      {"RAM only host", "Q4_K_M", model(8), gpus(0, 0, 0, 64), false, "", true, FitLevel::Optimal,
       5.76, 64, 58.24, 32768,
       "requires 5.76GB RAM (64.00GB available, 51.84GB KV margin, max 32768 ctx)"},
      {"too large keeps free at zero", "fp16", model(70), gpus(1, 24, 24), false, "", false,
       FitLevel::Unsuitable, 184.8, 24, 0, 2048,
       "requires 184.80GB VRAM plus 0.10GB runtime margin, exceeding the 21.60GB 90% engine "
       "budget (24.00GB installed)"},
      {"GPU count times per-GPU memory plus RAM", "fp16", model(30), gpus(2, 16, 0, 64), true, "",
       true, FitLevel::Tight, 79.2, 96, 16.8, 2048,
       "requires 79.20GB VRAM+RAM (96.00GB available, 7.20GB KV margin, max 2048 ctx)"},
      {"margin below 2.5 is Tight", "fp16", model(1), gpus(1, 5.6), false, "", true,
       FitLevel::Tight, 2.64, 5.6, 2.96, 32768,
       "requires 2.64GB VRAM (5.60GB available, 2.40GB KV margin, max 32768 ctx)"},
      {"margin below 6 is Recommended", "fp16", model(1), gpus(1, 8), false, "", true,
       FitLevel::Recommended, 2.64, 8, 5.36, 32768, nullptr},
      {"context below 8192 is Tight", "Q8_0", model(14), gpus(1, 24), false, "", true,
       FitLevel::Tight, 17.64, 24, 6.36, 4096, nullptr},
      {"short context caps the level", "Q4_K_M", model(8, 4096), gpus(1, 24), false, "", true,
       FitLevel::Tight, 5.76, 24, 18.24, 4096, nullptr},
      // KV figures from config.json: 15.84 GB / 131072 B per token, rounded down to 1024s.
      {"dense config.json sizes the context", "Q4_K_M", model(8), gpus(1, 24), false,
       fixture("dense_llama_config.json"), true, FitLevel::Optimal, 5.76, 24, 18.24, 120832,
       nullptr},
      {"unreadable config.json only drops refinements", "Q4_K_M", model(8), gpus(1, 24), false,
       fixture("missing.json"), true, FitLevel::Optimal, 5.76, 24, 18.24, 32768, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = EstimateWithOptions(c.quant, c.includeRAM, c.configPath, "", c.model, c.host);
    EXPECT_EQ(r.Fits, c.fits);
    EXPECT_EQ(r.FitLevel, c.level);
    EXPECT_EQ(r.FitScore, FitScore(c.level));
    EXPECT_DOUBLE_EQ(r.RequiredVRAMGB, c.required);
    EXPECT_DOUBLE_EQ(r.AvailableVRAMGB, c.available);
    EXPECT_DOUBLE_EQ(r.FreeVRAMGB, c.free);
    EXPECT_EQ(r.MaxContextLen, c.maxContext);
    EXPECT_EQ(r.Quantization, c.quant);
    if (c.reason) {
      EXPECT_EQ(r.Reason, c.reason);
    }
  }
}

// Only the repository name contains "Distill" here, neither the ID nor the display name, so the
// flag must come from HFRepo. The bench command, source and repository stay empty because the
// estimate does not fill them.
TEST(FitEstimate, CopiesModelFieldsAndDetectsDistilled) {
  models::Model m = model(7);
  m.ID = "deepseek-r1-7b";
  m.Name = "R1";
  m.HFRepo = "deepseek-ai/DeepSeek-R1-Distill-Qwen-7B";
  m.Official = true;
  m.VornexAvailable = true;
  m.VornexModelName = "qwen3.5-9b";
  Result r = EstimateWithOptions("fp16", false, "", "", m, gpus(1, 80));
  EXPECT_EQ(r.ModelID, "deepseek-r1-7b");
  EXPECT_EQ(r.ModelName, "R1");
  EXPECT_DOUBLE_EQ(r.ParamsB, 7);
  EXPECT_TRUE(r.Official);
  EXPECT_TRUE(r.Distilled);
  EXPECT_TRUE(r.VornexAvailable);
  EXPECT_EQ(r.VornexModelName, "qwen3.5-9b");
  EXPECT_TRUE(r.BenchCommand.empty() && r.ModelSource.empty() && r.ModelRepo.empty());
  EXPECT_FALSE(EstimateWithOptions("fp16", false, "", "", model(7), gpus(1, 80)).Distilled);
}

// Matching ignores case, and a name that is not recognized counts as 2.2 bytes like fp16. The name
// is not trimmed, so " int4" with its leading blank gets 2.2 and not 0.6.
TEST(FitEstimate, BytesPerParameterByQuantization) {
  struct Case {
    const char* quant;
    double bytes;
  } cases[] = {
      {"AWQ", 0.6},      {"gptq", 0.6},   {"int4", 0.6},  {"NVFP4", 0.6}, {"Q4_K_M", 0.6},
      {"bnb-4bit", 0.6}, {"q5_k_m", 0.7}, {"Q6_K", 0.8},  {"Q8_0", 1.05}, {"q8_0", 1.05},
      {"FP8", 1.1},      {"int8", 1.1},   {"mxfp8", 1.1}, {"gguf", 2.2},  {"fp16", 2.2},
      {"", 2.2},         {" int4", 2.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quant);
    EXPECT_DOUBLE_EQ(bytesPerParamGB(c.quant), c.bytes);
  }
}

// A known total is used before count x per-GPU memory, so 40 GB wins over 2 x 16. RAM is added on
// a GPU host only with the switch on, 32 + 64 = 96, and the label changes only if there is RAM to
// add. Without an accelerator, RAM alone is counted.
TEST(FitEstimate, MemoryCountedAsAvailable) {
  struct Case {
    const char* name;
    hardware::Host host;
    bool includeRAM;
    double gb;
    const char* label;
  } cases[] = {
      {"total wins", gpus(2, 16, 40, 64), false, 40, "VRAM"},
      {"count times per GPU", gpus(2, 16), false, 32, "VRAM"},
      {"count times per GPU plus RAM", gpus(2, 16, 0, 64), true, 96, "VRAM+RAM"},
      {"per GPU without count", gpus(0, 12), false, 12, "VRAM"},
      {"RAM switch without RAM", gpus(1, 24, 24, 0), true, 24, "VRAM"},
      {"no accelerator", gpus(0, 0, 0, 31.5), true, 31.5, "RAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AvailableMemory m = availableMemory(c.host, c.includeRAM);
    EXPECT_DOUBLE_EQ(m.gb, c.gb);
    EXPECT_EQ(m.label, c.label);
  }
}

// Without a config.json the cost per token is estimated from the parameter count and the result is
// a step of a ladder; with one, the KV bytes per token are exact and the result is a multiple of
// 1024. Both are capped by the model's own maximum. A utilization of 1.5 taken literally would
// leave 36 - 21.12 = 14.88 GB instead of 0.48 and so allow far more than 2048.
TEST(FitMaxContext, Rules) {
  struct Case {
    const char* name;
    const char* quant;
    models::Model model;
    hardware::Host host;
    double utilization;
    std::string configPath;
    int want;
  } cases[] = {
      {"no memory", "fp16", model(8), gpus(0, 0), 0.9, "", 4096},
      {"headroom exactly 0.5 GB", "fp16", model(0), gpus(1, 1), 0.5, "", 2048},
      {"utilization above 1 becomes 0.9", "fp16", model(8), gpus(1, 24), 1.5, "", 2048},
      {"utilization 0 becomes 0.9", "Q4_K_M", model(8), gpus(1, 24), 0, "", 32768},
      // headroom 2.24 GB / (6e-5 x 8) GB per token = 4666 tokens -> step 4096
      {"largest step not above tokens", "Q4_K_M", model(8, 131072), gpus(1, 8), 1, "", 4096},
      {"tiny model is capped by the model maximum", "Q4_K_M", model(0.01, 262144 * 4), gpus(1, 80),
       0.9, "", 262144 * 4},
      {"config maximum overrides the registry", "Q4_K_M", model(8, 4096), gpus(1, 80), 0.9,
       fixture("dense_llama_config.json"), 131072},
      // 2.74 GB / 131072 B = 20904 tokens -> 20480 (the step ladder would give 16384)
      {"known KV bytes round down to 1024s", "Q4_K_M", model(8), gpus(1, 8.5), 1,
       fixture("dense_llama_config.json"), 20480},
      // 0.74 GB / 507904 B = 1456 tokens -> at least 2048
      {"known KV bytes never below 2048", "Q4_K_M", model(8), gpus(1, 6.5), 1,
       fixture("multimodal_gemma3_config.json"), 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalculateMaxContextLenWithOptions(c.quant, false, c.configPath, "", c.utilization,
                                                c.model, c.host),
              c.want);
  }
}

// The config.json value comes first, then the registry's length, then 32768 when neither is known.
TEST(FitMaxContext, ModelMaxContextLen) {
  EXPECT_EQ(ModelMaxContextLen(fixture("hybrid_qwen3_next_config.json"), model(80, 4096)), 262144);
  EXPECT_EQ(ModelMaxContextLen("", model(8, 8192)), 8192);
  EXPECT_EQ(ModelMaxContextLen(fixture("missing.json"), model(8, 0)), 32768);
}

TEST(FitBestQuantization, FirstFittingInOrder) {
  // At 14B, fp16 needs 36.96 GB and exceeds the 21.6 GB budget, while Q8_0 needs 17.64 GB and
  // fits.
  auto r = BestQuantizationWithOptions(kAutoQuantizations, false, "", "", model(14), gpus(1, 24));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Quantization, "Q8_0");
  EXPECT_TRUE(r->Fits);

  // An empty candidate list gives no result even for a model that would fit easily. At 400B even
  // 0.6 bytes per parameter needs 288 GB, so no candidate is left.
  EXPECT_FALSE(BestQuantizationWithOptions({}, false, "", "", model(1), gpus(1, 80)).has_value());
  EXPECT_FALSE(
      BestQuantizationWithOptions(kAutoQuantizations, false, "", "", model(400), gpus(1, 24))
          .has_value());
}

}  // namespace
}  // namespace korvanta::fit
