/*
 * Checks the command lines and derived values used to launch model servers. One group of tests
 * covers the pieces: tensor-parallel size, config lookup, host restriction, memory fraction and
 * model name. The ServeArgs tests then check whole argument lists for vLLM, SGLang, llama.cpp and
 * Ollama, where order matters because the lists are compared element by element. Input describes
 * the model and the request, while ArgsEnv supplies GPU counts and the storage root through
 * replaceable functions. No real GPU is consulted; config and weight files are written to a
 * temporary directory.
 */
#include "bench/engine/launch_args.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

using korvanta::testing::TempDir;
using Args = std::vector<std::string>;

// A Qwen2.5-7B-Instruct style configuration: 28 heads, a vocabulary that only
// small powers of two divide.
constexpr std::string_view kQwenConfig = R"({
  "architectures": ["Qwen2ForCausalLM"],
  "hidden_size": 3584,
  "intermediate_size": 18944,
  "max_position_embeddings": 32768,
  "model_type": "qwen2",
  "num_attention_heads": 28,
  "num_hidden_layers": 28,
  "num_key_value_heads": 4,
  "rope_theta": 1000000.0,
  "tie_word_embeddings": false,
  "torch_dtype": "bfloat16",
  "vocab_size": 151936
})";

// The outside world with a given number of GPUs; storage under dir.
ArgsEnv fakeEnv(int gpus, const std::string& storage = "") {
  // The GPU count and the storage string are captured by value, because the functions run after
  // this helper has returned and its parameters are gone.
  ArgsEnv env;
  env.scanHost = [gpus]() -> core::Result<hardware::Host> {
    hardware::Host h;
    h.GPUCount = gpus;
    return h;
  };
  // Visibility passes the physical count through, so no GPU is hidden unless a test replaces this
  // function.
  env.visibleGPUCount = [](int physical) -> core::Result<int> { return physical; };
  env.modelStorageDir = [storage]() -> core::Result<std::string> { return storage; };
  return env;
}

// The result is the largest size up to the GPU count that fits the dimensions read from the
// config. With 8 GPUs and 28 heads, 8 and 5 fail on the heads, 7 divides the heads but leaves a
// remainder of 1 on the vocabulary of 151936, and 4 divides both.
TEST(EffectiveTP, LargestSizeEveryDimensionAllows) {
  TempDir dir;
  const std::string qwen = dir.write("qwen/config.json", kQwenConfig);
  // The outer 28 heads would give 4, so a result of 8 shows that the nested 32 heads replaced
  // them. The nested vocabulary of 0 must not lower the result.
  const std::string textConfig = dir.write("text/config.json",
                                           R"({"num_attention_heads": 28, "vocab_size": 151936,
          "text_config": {"num_attention_heads": 32, "vocab_size": 0}})");
  // With weight blocks of 128, the expert size 768 holds 6 blocks. Six splits evenly over 2 GPUs
  // but not over 4 or 8, and the 32 heads rule out 3 and 6, so 2 is expected although heads and
  // vocabulary would allow 8.
  const std::string moe = dir.write("moe/config.json", R"({
      "num_attention_heads": 32, "vocab_size": 129280, "moe_intermediate_size": 768,
      "quantization_config": {"quant_method": "fp8", "weight_block_size": [128, 128]}})");
  // The same file is used by two cases: bf16 gives 8, while AWQ gives 4. The vision dimensions
  // therefore count only for the quantized case, and the comparison of the quantization name must
  // accept upper case.
  const std::string vision = dir.write("vision/config.json", R"({
      "num_attention_heads": 32, "vocab_size": 151936,
      "vision_config": {"hidden_size": 1280, "num_attention_heads": 16}})");
  // The head count is a string, so the file is valid JSON with a field of the wrong type. The
  // expected result matches that of a missing config.
  const std::string broken = dir.write("broken/config.json", R"({"num_attention_heads": "28"})");

  struct Case {
    const char* name;
    int gpus;
    std::string model;  // local model path
    double paramsB;
    const char* quant;
    int want;
  };
  // Without a usable config, 6 GPUs give 4, the largest power of two that fits. Parameter counts
  // limit the size as well: 0.5 stops at 2 and 1.5 at 4 on 8 GPUs, while 0 sets no limit. Zero
  // GPUs still give 1, so callers can divide by the result.
  const Case cases[] = {
      {"28 heads on 8 GPUs", 8, dir.join("qwen"), 7, "bf16", 4},
      {"config file named directly", 8, qwen, 7, "bf16", 4},
      {"no config: power of two", 6, dir.join("none"), 0, "bf16", 4},
      {"unreadable config: power of two", 6, dir.join("broken"), 0, "bf16", 4},
      {"sub-1B model", 8, "", 0.5, "bf16", 2},
      {"small model", 8, "", 1.5, "bf16", 4},
      {"single GPU", 1, dir.join("qwen"), 7, "bf16", 1},
      {"no GPU", 0, "", 7, "bf16", 1},
      {"text_config wins when set", 8, dir.join("text"), 0, "bf16", 8},
      {"expert blocks", 8, dir.join("moe"), 0, "fp8", 2},
      {"vision tower ignored unquantized", 8, dir.join("vision"), 0, "bf16", 8},
      {"vision tower with awq", 8, dir.join("vision"), 0, "AWQ", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.LocalModelPath = c.model;
    in.Model.ParamsB = c.paramsB;
    in.Quantization = c.quant;
    EXPECT_EQ(calculateEffectiveTP(c.gpus, in, fakeEnv(c.gpus)), c.want);
  }
}

