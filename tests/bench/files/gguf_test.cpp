/*
 * Pins how a requested quantization ends up as a GGUF file on disk. The table tests work on names
 * alone: they recognise a variant, choose one for a model and host, and derive repository and
 * Ollama names. The file lookups run in a fresh TempDir, where the written content is the same
 * throughout, so results depend on entry names and depth.
 */
#include "bench/files/gguf.h"

#include <gtest/gtest.h>

#include "bench/files/quantization.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

using korvanta::testing::TempDir;

// Case is ignored, and a variant may follow a prefix and a dash, as in "model-q5_k_m". It may not
// run on from a letter, which is why "aq4" and "bf16" fail.
TEST(GGUFQuant, RecognisesVariantNames) {
  struct Case {
    const char* quant;
    bool want;
  };
  const Case cases[] = {{"Q4_K_M", true},     {"q8_0", true}, {"IQ3_XS", true},
                        {"UD-Q4_K_XL", true}, {"gguf", true}, {"model-q5_k_m", true},
                        {"Q9_0", false},      {"awq", false}, {"int4", false},
                        {"aq4", false},       {"", false},    {"bf16", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quant);
    EXPECT_EQ(isGGUFQuant(c.quant), c.want);
  }
}

TEST(ResolveModelQuantization, RepositoryMarkersThenGGUFLadder) {
  struct Case {
    const char* name;
    std::string id, hfRepo;
    const char* requested;
    std::vector<std::string> fitting;
    const char* want;
  };
  // On a GGUF repository, FP8 with Q8_0 fitting gives Q8_0, and int8 with only Q6_K and Q5_K_M
  // fitting gives Q6_K. With nothing fitting, the ladder still ends at Q4_K_M. " NF4 " gives
  // Q4_K_M although Q8_0 would fit, and a GGUF request is kept without having to fit.
  const Case cases[] = {
      {"AWQ repository overrides request",
       "qwen2.5-7b-instruct-awq",
       "Qwen/Qwen2.5-7B-Instruct-AWQ",
       "Q4_K_M",
       {},
       "awq"},
      {"mxfp8 before fp8", "m", "org/Model-MXFP8", "bf16", {}, "mxfp8"},
      {"plain repository keeps request", "m", "org/Model", "Q4_K_M", {}, "Q4_K_M"},
      {"fp8 on GGUF repo with Q8 fitting", "m", "org/Model-GGUF", "FP8", {"Q8_0"}, "Q8_0"},
      {"int8 on GGUF repo falls down ladder",
       "m",
       "org/Model-GGUF",
       "int8",
       {"Q6_K", "Q5_K_M"},
       "Q6_K"},
      {"nothing fits", "m", "org/Model-GGUF", "fp8", {}, "Q4_K_M"},
      {"int4 on GGUF repo", "m", "org/Model-GGUF", " NF4 ", {"Q8_0"}, "Q4_K_M"},
      {"GGUF request kept", "m", "org/Model-GGUF", "Q5_K_M", {"Q8_0"}, "Q5_K_M"},
      {"other request takes ladder", "m", "org/Model-GGUF", "bf16", {"Q5_K_M", "Q4_K_M"}, "Q5_K_M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Model m;
    m.ID = c.id;
    m.HFRepo = c.hfRepo;
    // The fake ignores model and host, so the order in which variants are tried comes from the
    // code under test and not from the list.
    QuantizationFitsFunc fits = [&](std::string_view q, const models::Model&,
                                    const hardware::Host&) {
      return std::find(c.fitting.begin(), c.fitting.end(), q) != c.fitting.end();
    };
    EXPECT_EQ(ResolveModelQuantization(c.requested, m, hardware::Host{}, fits), c.want);
  }
}

TEST(GGUFNames, RepositoryAndOllamaNames) {
  EXPECT_EQ(ensureGGUFRepoID("unsloth/Qwen3-8B-gguf"), "unsloth/Qwen3-8B-gguf");
  EXPECT_EQ(ensureGGUFRepoID("Qwen/Qwen3-8B"), "Qwen/Qwen3-8B-GGUF");
  EXPECT_EQ(mapToOllamaModel("Llama-3.1-8B-Instruct"), "llama3.1:8b");
  EXPECT_EQ(mapToOllamaModel("phi-3.5-moe-instruct"), "phi3.5-moe");
  EXPECT_EQ(mapToOllamaModel("Some-Other"), "Some-Other");
  models::Model m;
  m.ModelScopeID = "x/Y-GGUF";
  EXPECT_TRUE(IsGGUFRepository(m));
  EXPECT_FALSE(IsGGUFRepository(models::Model{}));
}

TEST(FindGGUFFile, DirectEntriesOnly) {
  TempDir dir;
  dir.write("b-Q8_0.gguf", "x");
  dir.write("a-Q4_K_M.gguf", "x");
  dir.write("c-Q8_0.GGUF", "x");
  dir.write("notes-q8_0.txt", "x");
  dir.write("sub/z-Q6_K.gguf", "x");

  EXPECT_EQ(findGGUFFile(dir.path(), "Q8_0"), dir.join("b-Q8_0.gguf"));
  // Q6_K exists only below sub/, which is not searched, so the first GGUF entry by name is the
  // fallback.
  EXPECT_EQ(findGGUFFile(dir.path(), "q6_k"), dir.join("a-Q4_K_M.gguf"));
  EXPECT_EQ(findGGUFFile(dir.path(), ""), dir.join("a-Q4_K_M.gguf"));
  EXPECT_EQ(findGGUFFile("/somewhere/Model.GGUF", "Q8_0"), "/somewhere/Model.GGUF");
  EXPECT_EQ(findGGUFFile(dir.join("sub/none"), "Q8_0"), "");
}

TEST(ResolveGGUFModelPath, OwnEntriesThenTreeThenAnyFile) {
  TempDir dir;
  dir.write("model/b/deep-Q4_K_M.gguf", "x");
  dir.write("model/a/x-Q8_0.gguf", "x");
  dir.write("model/top-Q8_0.gguf", "x");
  dir.write("model/b.gguf", "x");
  const std::string model = dir.join("model");

  struct Case {
    const char* quant;
    std::string want;
  };
  const Case cases[] = {
      {"Q8_0", dir.join("model/top-Q8_0.gguf")},
      {"q4_k_m", dir.join("model/b/deep-Q4_K_M.gguf")},
      {"Q6_K", dir.join("model/b.gguf")},
      {"", dir.join("model/b.gguf")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quant);
    EXPECT_EQ(resolveGGUFModelPath(model, c.quant), c.want);
  }
  EXPECT_EQ(resolveGGUFModelPath(dir.join("model/top-Q8_0.gguf"), "Q4_K_M"),
            dir.join("model/top-Q8_0.gguf"));
  EXPECT_EQ(resolveGGUFModelPath(dir.join("missing"), "Q4_K_M"), "");

  // Only in subfolders, depth first in name order: "b/" before "b.txt"'s siblings.
  TempDir nested;
  // As plain strings "b.d/" would sort before "b/", since '.' comes before '/'. Expecting
  // b/c/one.gguf fixes that folder names are compared, where "b" precedes "b.d".
  nested.write("b/c/one.gguf", "x");
  nested.write("b.d/two.gguf", "x");
  nested.write("readme.txt", "x");
  EXPECT_EQ(resolveGGUFModelPath(nested.path(), "Q8_0"), nested.join("b/c/one.gguf"));
}

}  // namespace
}  // namespace korvanta::bench
