/*
 * Checks the command lines built for installing an engine and for fetching a model. The builders
 * return argument vectors, so each table compares whole vectors and nothing is installed or
 * downloaded. Install commands depend on which programs a lookup function finds and on what lies
 * beside them on disk. Pull commands depend on the engine, source, quantization and repository
 * names held in an Input. Failures come back as error values whose exact text is checked.
 */
#include <gtest/gtest.h>

#include <map>

#include "bench/engine/launch_args.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

using korvanta::testing::TempDir;
using Args = std::vector<std::string>;

// The files are real because the choice depends on what sits beside the engine's executable. With
// vllm at venv/bin/vllm and python in the same folder, that python runs pip. The sglang under
// usr/bin has no python next to it, so the search moves on to uv, then python3, then python.
TEST(InstallCommand, PrefersTheEnginesOwnEnvironment) {
  TempDir dir;
  const std::string venvVLLM = dir.write("venv/bin/vllm", "", 0755);
  const std::string venvPython = dir.write("venv/bin/python", "", 0755);
  const std::string bareSGLang = dir.write("usr/bin/sglang", "", 0755);

  struct Case {
    const char* name;
    std::map<std::string, std::string> found;
    bool sglang;
    Args want;
  };
  const Case cases[] = {
      {"engine venv",
       {{"vllm", venvVLLM}, {"uv", "/usr/bin/uv"}},
       false,
       {venvPython, "-m", "pip", "install", "--upgrade", "vllm"}},
      {"engine without interpreter beside it falls to uv",
       {{"sglang", bareSGLang}, {"uv", "/usr/bin/uv"}},
       true,
       {"uv", "pip", "install", "--system", "--upgrade", "sglang[all]"}},
      {"python3",
       {{"python3", "/usr/bin/python3"}, {"python", "/usr/bin/python"}},
       false,
       {"python3", "-m", "pip", "install", "--upgrade", "vllm"}},
      {"python",
       {{"python", "/usr/bin/python"}},
       true,
       {"python", "-m", "pip", "install", "--upgrade", "sglang[all]"}},
      {"nothing", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers from the case's map instead of the host's PATH, so the result is the same whatever
    // is installed on the machine running the test.
    core::LookPathFunc look = [&](const std::string& name) -> core::Result<std::string> {
      auto it = c.found.find(name);
      if (it == c.found.end()) return core::fail(core::Error("not found"));
      return it->second;
    };
    // An empty vector is how the builders say that no installer was found, as in the last case.
    EXPECT_EQ(c.sglang ? BuildSGLangInstallCommand(look) : BuildVLLMInstallCommand(look), c.want);
  }
}

TEST(ModelPullCommand, ByEngineSourceAndQuantization) {
  // The quantization lands between wildcards, without the blanks around " Q4_K_M ". The other
  // patterns bring along projector, configuration, tokenizer and licence files, which a filter on
  // the quantization alone would leave behind.
  const Args ggufFilter = {"--include", "*Q4_K_M*.gguf", "*mmproj*.gguf", "*.json",  "*.jinja",
                           "*.txt",     "*.model",       "*.py",          "README*", "LICENSE*"};
  auto with = [](Args head, const Args& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    const char* engine;
    const char* source;
    const char* quant;
    const char* cacheDir;
    const char* hfRepo;
    const char* modelScopeID;
    Args want;
  };
  // A GGUF quantization name is not enough for sglang: the filter appears when the repository
  // itself is a GGUF one, and otherwise the whole repository is fetched. For llama.cpp the "-GGUF"
  // suffix is added to the plain repository name.
  const Case cases[] = {
      {"ollama",
       "Ollama",
       "modelscope",
       "Q4_K_M",
       "/c",
       "Qwen/Qwen2.5-7B-Instruct",
       "",
       {"ollama", "pull", "qwen2.5:7b"}},
      {"plain hub download",
       "vllm",
       "",
       "bf16",
       "/c",
       "Qwen/Qwen2.5-7B-Instruct",
       "",
       {"huggingface-cli", "download", "Qwen/Qwen2.5-7B-Instruct", "--local-dir", "/c"}},
      {"hf alias without cache dir",
       "sglang",
       "hf",
       "awq",
       "",
       "Qwen/Qwen2.5-7B-Instruct-AWQ",
       "",
       {"huggingface-cli", "download", "Qwen/Qwen2.5-7B-Instruct-AWQ"}},
      {"llama.cpp gets the GGUF repository", "LlamaCpp", "", " Q4_K_M ", "/c",
       "Qwen/Qwen2.5-7B-Instruct", "",
       with({"huggingface-cli", "download", "Qwen/Qwen2.5-7B-Instruct-GGUF", "--local-dir", "/c"},
            ggufFilter)},
      {"vllm with a GGUF quantization", "vllm", "", "Q4_K_M", "", "bartowski/Qwen-gguf", "",
       with({"huggingface-cli", "download", "bartowski/Qwen-gguf"}, ggufFilter)},
      {"sglang on a GGUF repository keeps its name", "sglang", "modelscope", "Q4_K_M", "/c", "",
       "Qwen/Qwen2.5-7B-Instruct-GGUF",
       with({"modelscope", "download", "--model", "Qwen/Qwen2.5-7B-Instruct-GGUF", "--local_dir",
             "/c"},
            ggufFilter)},
      {"sglang with a GGUF name but no GGUF repository",
       "sglang",
       "modelscope",
       "Q4_K_M",
       "",
       "",
       "Qwen/Qwen2.5-7B-Instruct",
       {"modelscope", "download", "--model", "Qwen/Qwen2.5-7B-Instruct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.EngineName = c.engine;
    in.ModelSource = c.source;
    in.Quantization = c.quant;
    in.ModelCacheDir = c.cacheDir;
    in.Model.ID = "qwen2.5-7b-instruct";
    in.Model.HFRepo = c.hfRepo;
    in.Model.ModelScopeID = c.modelScopeID;
    auto cmd = BuildModelPullCommand(in);
    // Stops the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
    EXPECT_EQ(*cmd, c.want);
  }
}

TEST(ModelPullCommand, RejectsUnknownSourcesAndMissingIDs) {
  Input in;
  in.Model.ID = "llama-3.1-8b-instruct";
  // A Hugging Face repository is set, yet it must not stand in for the missing ModelScope ID.
  in.Model.HFRepo = "meta-llama/Llama-3.1-8B-Instruct";
  in.ModelSource = "modelscope";
  auto cmd = BuildModelPullCommand(in);
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().message(), R"(model "llama-3.1-8b-instruct" has no modelscope_id)");

  // Source names are matched exactly here: "hf" and an empty source work above, while this
  // spelling is refused even though HFRepo is filled in.
  in.ModelSource = "HuggingFace";
  cmd = BuildModelPullCommand(in);
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().message(), R"(unsupported model source "HuggingFace")");
}

}  // namespace
}  // namespace korvanta::bench