// The lookup returns the first config file that exists, or an empty string when there is none. The
// files are written up front and shared by all cases, so the cache case also shows that the cache
// wins over the hub directory, which exists at the same time.
TEST(ModelConfigPath, CandidatesInOrder) {
  TempDir dir;
  const std::string store = dir.join("store");
  dir.write("store/huggingface/org-model/config.json", "{}");
  dir.write("store/modelscope/org/model/config.json", "{}");
  dir.write("cache/config.json", "{}");
  // This file really exists, so its case checks that a path to a file of another kind is passed
  // over, which a missing path would not show.
  dir.write("weights.bin", "x");

  struct Case {
    const char* name;
    std::string local, cache, hfRepo, modelScopeID, id;
    std::string want;
  };
  // The two store layouts differ: the hub directory turns org/model into org-model, while the
  // ModelScope directory keeps the slash. The id org-model alone matches a directory that is on
  // disk, yet it must find nothing, since that layout is reached through the repository name.
  const Case cases[] = {
      {"cache dir", "", dir.join("cache"), "org/model", "", "org/model",
       dir.join("cache/config.json")},
      {"local file that is no config is skipped", dir.join("weights.bin"), "", "org/model", "",
       "org/model", dir.join("store/huggingface/org-model/config.json")},
      {"modelscope layout by id", "", "", "", "org/model", "org/model",
       dir.join("store/modelscope/org/model/config.json")},
      {"hub layout needs hf_repo", "", "", "", "", "org-model", ""},
      {"nothing on disk", dir.join("missing"), "", "other/x", "", "other/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.LocalModelPath = c.local;
    in.ModelCacheDir = c.cache;
    in.Model.HFRepo = c.hfRepo;
    in.Model.ModelScopeID = c.modelScopeID;
    in.Model.ID = c.id;
    EXPECT_EQ(findModelConfigPath(in, fakeEnv(0, store)), c.want);
  }

  // The input's own storage root is preferred over the application's.
  Input in;
  in.Model.HFRepo = "org/model";
  in.Model.ID = "org/model";
  // The application's root in this call was never created, so a hit can only come from the root
  // set here.
  in.ModelStorageDir = store;
  EXPECT_EQ(findModelConfigPath(in, fakeEnv(0, dir.join("elsewhere"))),
            dir.join("store/huggingface/org-model/config.json"));
}

// The context calculation must count only the GPUs the server will use. The 28 heads reduce 8 GPUs
// to 4, so memory falls from 640 to 4 * 80 = 320.
TEST(ContextCalculationHost, RestrictsToTensorParallelGPUs) {
  TempDir dir;
  dir.write("qwen/config.json", kQwenConfig);
  Input in;
  in.LocalModelPath = dir.join("qwen");
  in.Host.GPUCount = 8;
  in.Host.VRAMGBPerGPU = 80;
  in.Host.TotalVRAMGB = 640;

  auto h = contextCalculationHost(in, fakeEnv(8));
  EXPECT_EQ(h.GPUCount, 4);
  EXPECT_EQ(h.TotalVRAMGB, 320);

  // With no per-GPU figure, the share has to come from the total: 640 over 8 GPUs is 80 each, and
  // 4 of them give 320 again.
  in.Host.VRAMGBPerGPU = 0;
  h = contextCalculationHost(in, fakeEnv(8));
  EXPECT_EQ(h.TotalVRAMGB, 320);

  // The scan still reports 8 GPUs but none is visible. The count must then be 0, not the minimum
  // of 1 that calculateEffectiveTP returns for a host without GPUs.
  ArgsEnv hidden = fakeEnv(8);
  hidden.visibleGPUCount = [](int) -> core::Result<int> { return 0; };
  h = contextCalculationHost(in, hidden);
  EXPECT_EQ(h.GPUCount, 0);
  EXPECT_EQ(h.TotalVRAMGB, 0);
}

// The default fraction and its upper limit both fall as more GPUs share a model. Both flag
// spellings, vLLM's and SGLang's, are limited in the same way.
TEST(GPUMemory, LadderAndCaps) {
  struct Case {
    int tp;
    const char* fraction;
    const char* capped;  // what 0.99 becomes
  };
  // The rows sit on the edges of the steps: 2 and 3 share one, 4 and 7 share the next, and 8 and
  // 16 share the last. A shifted boundary changes at least one row.
  const Case cases[] = {{1, "0.9", "0.98"},  {2, "0.85", "0.88"}, {3, "0.85", "0.88"},
                        {4, "0.82", "0.85"}, {7, "0.82", "0.85"}, {8, "0.8", "0.82"},
                        {16, "0.8", "0.82"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tp);
    EXPECT_EQ(gpuMemoryFraction(c.tp), c.fraction);
    EXPECT_EQ(
        adjustGPUArgs({"--gpu-memory-utilization", "0.99", "--mem-fraction-static", "0.99"}, c.tp),
        (Args{"--gpu-memory-utilization", c.capped, "--mem-fraction-static", c.capped}));
  }
  // Values within the cap, joined values, unparsable values and a flag without
  // a value are left alone.
  const Args untouched = {"--gpu-memory-utilization", "0.5",  "--mem-fraction-static=0.99",
                          "--gpu-memory-utilization", "most", "--gpu-memory-utilization"};
  // At 4 GPUs the limit is 0.85, so the joined 0.99 would change if that form were parsed. The
  // final flag ends the list, which means reading its value must not run past the end.
  EXPECT_EQ(adjustGPUArgs(untouched, 4), untouched);
}

// The order is the requested name, the Ollama name when the engine is Ollama, the hub repository,
// the ModelScope id and last the plain id. The engine is matched without regard to case, and a
// repository name made of blanks counts as unset.
TEST(RequestModelName, FirstNameThatIsSet) {
  struct Case {
    const char* request;
    const char* engine;
    const char* hfRepo;
    const char* modelScopeID;
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"mine", "ollama", "Qwen/Qwen2.5-7B-Instruct", "", "qwen2.5-7b-instruct", "mine"},
      {"", "Ollama", "Qwen/Qwen2.5-7B-Instruct", "", "Qwen2.5-7B-Instruct", "qwen2.5:7b"},
      {"", "vllm", "Qwen/Qwen2.5-7B-Instruct", "qwen/q", "q", "Qwen/Qwen2.5-7B-Instruct"},
      {"", "vllm", "  ", "qwen/q", "q", "qwen/q"},
      {"", "", "", "", "q", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Input in;
    in.RequestModel = c.request;
    in.EngineName = c.engine;
    in.Model.HFRepo = c.hfRepo;
    in.Model.ModelScopeID = c.modelScopeID;
    in.Model.ID = c.id;
    EXPECT_EQ(requestModelName(in), c.want);
  }
}

// Gives the tests below a complete model input they can alter. The config on disk has 28 heads, so
// 8 GPUs lead to a tensor-parallel size of 4 and a default memory fraction of 0.82 in the expected
// lines.
class ServeArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    model = dir.write("qwen/config.json", kQwenConfig);
    // The path handed to the builders is the directory, not the config file inside it, and the
    // expected lists repeat it unchanged.
    model = dir.join("qwen");
    in.Model.ID = "qwen2.5-7b-instruct";
    in.Model.HFRepo = "Qwen/Qwen2.5-7B-Instruct";
    in.Model.ParamsB = 7.6;
    in.Quantization = "bf16";
    in.LocalModelPath = model;
    in.RequestModel = "qwen";
  }
  TempDir dir;
  std::string model;
  // GoogleTest creates a new fixture for each test, so changes a test makes here do not reach the
  // next one.
  Input in;
};

