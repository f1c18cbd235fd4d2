/*
 * Runs the fit command on made-up hosts and a small fixed registry, then checks which models are
 * listed, in what order and in what form. The fit helper puts both into a Runner and captures the
 * result, so a test differs mainly in its GPU memory and flags. One test uses defaultRunner
 * instead, to see when the network model list is asked for. The row sorting and the bench command
 * builder are also called directly.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "captured_run.h"
#include "cli/fit_rows.h"
#include "cli/runner.h"
#include "cli/select.h"
#include "core/strings.h"
#include "models/model.h"
#include "support/fake_service.h"

namespace korvanta::cli {
namespace {

models::Model model(std::string id, std::string repo, double params, bool official = true) {
  models::Model m;
  m.ID = std::move(id);
  m.HFRepo = std::move(repo);
  m.ModelScopeID = m.HFRepo;
  // Takes the part after the slash. Without a slash, find returns npos, and adding 1 wraps to 0,
  // so the whole text becomes the name.
  m.Name = m.HFRepo.substr(m.HFRepo.find('/') + 1);
  m.Publisher = "Test";
  m.ParamsB = params;
  m.ContextLen = 32768;
  m.Official = official;
  m.Enabled = true;
  return m;
}

// Keeps the count, the total and the device list in agreement: 8 GPUs with 80 GB give 640 GB and
// eight entries. Zero GPUs give the model "None" and an empty list.
hardware::Host gpuHost(int gpus, double vram) {
  hardware::Host h;
  h.GPUModel = gpus ? "NVIDIA GeForce RTX 4090" : "None";
  h.GPUCount = gpus;
  h.VRAMGBPerGPU = vram;
  h.TotalVRAMGB = vram * gpus;
  for (int i = 0; i < gpus; ++i) h.GPUs.push_back({i, h.GPUModel, vram, "550.54"});
  h.CPUCores = 16;
  h.RAMGB = 64;
  h.OS = "linux";
  return h;
}

// Not in order of size, so a listing that starts with the 32B model must have been sorted. The
// GGUF and AWQ repositories cover names that carry a quantization, and the last model is the one
// that is not official.
std::vector<models::Model> registryModels() {
  return {model("unsloth-qwen3-8b-gguf", "unsloth/Qwen3-8B-GGUF", 8),
          model("qwen-qwen3-8b", "Qwen/Qwen3-8B", 8),
          model("qwen-qwen3-0.6b", "Qwen/Qwen3-0.6B", 0.6),
          model("qwen-qwen3-32b-awq", "Qwen/Qwen3-32B-AWQ", 32),
          model("community-x-7b", "someone/X-7B", 7, false)};
}

Run fit(const hardware::Host& host, std::vector<std::string> args) {
  Runner r;
  // The host is captured by value, so the lambda does not depend on the caller's object.
  r.ScanHost = [host] { return core::Result<hardware::Host>(host); };
  r.LoadRegistry = [] {
    return core::Result<models::Registry>(models::Registry{registryModels()});
  };
  std::ostringstream out, err;
  args.insert(args.begin(), "fit");
  int code = r.RunContext(core::Context::background(), args, out, err);
  return {code, out.str(), err.str()};
}

TEST(FitCommand, ReportsEightBillionFp16AsMinimalOnOne24GBGPU) {
  auto r = fit(gpuHost(1, 24), {"--json", "--show-all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"model_id\":\"qwen-qwen3-8b\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"fit_level\":\"Minimal\""), std::string::npos);
  // At fp16 the 8B model needs 21.12 GB, which leaves 2.88 GB of the card's 24 and rates as
  // Minimal.
  EXPECT_NE(r.out.find("21.12"), std::string::npos);
  // Largest first.
  EXPECT_LT(r.out.find("qwen-qwen3-32b-awq"), r.out.find("qwen-qwen3-8b"));
}

TEST(FitCommand, EmptyListsAndFlagErrors) {
  auto none = gpuHost(0, 0);
  // With neither GPU memory nor RAM nothing can be listed. JSON output then is the word null, and
  // the plain form prints a sentence.
  none.RAMGB = 0;
  auto r = fit(none, {"--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "null\n");
  r = fit(none, {});
  EXPECT_EQ(r.out, "No models to display.\n");
  r = fit(none, {"--model-source", "ftp"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "--model-source must be huggingface, modelscope, or local\n");
  r = fit(none, {"--nope"});
  EXPECT_EQ(r.code, 2);

  Runner bare;
  std::ostringstream out, err;
  EXPECT_EQ(bare.RunContext(core::Context::background(), {"fit"}, out, err), 1);
  EXPECT_EQ(err.str(), "fit is not configured\n");
}

// The connector is on in both cases and only the address differs. The second address refuses
// connections, so the warning proves that the list was asked for, while the exit code stays 0.
TEST(FitCommand, WorkerNetworkListIsAskedOnlyWhenItsAddressIsSet) {
  struct Case {
    std::string modelsURL;
    bool asked;
  } cases[] = {{"", false}, {testing::closedPortURL() + "/graphql", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modelsURL);
    settings::Settings s;
    s.connectorEnabled = true;
    s.vornModelsURL = c.modelsURL;
    std::ostringstream engineLog, out, err;
    Runner r = defaultRunner(s, engineLog);
    EXPECT_EQ(static_cast<bool>(r.VornexModels), c.asked);
    r.ScanHost = [] { return core::Result<hardware::Host>(gpuHost(1, 24)); };
    r.LoadRegistry = [] {
      return core::Result<models::Registry>(models::Registry{registryModels()});
    };
    EXPECT_EQ(r.RunContext(core::Context::background(), {"fit", "--json"}, out, err), 0);
    EXPECT_EQ(err.str().find("Warning: Vornex model list unavailable: ") != std::string::npos,
              c.asked)
        << err.str();
  }
}

TEST(FitCommand, AllQuantizationsListsOfficialModelsAndFixedRepositoriesOnce) {
  // 640 GB of GPU memory has room for the 8B model at each requested quantization, so the counts
  // below show what is listed and not what fits.
  auto r = fit(gpuHost(8, 80), {"--all-quantizations", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto count = [&](std::string_view id) {
    size_t n = 0;
    // The closing quote is part of the key, so an id does not match a longer one that begins with
    // it.
    std::string key = "\"model_id\":\"" + std::string(id) + "\"";
    for (size_t p = r.out.find(key); p != std::string::npos; p = r.out.find(key, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("qwen-qwen3-8b"), 7u);
  // The repository is already quantized, so it gives one row and not one per request.
  EXPECT_EQ(count("qwen-qwen3-32b-awq"), 1u);
  EXPECT_EQ(count("community-x-7b"), 0u);  // not official
  // Every request resolves onto the GGUF ladder: each resolved variant once.
  EXPECT_GE(count("unsloth-qwen3-8b-gguf"), 1u);
  EXPECT_LE(count("unsloth-qwen3-8b-gguf"), 4u);
}

TEST(FitCommand, BenchCommandsCarryTheSourceOnlyWhenNotHuggingFace) {
  auto r = fit(gpuHost(1, 24), {"--model-source", "hf", "--bench-cmd"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Run: ./korvanta bench --model qwen-qwen3-0.6b --quantization fp16\n"),
            std::string::npos)
      << r.out;
  // Hugging Face is the default source, so the printed command leaves the flag out even though the
  // user gave it as "hf".
  EXPECT_EQ(r.out.find("--model-source"), std::string::npos);
  r = fit(gpuHost(1, 24), {"--model-source", "modelscope", "--bench-cmd"});
  EXPECT_NE(r.out.find("--quantization fp16 --model-source modelscope\n"), std::string::npos);
  EXPECT_EQ(buildBenchCommand("a", "Q4_K_M", ""),
            "./korvanta bench --model a --quantization Q4_K_M");
}

TEST(FitCommand, TableHasFixedColumnsAndColouredStatus) {
  auto r = fit(gpuHost(1, 24), {"--show-all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n\033[1m\033[36m🗳️  Model Fit Suitability Checker\033[0m\n" +
                       std::string(89, '=') + "\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("MODEL                  QUANT  SOURCE       REPO                   REQUIRED "
                       "   AVAILABLE  "),
            std::string::npos)
      << r.out;
  // The status is padded to 12 characters before the colour is reset: "MINIMAL" gets five spaces
  // and "UNSUITABLE" two. The text after it therefore starts in the same column.
  EXPECT_NE(r.out.find("\33[1m\33[33mMINIMAL     \033[0m  requires 21.12GB VRAM"),
            std::string::npos);
  EXPECT_NE(r.out.find("\33[31mUNSUITABLE  \033[0m"), std::string::npos);
}

// Automatic selection drops a model that has no fitting quantization, and --show-all does not
// bring it back. With 4 GB, the 0.6B model remains.
TEST(FitCommand, AutoQuantizationListsOnlyWhatFitsEvenWithShowAll) {
  auto small = gpuHost(1, 4);
  auto r = fit(small, {"--quantization", "auto", "--show-all", "--json"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("qwen-qwen3-8b\""),
            std::string::npos);  // nothing of 8B fits 4 GB... at fp16
  EXPECT_NE(r.out.find("qwen-qwen3-0.6b"), std::string::npos);
}

// Size decides first, so the 70B row leads. Among the 7B rows the network model z comes first only
// with the connector on; otherwise the id decides. The input has b before a, so a sort that
// ignores ids would fail.
TEST(FitRows, SortPrefersLargerThenNetworkThenId) {
  auto res = [](std::string id, double p, bool vornex) {
    fit::Result r;
    r.ModelID = std::move(id);
    r.ParamsB = p;
    r.VornexAvailable = vornex;
    return r;
  };
  for (bool connector : {true, false}) {
    SCOPED_TRACE(connector);
    std::vector<fit::Result> rows = {res("b", 7, false), res("a", 7, false), res("z", 7, true),
                                     res("big", 70, false)};
    sortFitResults(rows, connector);
    std::vector<std::string> ids;
    for (auto& r : rows) ids.push_back(r.ModelID);
    if (connector) {
      EXPECT_EQ(ids, (std::vector<std::string>{"big", "z", "a", "b"}));
    } else {
      EXPECT_EQ(ids, (std::vector<std::string>{"big", "a", "b", "z"}));
    }
  }
}

}  // namespace
}  // namespace korvanta::cli
