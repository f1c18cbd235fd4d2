/*
 * Tests the model registry from the built-in YAML text to the copy kept in the application
 * directory. Text goes through LoadRegistry, which validates entries and corrects sizes from their
 * names, and encodeRegistry turns entries back into text, so many tests compare a round trip.
 * Others look up entries by free text, by exact id or by download source. The DefaultRegistry
 * fixture gives each of its tests a fresh home directory, where the first load creates models.yaml
 * and later loads read it. The expected counts and rows are tied to the built-in text and must
 * change together with it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "models/model.h"
#include "support/temp_dir.h"

namespace korvanta::models {

// Readable failure output for entries.
void PrintTo(const Model& m, std::ostream* os) { *os << encodeRegistry({m}); }

namespace {

using korvanta::testing::TempDir;
namespace fs = std::filesystem;

// The order of these ids is part of the expectation, not only their presence. The pieces are
// joined into one string that is split on ", ", so each line but the last has to end with a comma
// and a space; without them two ids would fuse and the count of 179 would fail.
constexpr std::string_view kOrganizationIDs =
    "qwen-qwen3-0.6b, qwen-qwen3-8b, facebook-opt-125m, openai-community-gpt2, "
    "qwen-qwen2.5-1.5b-instruct, trl-internal-testing-tiny-qwen2forcausallm-2.5, "
    "qwen-qwen2.5-7b-instruct, meta-llama-llama-3.2-1b-instruct, deepseek-ai-deepseek-r1, "
    "nvidia-qwen3.6-35b-a3b-nvfp4, meta-llama-llama-3.1-8b-instruct, qwen-qwen3-32b, "
    "openai-gpt-oss-20b, qwen-qwen2.5-3b-instruct, qwen-qwen3-1.7b, qwen-qwen3-4b, "
    "qwen-qwen2.5-0.5b-instruct, dphn-dolphin-2.9.1-yi-1.5-34b, qwen-qwen3-14b, "
    "openai-gpt-oss-120b, qwen-qwen2.5-7b-instruct-awq, google-gemma-3-1b-it, "
    "qwen-qwen2-1.5b-instruct, qwen-qwen3-4b-instruct-2507, qwen-qwen3-30b-a3b, "
    "qwen-qwen2.5-14b-instruct, qwen-qwen2.5-coder-14b-instruct, zai-org-glm-5.2-fp8, "
    "deepseek-ai-deepseek-v4-flash, qwen-qwen2.5-32b-instruct, distilbert-distilgpt2, "
    "qwen-qwen3-coder-next-fp8, eleutherai-pythia-160m, nvidia-gemma-4-31b-it-nvfp4, "
    "deepreinforce-ai-ornith-1.0-9b-gguf, tinyllama-tinyllama-1.1b-chat-v1.0, "
    "zai-org-glm-4.7-flash, ibm-granite-granite-4.1-8b, deepseek-ai-deepseek-r1-0528-qwen3-8b, "
    "huggingfacetb-smollm2-135m-instruct, nvidia-nvidia-nemotron-3-super-120b-a12b-nvfp4, "
    "qwen-qwen3-14b-awq, qwen-qwen2.5-14b-instruct-awq, qwen-qwen2.5-coder-32b-instruct-awq, "
    "meta-llama-llama-3.2-3b-instruct, qwen-qwen3-32b-awq, google-gemma-4-26b-a4b-it, "
    "google-gemma-4-31b-it, qwen-qwen2.5-vl-7b-instruct, qwen-qwen3.5-9b, "
    "qwen-qwen3.6-35b-a3b-fp8, qwen-qwen2.5-vl-3b-instruct, qwen-qwen3.5-4b, "
    "qwen-qwen3.6-35b-a3b, qwen-qwen3.6-27b-fp8, redhatai-gemma-4-31b-it-fp8-block, "
    "qwen-qwen3.6-27b, qwen-qwen3-vl-8b-instruct, qwen-qwen3-vl-4b-instruct, zai-org-glm-ocr, "
    "qwen-qwen2-vl-2b-instruct, llava-hf-llava-1.5-7b-hf, deepseek-ai-deepseek-ocr-2, "
    "unsloth-qwen3.6-27b-mtp-gguf, qwen-qwen2.5-vl-7b-instruct-awq, qwen-qwen3-vl-32b-instruct, "
    "qwen-qwen3.5-0.8b, microsoft-florence-2-base, qwen-qwen3.5-27b, deepseek-ai-deepseek-ocr, "
    "qwen-qwen3.5-35b-a3b, google-gemma-3-4b-it, datalab-to-chandra-ocr-2, baidu-unlimited-ocr, "
    "qwen-qwen3.5-2b, empero-ai-qwythos-9b-claude-mythos-5-1m-gguf, unsloth-qwen3.6-27b-nvfp4, "
    "qwen-qwen3-vl-2b-instruct, nvidia-locateanything-3b, qwen-qwen2-vl-7b-instruct-awq, "
    "google-diffusiongemma-26b-a4b-it, google-gemma-4-31b-it-qat-w4a16-ct, "
    "qwen-qwen3-vl-235b-a22b-instruct, qwen-qwen3-vl-8b-instruct-fp8, "
    "redhatai-gemma-4-26b-a4b-it-fp8-dynamic, unsloth-gemma-4-26b-a4b-it-gguf, "
    "qwen-qwen2-vl-7b-instruct, opengvlab-internvl2-2b, redhatai-gemma-4-31b-it-nvfp4, "
    "quanttrio-qwen3.6-27b-awq, google-gemma-3-12b-it, deepseek-ai-deepseek-v3, "
    "deepseek-ai-deepseek-r1-distill-qwen-32b, deepseek-ai-deepseek-r1-distill-llama-8b, "
    "meta-llama-llama-3.3-70b-instruct, google-gemma-2-9b-it, google-gemma-2-27b-it, "
    "microsoft-phi-4, microsoft-phi-4-mini-instruct, mistralai-mistral-large-instruct-2411, "
    "mistralai-mistral-small-instruct-2409, zai-org-glm-4-9b-chat, minimaxai-minimax-text-01, "
    "moonshotai-kimi-k2-instruct, unsloth-deepseek-r1-distill-llama-8b, "
    "unsloth-llama-3-8b-instruct, unsloth-qwen3.5-4b-gguf, unsloth-qwen3.5-9b-gguf, "
    "unsloth-qwen3.6-35b-a3b-gguf, unsloth-qwen3.6-27b-gguf, unsloth-qwen-agentworld-35b-a3b-gguf, "
    "unsloth-gemma-4-12b-it-gguf, unsloth-qwen3.6-35b-a3b-mtp-gguf, unsloth-qwen3.6-35b-a3b-nvfp4, "
    "unsloth-gemma-4-26b-a4b-it-qat-gguf, unsloth-gemma-4-31b-it-unsloth-bnb-4bit, "
    "unsloth-gemma-4-e4b-it-gguf, unsloth-gemma-4-31b-it-gguf, meta-llama-llama-3.2-1b, "
    "meta-llama-llama-3.1-8b, meta-llama-meta-llama-3-8b-instruct, meta-llama-meta-llama-3-8b, "
    "meta-llama-llama-3.1-70b-instruct, meta-llama-llama-2-7b-hf, meta-llama-llama-3.2-3b, "
    "meta-llama-llama-4-scout-17b-16e-instruct, meta-llama-llama-2-7b-chat-hf, "
    "meta-llama-llama-3.1-405b-fp8, deepseek-ai-deepseek-v4-pro, "
    "deepseek-ai-deepseek-v2-lite-chat, "
    "deepseek-ai-deepseek-v3.2, deepseek-ai-deepseek-vl2-tiny, "
    "deepseek-ai-deepseek-r1-distill-llama-70b, deepseek-ai-deepseek-v3-0324, "
    "deepseek-ai-deepseek-r1-distill-qwen-1.5b, deepseek-ai-deepseek-coder-v2-lite-instruct, "
    "mistralai-mistral-7b-instruct-v0.2, mistralai-mistral-7b-v0.1, "
    "mistralai-mistral-7b-instruct-v0.1, minimaxai-minimax-m2.7, minimaxai-minimax-m2.5, "
    "minimaxai-minimax-m3-mxfp8, minimaxai-minimax-m3, minimaxai-minimax-m2, "
    "minimaxai-minimax-m1-40k, minimaxai-minimax-vl-01, minimaxai-minimax-text-01-hf, "
    "minimaxai-minimax-m2.1, minimaxai-synlogic-7b, minimaxai-minimax-m1-80k, "
    "minimaxai-minimax-m1-80k-hf, minimaxai-synlogic-mix-3-32b, microsoft-phi-3.5-vision-instruct, "
    "microsoft-phi-2, moonshotai-kimi-k2.6, moonshotai-kimi-k2.5, moonshotai-kimi-k2.7-code, "
    "moonshotai-kimi-k2-instruct-0905, moonshotai-kimi-vl-a3b-instruct, "
    "moonshotai-kimi-vl-a3b-thinking, moonshotai-kimi-k2-thinking, "
    "moonshotai-moonlight-16b-a3b-instruct, moonshotai-kimi-linear-48b-a3b-instruct, "
    "moonshotai-moonlight-16b-a3b, moonshotai-kimi-k2-base, moonshotai-kimi-vl-a3b-thinking-2506, "
    "tencent-hunyuan-hy3, prism-ml-ternary-bonsai-27b-gguf, angelslim-hy3-gguf, "
    "thinkingmachines-inkling, ath-maas-ovisocr2, paddlepaddle-unlimited-ocr, "
    "deepseek-ai-deepseek-v4-pro-dspark, microsoft-phi-tiny-moe-instruct, qwen-qwen3-0.6b-fp8, "
    "nvidia-llama-3.1-nemotron-nano-vl-8b-v1, deepreinforce-ai-ornith-1.0-35b-gguf, "
    "google-gemma-4-31b, mindlab-research-macaron-v1-venti";

// An ASSERT macro cannot be used in a function that returns a value, so a failed load is recorded
// with EXPECT and an empty registry is returned, which the callers' own size or lookup checks then
// report. The streamed error() is evaluated only when the expectation fails.
Registry embedded() {
  auto reg = LoadRegistry(embeddedRegistry());
  EXPECT_TRUE(reg.has_value()) << reg.error().message();
  return reg.value_or(Registry{});
}

// Compares ids exactly, including case, and returns the first match or null. The pointer leads
// into reg.Models, so it is valid only while that registry lives and its vector is not resized.
const Model* byID(const Registry& reg, std::string_view id) {
  for (const auto& m : reg.Models) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

// Builds an enabled, official entry with a context of 32768. The publisher, family and ModelScope
// id stay empty, so a test that depends on them sets them itself.
Model entry(std::string id, std::string hf, double params = 7, std::string name = "") {
  Model m;
  m.ID = std::move(id);
  m.HFRepo = std::move(hf);
  m.Name = std::move(name);
  m.ParamsB = params;
  m.ContextLen = 32768;
  m.Official = m.Enabled = true;
  return m;
}

TEST(EmbeddedRegistry, HoldsTheFixedEntriesCountsAndDerivations) {
  auto reg = embedded();
  ASSERT_EQ(reg.Models.size(), 188u);

  // The organization entries come first, in their fixed order.
  auto ids = core::split(kOrganizationIDs, ", ");
  ASSERT_EQ(ids.size(), 179u);
  std::set<std::string> orgIDs(ids.begin(), ids.end());
  // Walks the registry once and compares each listed id with the next expected one. Entries
  // outside the list are skipped, so this loop alone does not fix their position. The final check
  // that next reached 179 catches ids missing at the end, which the comparison inside the loop
  // would not notice.
  size_t next = 0;
  for (const auto& m : reg.Models) {
    if (orgIDs.count(m.ID)) {
      ASSERT_LT(next, ids.size());
      EXPECT_EQ(m.ID, ids[next]) << "out of order";
      ++next;
    }
  }
  EXPECT_EQ(next, 179u);

  int same = 0, differs = 0, empty = 0, longContext = 0, disabled = 0, unofficial = 0;
  for (const auto& m : reg.Models) {
    SCOPED_TRACE(m.ID);
    // The other names follow from the Hugging Face repository. "Qwen/Qwen3-8B" gives the id
    // "qwen-qwen3-8b", the OpenRouter id "qwen/qwen3-8b", the publisher "Qwen" and the name
    // "Qwen3-8B"; the last two keep their case. A new built-in entry has to follow the same
    // scheme.
    std::string lower = core::toLower(m.HFRepo);
    EXPECT_EQ(m.ID, core::replaceAll(lower, "/", "-"));
    EXPECT_EQ(m.OpenRouterID, lower);
    auto slash = m.HFRepo.find('/');
    ASSERT_NE(slash, std::string::npos);
    EXPECT_EQ(m.Publisher, m.HFRepo.substr(0, slash));
    EXPECT_EQ(m.Name, m.HFRepo.substr(slash + 1));
    EXPECT_TRUE(m.Architecture.empty());
    EXPECT_TRUE(
        std::set<std::string>({"qwen", "llama", "gemma", "deepseek", "phi", "mistral", "custom"})
            .count(m.Family));
    // Sorts each entry into exactly one of three groups, so the totals below add up to all
    // entries: 141 + 40 + 7 = 188. A differing id is one such as
    // "LLM-Research/Llama-3.2-1B-Instruct" for a repository of meta-llama.
    if (m.ModelScopeID.empty()) {
      ++empty;
    } else if (m.ModelScopeID == m.HFRepo) {
      ++same;
    } else {
      ++differs;
    }
    // The four long contexts belong to the ids in the list above that start with deepseek-v2 or
    // deepseek-v3. "deepseek-vl2-tiny" has neither prefix and must therefore stay at 32768.
    if (m.ContextLen == 131072) {
      ++longContext;
      EXPECT_TRUE(m.ID.starts_with("deepseek-ai-deepseek-v2") ||
                  m.ID.starts_with("deepseek-ai-deepseek-v3"));
    } else {
      EXPECT_EQ(m.ContextLen, 32768);
    }
    disabled += m.Enabled ? 0 : 1;
    unofficial += m.Official ? 0 : 1;
  }
  EXPECT_EQ(same, 141);
  EXPECT_EQ(differs, 40);
  EXPECT_EQ(empty, 7);
  EXPECT_EQ(longContext, 4);
  EXPECT_EQ(disabled, 2);
  EXPECT_EQ(unofficial, 1);
  const Model* small = byID(reg, "qwen-qwen3.5-2b");
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(small->Enabled);
  EXPECT_FALSE(small->Official);
  // Two entries are disabled in total. One is qwen-qwen3.5-2b, and this loop makes sure that the
  // other is not among the organization entries.
  for (const auto& m : reg.Models) {
    if (!m.Enabled && m.ID != "qwen-qwen3.5-2b") {
      EXPECT_FALSE(orgIDs.count(m.ID)) << m.ID;
    }
  }
}

TEST(EmbeddedRegistry, TellingRowsAreExact) {
  auto reg = embedded();
  struct Case {
    std::string id, name, publisher, family, hf, ms, openrouter;
    double params;
    int context;
    bool official, enabled;
  };
  // Each row shows a different outcome: a size read from the name (0.6), the default of 7 where
  // "125m" gives no size in billions, a ModelScope owner that differs, an empty ModelScope id, a
  // long context, a fractional size, and the entry that is neither official nor enabled.
  const Case cases[] = {
      {"qwen-qwen3-0.6b", "Qwen3-0.6B", "Qwen", "qwen", "Qwen/Qwen3-0.6B", "Qwen/Qwen3-0.6B",
       "qwen/qwen3-0.6b", 0.6, 32768, true, true},
      {"facebook-opt-125m", "opt-125m", "facebook", "custom", "facebook/opt-125m",
       "facebook/opt-125m", "facebook/opt-125m", 7, 32768, true, true},
      {"meta-llama-llama-3.2-1b-instruct", "Llama-3.2-1B-Instruct", "meta-llama", "llama",
       "meta-llama/Llama-3.2-1B-Instruct", "LLM-Research/Llama-3.2-1B-Instruct",
       "meta-llama/llama-3.2-1b-instruct", 1, 32768, true, true},
      {"trl-internal-testing-tiny-qwen2forcausallm-2.5", "tiny-Qwen2ForCausalLM-2.5",
       "trl-internal-testing", "qwen", "trl-internal-testing/tiny-Qwen2ForCausalLM-2.5", "",
       "trl-internal-testing/tiny-qwen2forcausallm-2.5", 7, 32768, true, true},
      {"deepseek-ai-deepseek-v3", "DeepSeek-V3", "deepseek-ai", "deepseek",
       "deepseek-ai/DeepSeek-V3", "deepseek-ai/DeepSeek-V3", "deepseek-ai/deepseek-v3", 671, 131072,
       true, true},
      {"zai-org-glm-5.2-fp8", "GLM-5.2-FP8", "zai-org", "custom", "zai-org/GLM-5.2-FP8",
       "ZhipuAI/GLM-5.2-FP8", "zai-org/glm-5.2-fp8", 755.66, 32768, true, true},
      {"qwen-qwen3.5-2b", "Qwen3.5-2B", "Qwen", "qwen", "Qwen/Qwen3.5-2B", "Qwen/Qwen3.5-2B",
       "qwen/qwen3.5-2b", 2, 32768, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Model* m = byID(reg, c.id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Name, c.name);
    EXPECT_EQ(m->Publisher, c.publisher);
    EXPECT_EQ(m->Family, c.family);
    EXPECT_EQ(m->HFRepo, c.hf);
    EXPECT_EQ(m->ModelScopeID, c.ms);
    EXPECT_EQ(m->OpenRouterID, c.openrouter);
    EXPECT_DOUBLE_EQ(m->ParamsB, c.params);
    EXPECT_EQ(m->ContextLen, c.context);
    EXPECT_EQ(m->Official, c.official);
    EXPECT_EQ(m->Enabled, c.enabled);
  }
}

TEST(RegistryFile, WriterReproducesTheBuiltInFileByteForByte) {
  // The built-in text is already size-corrected and in the writer's layout, so
  // load-then-write must give it back unchanged.
  EXPECT_EQ(encodeRegistry(embedded().Models), embeddedRegistry());
}

TEST(RegistryFile, WritesFixedLayoutAndReadsItBack) {
  // The id carries the same size as the entry, 0.6, so the size correction on loading changes
  // nothing and the entry can be compared whole. The strings below would each be misread without
  // quotes: "true" as a boolean, "1.5" as a number, "a: b" as a mapping, and "moe #1" would lose
  // its end to a comment.
  Model m = entry("odd-0.6b", "owner/odd", 0.6, "true");
  m.Publisher = "a: b";
  m.Family = "1.5";
  m.Architecture = "moe #1";
  m.OpenRouterID = "";
  m.VornexAvailable = true;
  m.VornexModelName = "never-written";
  std::string text = encodeRegistry({m});
  EXPECT_EQ(text,
            "models:\n"
            "  - id: odd-0.6b\n"
            "    name: \"true\"\n"
            "    publisher: \"a: b\"\n"
            "    family: \"1.5\"\n"
            "    architecture: \"moe #1\"\n"
            "    hf_repo: owner/odd\n"
            "    modelscope_id: \"\"\n"
            "    openrouter_id: \"\"\n"
            "    params_b: 0.6\n"
            "    context_length: 32768\n"
            "    official: true\n"
            "    enabled: true\n");
  auto back = LoadRegistry(text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Models.size(), 1u);
  // The Vornex fields are not written to the file, so they come back at their defaults and have to
  // be cleared here before the comparison.
  m.VornexAvailable = false;
  m.VornexModelName.clear();
  EXPECT_EQ(back->Models[0], m);
  // A whole number is written without a decimal part. The newline in the search text is needed,
  // since "params_b: 8" alone would also be found in "params_b: 8.0".
  EXPECT_NE(encodeRegistry({entry("a", "o/a", 8)}).find("params_b: 8\n"), std::string::npos);
}

TEST(RegistryFile, AwkwardStringsRoundTripThroughAnotherYAMLReader) {
  // Display names come from the hubs; the file must read back the same in any
  // YAML reader, not only ours. Python's yaml module stands for the others.
  const std::vector<std::string> names = {
      "next\u0085line", "line\u2028sep", "para\u2029sep", "\ufeffbom", "c1\u0080\u009f",
      ".Inf",           ".NaN",          "-.INF",         "+.Inf",     ".nan",
      "tab\there",      "ctl\x01\x7f",   "q\"uote\\back", "ünïcödé ✓", "yes",
      "1_000",          "#hash",         "x: y",          "- item",    "trailing:",
      " lead",          "\ufffe\uffff"};
  std::vector<Model> models;
  for (size_t i = 0; i < names.size(); ++i) {
    // The index keeps the ids distinct, as the loader refuses duplicates, and lets the results be
    // matched to names by position.
    models.push_back(entry("m" + std::to_string(i), "o/m" + std::to_string(i), 7, names[i]));
  }
  std::string text = encodeRegistry(models);

  auto ours = LoadRegistry(text);
  ASSERT_TRUE(ours) << ours.error().message();
  core::Command py;
  // Needs python3 with its yaml module; without them the test fails and is not skipped. The script
  // decodes standard input as UTF-8 itself, so the locale does not matter, and json.dumps escapes
  // non-ASCII characters, so its output is plain ASCII.
  py.program = "python3";
  py.args = {"-c",
             "import sys, yaml, json\n"
             "doc = yaml.safe_load(sys.stdin.buffer.read().decode('utf-8'))\n"
             "print(json.dumps([m['name'] for m in doc['models']]))\n"};
  py.stdinData = text;
  auto theirs = core::run(core::Context::background(), py);
  ASSERT_TRUE(theirs.ok()) << theirs.err;
  auto read = nlohmann::json::parse(theirs.out);
  // The size has to be settled before the loop, which indexes both results by the position in
  // names.
  ASSERT_EQ(read.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(core::quote(names[i]));
    EXPECT_EQ(ours->Models[i].Name, names[i]);
    EXPECT_EQ(read[i].get<std::string>(), names[i]);
  }
}

TEST(LoadRegistry, ValidatesIdsAndRepositories) {
  struct Case {
    std::string name, yaml, error;  // empty error: loads
  };
  // Ids are compared with case, so "a" and "A" can stand together. The second entry of the
  // duplicate case has only a ModelScope repository, which is enough by itself, so the repeated id
  // is what gets refused. A wrong value type and broken syntax are both reported as "yaml" errors;
  // only that word is checked, not the parser's own wording.
  const Case cases[] = {
      {"ids differing in case are distinct",
       "models:\n  - id: a\n    hf_repo: o/a\n  - id: A\n    hf_repo: o/A\n", ""},
      {"duplicate id", "models:\n  - id: a\n    hf_repo: o/a\n  - id: a\n    modelscope_id: o/b\n",
       "duplicate model id \"a\""},
      {"no repository", "models:\n  - id: a\n    hf_repo: o/a\n  - id: lost\n    name: x\n",
       "model \"lost\" requires hf_repo or modelscope_id"},
      {"empty id", "models:\n  - name: x\n    hf_repo: o/x\n", "model id is required"},
      {"unknown keys ignored", "version: 3\nmodels:\n  - id: a\n    hf_repo: o/a\n    extra: 1\n",
       ""},
      {"wrong value type", "models:\n  - id: a\n    hf_repo: o/a\n    params_b: lots\n", "yaml"},
      {"not YAML", "models: [\n", "yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = LoadRegistry(c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(reg) << reg.error().message();
    } else {
      ASSERT_FALSE(reg);
      EXPECT_NE(reg.error().message().find(c.error), std::string::npos) << reg.error().message();
    }
  }
}

TEST(LoadRegistry, CorrectsSizesFromNames) {
  struct Case {
    std::string id;
    double fileParams;
    int fileContext;
    double params;
    int context;
  };
  // There are two rules. For a known large model the size from the name replaces the one in the
  // file in either direction: 16 becomes 500 and 1000 becomes 456. For others the larger one wins:
  // "foo-32b" turns 3 into 32 but keeps 40. A context of 0 is filled in only when the size grows,
  // so "foo-7b" with 7 keeps its 0.
  const Case cases[] = {
      {"facebook-opt-125m", 7, 32768, 7, 32768},                   // name tells nothing
      {"moonshotai-kimi-vl-a3b-instruct", 16, 32768, 500, 32768},  // known large, smaller
      {"minimaxai-minimax-m1-80k", 1000, 32768, 456, 32768},       // known large, larger
      {"foo-32b", 3, 32768, 32, 32768},                            // ordinary grows
      {"foo-32b", 40, 32768, 40, 32768},                           // ordinary never shrinks
      {"foo-32b", 3, 0, 32, 32768},                                // context filled when grown
      {"foo-7b", 7, 0, 7, 0},                                      // nothing to grow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + core::formatNumber(c.fileParams));
    auto reg = LoadRegistry(fmt::format(
        "models:\n  - id: {}\n    hf_repo: o/x\n    params_b: {}\n    context_length: {}\n", c.id,
        c.fileParams, c.fileContext));
    ASSERT_TRUE(reg) << reg.error().message();
    EXPECT_DOUBLE_EQ(reg->Models[0].ParamsB, c.params);
    EXPECT_EQ(reg->Models[0].ContextLen, c.context);
  }
}

TEST(GuessModelSpecs, AppliesTheFirstMatchingRule) {
  struct Case {
    std::string text;
    int context;
    double params;
    bool large;
  };
  // Several rows fix the order of the rules. "DeepSeek-R1-Distill-Qwen-32B" must give 32 and not
  // the 671 of DeepSeek-R1, "minimax-m1" 456 and not the 600 of MiniMax-M2.7, and "glm-4-9b-chat"
  // 9 and not the 200 of glm-4-air. "Qwen2-72B" gives 70, so its number is not simply copied. A
  // size may have a space before the B, but the "4b" in "e4b" is not read as one and leaves the
  // default of 7.
  const Case cases[] = {
      {"MiniMax-M2.7", 32768, 600, true},      {"minimax-m1", 32768, 456, true},
      {"Kimi-K2-Instruct", 32768, 500, true},  {"zai-org/GLM-5.2-FP8", 131072, 755.66, true},
      {"DeepSeek-R1", 131072, 671, true},      {"DeepSeek-R1-Distill-Qwen-32B", 32768, 32, false},
      {"DeepSeek-V2-Lite", 131072, 236, true}, {"glm-4-air", 128000, 200, true},
      {"glm-4-9b-chat", 32768, 9, false},      {"Mistral-Large-2411", 32768, 123, true},
      {"mistral-small", 32768, 22, false},     {"Llama-3.1-405B", 131072, 405, true},
      {"qwen1.5-110b", 32768, 110, false},     {"Qwen2-72B", 32768, 70, false},
      {"qwen-qwen3-8b", 32768, 8, false},      {"qwen3-0.6b", 32768, 0.6, false},
      {"opt-125m", 32768, 7, false},           {"gemma-4-e4b-it", 32768, 7, false},
      {"model 13 B", 32768, 13, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = GuessModelSpecs(c.text);
    EXPECT_EQ(g.contextLength, c.context);
    EXPECT_DOUBLE_EQ(g.paramsB, c.params);
    EXPECT_EQ(isKnownLargeModel(c.text), c.large);
  }
}

TEST(NormalizeModelName, KeepsLettersAndDigitsLowerCased) {
  struct Case {
    std::string in, out;
  };
  // Separators are dropped while letters outside ASCII are kept and lower-cased, and bytes that
  // are not valid UTF-8 disappear. The last input is split into two literals because b is a
  // hexadecimal digit and would otherwise become part of the \xfe escape.
  const Case cases[] = {
      {"Qwen/Qwen3-8B", "qwenqwen38b"},
      {"qwen3 8b", "qwen38b"},
      {"---", ""},
      {"Ünï-Côde_名前", "ünïcôde名前"},
      {"a\xff\xfe"
       "b",
       "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeModelName(c.in), c.out);
  }
}

TEST(Registry, ResolvesFreeTextToEnabledEntries) {
  auto reg = embedded();
  struct Case {
    std::string name;
    std::optional<std::string> id;
  };
  // The text may be a repository on either hub, a name or an id, with other case, spacing or
  // punctuation: "  qwen3 8b " and the name "Qwen3-8B" both normalize to "qwen38b". A disabled
  // entry is not found even by its exact id. "-----" normalizes to an empty string, which must not
  // match anything.
  const Case cases[] = {
      {"Qwen/Qwen3-8B", "qwen-qwen3-8b"},
      {"  qwen3 8b ", "qwen-qwen3-8b"},
      {"QWEN-QWEN3-8B", "qwen-qwen3-8b"},
      {"LLM-Research/Llama-3.2-1B-Instruct", "meta-llama-llama-3.2-1b-instruct"},
      {"Qwen3.5-2B", std::nullopt},  // disabled
      {"qwen-qwen3.5-2b", std::nullopt},
      {"-----", std::nullopt},
      {"", std::nullopt},
      {"no-such-model", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = reg.ResolveModel(c.name);
    // Also protects the lines below: once both sides agree, a found model means that c.id holds a
    // value.
    ASSERT_EQ(m.has_value(), c.id.has_value());
    if (m) {
      EXPECT_EQ(m->ID, *c.id);
    }
  }
}

TEST(Registry, ExactIDBeatsAnEarlierFuzzyMatch) {
  // Both ids normalize to "xy". The text "xy" must still give the second entry, because an exact
  // id is tried before the looser match. "X Y" equals neither id, so the first entry in order
  // wins. FindEnabled compares exactly and therefore does not take "X-Y" for "x-y".
  Registry reg{{entry("x-y", "o/xy"), entry("xy", "o/other")}};
  EXPECT_EQ(reg.ResolveModel("xy")->ID, "xy");
  EXPECT_EQ(reg.ResolveModel("X Y")->ID, "x-y");
  EXPECT_FALSE(reg.FindEnabled("X-Y"));
  reg.Models[1].Enabled = false;
  EXPECT_FALSE(reg.FindEnabled("xy"));
  EXPECT_EQ(reg.Enabled().size(), 1u);
}

TEST(Registry, MarkVornexSupportMarksAndClears) {
  auto reg = embedded();
  reg.MarkVornexSupport({"Qwen3-8B"});
  const Model* m = byID(reg, "qwen-qwen3-8b");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->VornexAvailable);
  EXPECT_EQ(m->VornexModelName, "Qwen3-8B");
  // Each call replaces the marks of the one before, so the Qwen entry loses both its flag and its
  // name. The empty string in the list must not mark that entry again.
  reg.MarkVornexSupport({"phi-4", ""});
  EXPECT_FALSE(byID(reg, "qwen-qwen3-8b")->VornexAvailable);
  EXPECT_TRUE(byID(reg, "qwen-qwen3-8b")->VornexModelName.empty());
  EXPECT_EQ(byID(reg, "microsoft-phi-4")->VornexModelName, "phi-4");
}

TEST(ModelAvailableForSource, DependsOnTheSourcesRepository) {
  Model hfOnly = entry("a", "o/a");
  // A repository of blanks counts as none, which is why this entry is not available from
  // huggingface. The table below holds pointers to these two locals.
  Model msOnly = entry("b", " ");
  msOnly.ModelScopeID = "o/b";
  struct Case {
    std::string source;
    const Model* model;
    bool want;
  };
  // The source is compared without regard to case or surrounding blanks. Only the ModelScope
  // source refuses the entry that has just a Hugging Face repository; "local" and an unknown
  // source accept it.
  const Case cases[] = {
      {" LOCAL ", &hfOnly, true},    {"modelscope", &hfOnly, false},
      {"ModelScope", &msOnly, true}, {"huggingface", &msOnly, false},
      {"anything", &hfOnly, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.model->ID);
    EXPECT_EQ(ModelAvailableForSource(c.source, *c.model), c.want);
  }
}

class DefaultRegistry : public ::testing::Test {
 protected:
  void SetUp() override { settings_.korvantaHome = home_.path(); }
  // Built from home_ and not from settings_, so a test that changes korvantaHome has to form its
  // own path.
  std::filesystem::path file() const { return fs::path(home_.path()) / "models.yaml"; }
  static unsigned mode(const std::filesystem::path& p) {
    // Starts zeroed, so if stat fails the result is 0 and the comparison with the expected mode
    // fails. The mask keeps the permission bits and drops the file type.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  TempDir home_;
  settings::Settings settings_;
};

TEST_F(DefaultRegistry, FirstLoadWritesTheBuiltInCopyAndLaterLoadsReadItBack) {
  auto first = LoadDefaultRegistry(settings_);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->Models.size(), 188u);
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(mode(file()), 0600u);
  EXPECT_EQ(*core::readFile(file()), encodeRegistry(first->Models));

  auto second = LoadDefaultRegistry(settings_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);

  // A deleted file counts as a first start: the built-in copy is written again with the same
  // owner-only mode.
  std::filesystem::remove(file());
  auto third = LoadDefaultRegistry(settings_);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, *first);
  EXPECT_EQ(mode(file()), 0600u);
}

TEST_F(DefaultRegistry, CreatesAMissingApplicationDirectory) {
  // Neither "a" nor "b" exists yet, so the load has to create both levels before it can write the
  // file.
  settings_.korvantaHome = home_.join("a/b");
  auto reg = LoadDefaultRegistry(settings_);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_TRUE(fs::exists(home_.join("a/b/models.yaml")));
  EXPECT_EQ(mode(home_.join("a/b")), 0700u);
}

TEST_F(DefaultRegistry, UserEditsSurviveButModelScopeIDsComeFromTheBuiltInCopy) {
  // The three entries cover the ways a user's file can differ. "mine" is unknown to the built-in
  // copy and keeps its ModelScope id. The size of 9 exceeds the 8 in its name and stays, while 3
  // grows to 14. The foreign and the empty ModelScope id are both replaced by the built-in ones.
  // Built-in entries that the user's file lacks are not added, so three remain.
  Model own = entry("mine", "me/mine-3b");
  own.ModelScopeID = "me/mine-3b";
  Model grown = entry("qwen-qwen3-8b", "Qwen/Qwen3-8B", 9, "Qwen3-8B");
  grown.ModelScopeID = "someone/else";
  grown.Enabled = false;
  Model shrunk = entry("qwen-qwen3-14b", "Qwen/Qwen3-14B", 3, "Qwen3-14B");
  shrunk.ModelScopeID = "";
  ASSERT_TRUE(writeRegistryAtomic(file().string(), {own, grown, shrunk}));

  auto reg = LoadDefaultRegistry(settings_);
  ASSERT_TRUE(reg) << reg.error().message();
  ASSERT_EQ(reg->Models.size(), 3u);
  EXPECT_EQ(reg->Models[0].ModelScopeID, "me/mine-3b");
  EXPECT_DOUBLE_EQ(reg->Models[1].ParamsB, 9);
  EXPECT_FALSE(reg->Models[1].Enabled);
  EXPECT_EQ(reg->Models[1].ModelScopeID, "Qwen/Qwen3-8B");
  EXPECT_DOUBLE_EQ(reg->Models[2].ParamsB, 14);
  EXPECT_EQ(reg->Models[2].ModelScopeID, "Qwen/Qwen3-14B");
  // The merge is not written back.
  EXPECT_NE(core::readFile(file())->find("someone/else"), std::string::npos);
}

TEST_F(DefaultRegistry, BrokenFileFailsWithoutTouchingIt) {
  // A present but invalid file is an error; the loader neither falls back to the built-in copy nor
  // overwrites what the user wrote.
  const std::string broken = "models:\n  - id: a\n    hf_repo: o/a\n  - id: a\n    hf_repo: o/a\n";
  ASSERT_TRUE(core::writeFileAtomic(file(), broken));
  auto reg = LoadDefaultRegistry(settings_);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(), "duplicate model id \"a\"");
  EXPECT_EQ(*core::readFile(file()), broken);
}

TEST_F(DefaultRegistry, UnreadableFileIsAnOpenError) {
  // A directory in place of the file exists but cannot be read as one. Only the start of the
  // message is compared, so the reason after the path is left open.
  std::filesystem::create_directory(file());
  auto reg = LoadDefaultRegistry(settings_);
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().message().starts_with("open model registry " + file().string() + ": "))
      << reg.error().message();
}

// Only a plain file of a registry's size is read: a link to /dev/zero would
// grow the program without end, and a FIFO would hold it in open().
TEST_F(DefaultRegistry, WhatIsNotAPlainFileOfARegistrysSizeIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  } cases[] = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"too large",
       [](const fs::path& p) {
         // 9 << 20 is 9,437,184, and the whole run of # is a YAML comment, so the text is refused
         // for its size and not for its syntax.
         ASSERT_TRUE(core::writeFileAtomic(p, "models:\n" + std::string(9u << 20, '#')));
       },
       "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case made. On a symbolic link this removes the link and not its
    // target, and on the first pass, with nothing there yet, it does no harm. A failed ASSERT
    // inside make leaves only that lambda, and the loop continues with the load.
    fs::remove(file());
    c.make(file());
    auto reg = LoadDefaultRegistry(settings_);
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().message(),
              "open model registry " + file().string() + ": " + c.reason);
  }
}

TEST_F(DefaultRegistry, RelativeHomeIsRejected) {
  // A relative home would mean a different registry for each working directory.
  settings_.korvantaHome = "relative/dir";
  auto reg = LoadDefaultRegistry(settings_);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(), "KORVANTA_HOME must be an absolute path");
}

TEST(WriteRegistryAtomic, FailsWholeWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  auto blocker = fs::path(dir.path()) / "file";
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // its path is used as a directory, which is what makes creating the parent fail.
  std::ofstream(blocker) << "x";
  auto s = writeRegistryAtomic((blocker / "models.yaml").string(), {entry("a", "o/a")});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("create model registry directory: "))
      << s.error().message();
  // The blocker has to be the only entry left, so the failed write may not leave a temporary file
  // beside it. The empty braces stand for the end iterator.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteRegistryAtomic, ReplacesTheFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto path = fs::path(dir.join("nested/models.yaml"));
  ASSERT_TRUE(writeRegistryAtomic(path.string(), {entry("a", "o/a")}));
  // The second write replaces the content and does not add to it, so only "b" is read back. The
  // first write also had to create "nested", and the count at the end covers temporary files in
  // that same directory.
  ASSERT_TRUE(writeRegistryAtomic(path.string(), {entry("b", "o/b")}));
  auto back = LoadRegistry(*core::readFile(path));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Models.size(), 1u);
  EXPECT_EQ(back->Models[0].ID, "b");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

}  // namespace
}  // namespace korvanta::models