TEST_F(ServeArgs, VLLMProfileOnEightGPUs) {
  EXPECT_EQ(
      buildVLLMServeArgsWithCustom("127.0.0.1:8011", {"--max-num-seqs", "64"}, in, fakeEnv(8)),
      (Args{"serve", model, "--served-model-name", "qwen", "--host", "127.0.0.1", "--port", "8011",
            "--trust-remote-code", "--tensor-parallel-size", "4", "--gpu-memory-utilization",
            "0.82", "--max-num-seqs", "64"}));
}

// Shows how custom arguments displace generated ones. A flag given by the user suppresses the
// default of the same meaning, including the short form -tp and the joined
// --trust-remote-code=false, so neither appears twice.
TEST_F(ServeArgs, VLLMProfileVariants) {
  struct Case {
    const char* name;
    int gpus;
    bool scanFails;
    std::string request;
    Args extra;
    Args want;
  };
  // The limit follows the size in effect: 0.95 becomes 0.85 at size 4, and 0.9 becomes 0.88 when
  // -tp 2 is given. With zero GPUs the fraction goes together with its value, while
  // --enforce-eager stays. The served name is left out when it equals the model location.
  const Case cases[] = {
      {"user fraction capped, no ladder",
       8,
       false,
       "qwen",
       {"--gpu-memory-utilization", "0.95"},
       {"serve", model, "--served-model-name", "qwen", "--host", "0.0.0.0", "--port", "9000",
        "--trust-remote-code", "--tensor-parallel-size", "4", "--gpu-memory-utilization", "0.85"}},
      {"no GPUs drops fraction",
       0,
       false,
       "qwen",
       {"--gpu-memory-utilization", "0.95", "--enforce-eager"},
       {"serve", model, "--served-model-name", "qwen", "--host", "0.0.0.0", "--port", "9000",
        "--trust-remote-code", "--enforce-eager"}},
      {"request equal to location",
       1,
       false,
       model,
       {"--trust-remote-code=false"},
       {"serve", model, "--host", "0.0.0.0", "--port", "9000", "--gpu-memory-utilization", "0.9",
        "--trust-remote-code=false"}},
      {"profile picks tensor parallel",
       8,
       false,
       "qwen",
       {"-tp", "2", "--gpu-memory-utilization", "0.9"},
       {"serve", model, "--served-model-name", "qwen", "--host", "0.0.0.0", "--port", "9000",
        "--trust-remote-code", "-tp", "2", "--gpu-memory-utilization", "0.88"}},
      {"failed scan still sets a fraction",
       8,
       true,
       "qwen",
       {},
       {"serve", model, "--served-model-name", "qwen", "--host", "0.0.0.0", "--port", "9000",
        "--trust-remote-code", "--gpu-memory-utilization", "0.9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, because the fixture's input is shared by the whole loop.
    Input input = in;
    input.RequestModel = c.request;
    ArgsEnv env = fakeEnv(c.gpus);
    // A failed scan is not the same as a count of zero. It gives the single-GPU fraction of 0.9
    // and no tensor-parallel flag, whereas a counted zero gives neither flag.
    if (c.scanFails) {
      env.scanHost = []() -> core::Result<hardware::Host> {
        return core::fail(core::Error("nvidia-smi failed"));
      };
    }
    EXPECT_EQ(buildVLLMServeArgsWithCustom("0.0.0.0:9000", c.extra, input, env), c.want);
  }
}

// The directory holds two weight files, so the quantization decides which one is served. A GGUF
// file also needs a tokenizer argument and gets a default dtype. An address that is only a port is
// completed with 127.0.0.1.
TEST_F(ServeArgs, VLLMWithGGUFFileUsesTokenizerBeside) {
  dir.write("gguf/tokenizer_config.json", "{}");
  dir.write("gguf/model-Q4_K_M.gguf", "x");
  dir.write("gguf/model-Q8_0.gguf", "x");
  in.LocalModelPath = dir.join("gguf");
  in.Quantization = "Q8_0";
  EXPECT_EQ(buildVLLMServeArgsWithCustom("8000", {}, in, fakeEnv(1)),
            (Args{"serve", dir.join("gguf/model-Q8_0.gguf"), "--served-model-name", "qwen",
                  "--host", "127.0.0.1", "--port", "8000", "--tokenizer", dir.join("gguf"),
                  "--dtype", "float16", "--trust-remote-code", "--gpu-memory-utilization", "0.9"}));

  // Without tokenizer files beside the weights, the repository's tokenizer is used.
  in.LocalModelPath = dir.write("bare/model-Q8_0.gguf", "x");
  // The joined --dtype=half must be recognised as the user's choice, otherwise float16 would be
  // added beside it. With no GPUs there is no memory fraction either.
  EXPECT_EQ(buildVLLMServeArgsWithCustom("8000", {"--dtype=half"}, in, fakeEnv(0)),
            (Args{"serve", in.LocalModelPath, "--served-model-name", "qwen", "--host", "127.0.0.1",
                  "--port", "8000", "--tokenizer", "Qwen/Qwen2.5-7B-Instruct",
                  "--trust-remote-code", "--dtype=half"}));
}

// SGLang uses its own flag names for the same decisions, --tp and --mem-fraction-static, and its
// list carries no served name.
TEST_F(ServeArgs, SGLangProfileOnEightGPUs) {
  EXPECT_EQ(buildSGLangServeArgsWithCustom("127.0.0.1:8011", {"--chunked-prefill-size", "4096"}, in,
                                           fakeEnv(8)),
            (Args{"launch_server", "--model-path", model, "--host", "127.0.0.1", "--port", "8011",
                  "--trust-remote-code", "--tp", "4", "--mem-fraction-static", "0.82",
                  "--chunked-prefill-size", "4096"}));

  // AWQ adds the float16 default here. Two GPUs divide the 28 heads, so the size is 2 and the
  // user's 0.95 is lowered to the limit of 0.88.
  in.Quantization = "AWQ";
  EXPECT_EQ(buildSGLangServeArgsWithCustom("127.0.0.1:8011", {"--mem-fraction-static", "0.95"}, in,
                                           fakeEnv(2)),
            (Args{"launch_server", "--model-path", model, "--host", "127.0.0.1", "--port", "8011",
                  "--trust-remote-code", "--dtype", "float16", "--tp", "2", "--mem-fraction-static",
                  "0.88"}));

  // The user's dtype replaces the AWQ default. Without GPUs the fraction is removed even under
  // vLLM's flag name, and no --tp is written.
  EXPECT_EQ(buildSGLangServeArgsWithCustom("127.0.0.1:8011",
                                           {"--dtype", "bfloat16", "--gpu-memory-utilization", "1"},
                                           in, fakeEnv(0)),
            (Args{"launch_server", "--model-path", model, "--host", "127.0.0.1", "--port", "8011",
                  "--trust-remote-code", "--dtype", "bfloat16"}));
}

// The worker's builder has its own argument order, so its lists cannot be shared with the profile
// tests. With no config to read, 6 GPUs give the power of two 4.
TEST_F(ServeArgs, VLLMWorkerServiceArgs) {
  in.ModelCacheDir = dir.join("elsewhere");
  in.LocalModelPath.clear();
  in.RequestModel.clear();
  // Without a pull the repository is served, and nothing on disk constrains TP.
  EXPECT_EQ(
      BuildVLLMServeArgsForInput("0.0.0.0:8000", in, fakeEnv(6)),
      (Args{"serve", "Qwen/Qwen2.5-7B-Instruct", "--trust-remote-code", "--host", "0.0.0.0",
            "--port", "8000", "--gpu-memory-utilization", "0.82", "--tensor-parallel-size", "4"}));

  // A pulled model is served from the cache directory, so the server needs the repository name as
  // its served name. Clients would otherwise see a local path.
  in.PullModel = true;
  in.ModelCacheDir = model;
  // In calculateEffectiveTP a size of 0.5 would stop at 2, so the expected 4 shows that only the
  // config's 28 heads matter here.
  in.Model.ParamsB = 0.5;  // the registry size does not limit the worker's layout
  EXPECT_EQ(BuildVLLMServeArgsForInput("0.0.0.0:8000", in, fakeEnv(8)),
            (Args{"serve", model, "--trust-remote-code", "--served-model-name",
                  "Qwen/Qwen2.5-7B-Instruct", "--host", "0.0.0.0", "--port", "8000",
                  "--gpu-memory-utilization", "0.82", "--tensor-parallel-size", "4"}));

  // With no GPUs, both the fraction and the tensor-parallel flag disappear and the rest stays in
  // place.
  EXPECT_EQ(BuildVLLMServeArgsForInput("0.0.0.0:8000", in, fakeEnv(0)),
            (Args{"serve", model, "--trust-remote-code", "--served-model-name",
                  "Qwen/Qwen2.5-7B-Instruct", "--host", "0.0.0.0", "--port", "8000"}));
}

// The weights lie one directory below the model path, so the search has to descend and match the
// quantization in the file name.
TEST_F(ServeArgs, LlamaCppAndOllama) {
  dir.write("gguf/sub/model-Q4_K_M.gguf", "x");
  in.LocalModelPath = dir.join("gguf");
  in.Quantization = "Q4_K_M";
  EXPECT_EQ(buildLlamaCppServeArgs("127.0.0.1:8012", {"-ngl", "99"}, in),
            (Args{"--model", dir.join("gguf/sub/model-Q4_K_M.gguf"), "--alias", "qwen", "--host",
                  "127.0.0.1", "--port", "8012", "--metrics", "-ngl", "99"}));

  // A path that does not exist comes back unchanged, so the name still appears in the command that
  // is run.
  in.LocalModelPath = dir.join("missing");
  EXPECT_EQ(llamaCppModelFile(in), dir.join("missing"));

  // The requested name is still qwen at this point, but the run command uses the Ollama name
  // derived from the model.
  EXPECT_EQ(buildOllamaRunArgs(in), (Args{"run", "qwen2.5:7b"}));
}

// The flash-attention lines of llama-server's --help: build b4748 and a build
// with the on|off|auto form.
constexpr std::string_view kSwitchHelp =
    "-c,    --ctx-size N                     size of the prompt context (default: 4096)\n"
    "-fa,   --flash-attn                     enable Flash Attention (default: disabled)\n"
    "                                        (env: LLAMA_ARG_FLASH_ATTN)\n";
constexpr std::string_view kValueHelp =
    "-c,    --ctx-size N                     size of the prompt context (default: 4096)\n"
    "-fa,   --flash-attn [on|off|auto]       set Flash Attention use ('on', 'off', or 'auto', "
    "default: 'auto')\n"
    "                                        (env: LLAMA_ARG_FLASH_ATTN)\n";

// The form is read from what follows the option name. A placeholder comes one space after it, as
// in --flash-attn FA, while a switch is followed by a wide gap and its description. Without
// evidence for a switch, the value form is chosen.
TEST(LlamaCppFlashAttn, HelpTellsWhetherTheFlagTakesAValue) {
  struct Case {
    std::string name;
    std::string_view help;
    FlashAttnForm want;
  } cases[] = {
      {"older build: a switch", kSwitchHelp, FlashAttnForm::Switch},
      {"newer build: on|off|auto", kValueHelp, FlashAttnForm::Value},
      {"a placeholder of another spelling", "  --flash-attn FA   flash attention\n",
       FlashAttnForm::Value},
      {"no help: the specified form", "", FlashAttnForm::Value},
      {"help without the option", "-c, --ctx-size N   context\n", FlashAttnForm::Value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flashAttnFormFromHelp(c.help), c.want);
  }
}

// Builds with the switch form reject a value, so the pair has to be rewritten. On becomes a lone
// -fa, while off and auto remove both the flag and its value, in the long and the short spelling.
TEST(LlamaCppFlashAttn, ArgumentsFollowTheBuildsForm) {
  const Args profile = {"--ctx-size",     "2048", "--cont-batching", "--flash-attn", "on",
                        "--n-gpu-layers", "99"};
  struct Case {
    std::string name;
    Args args;
    FlashAttnForm form;
    Args want;
  } cases[] = {
      {"value form unchanged", profile, FlashAttnForm::Value, profile},
      {"switch form: on becomes -fa",
       profile,
       FlashAttnForm::Switch,
       {"--ctx-size", "2048", "--cont-batching", "-fa", "--n-gpu-layers", "99"}},
      {"switch form: off and auto leave it off",
       {"--flash-attn", "off", "-fa", "auto", "--parallel", "4"},
       FlashAttnForm::Switch,
       {"--parallel", "4"}},
      {"switch form: a bare switch stays",
       {"--flash-attn", "--parallel", "4"},
       FlashAttnForm::Switch,
       {"-fa", "--parallel", "4"}},
  };
  // In the bare switch case the next element is --parallel, which is another option and not a
  // value, so it must survive the rewrite.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(llamaCppArgsForBuild(c.args, c.form), c.want);
  }
}

// The values after --host and --port are replaced where they stand, and the other arguments keep
// their positions.
TEST(ListenAddress, RestartArgumentsMoveToTheNewAddress) {
  EXPECT_EQ(
      withListenAddress(
          {"--model", "m.gguf", "--host", "127.0.0.1", "--port", "8000", "--parallel", "4"},
          "127.0.0.1:41234"),
      (Args{"--model", "m.gguf", "--host", "127.0.0.1", "--port", "41234", "--parallel", "4"}));
  // The brackets of an IPv6 address only separate it from the port, so [::1]:9001 must be split
  // into ::1 and 9001.
  EXPECT_EQ(withListenAddress({"serve", "m", "--host", "::1", "--port", "8000"}, "[::1]:9001"),
            (Args{"serve", "m", "--host", "::1", "--port", "9001"}));
}

}  // namespace
}  // namespace korvanta::bench
