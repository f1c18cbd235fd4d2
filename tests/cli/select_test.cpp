/*
 * Feeds typed answers to the model picker and checks both what gets selected and what is printed.
 * Some answers go straight to parseMultiModelInput; others pass through string streams into
 * promptMultiModelSelectionFrom, whose menu text is then searched. The registry entries are made
 * alike except for ID and parameter count, and all are judged against the same 24 GB host, so size
 * decides which of them fit. Selections are compared as ordered lists of IDs.
 */
#include "cli/select.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/strings.h"

namespace korvanta::cli {
namespace {

// Name and repo derive from the ID, so a case can address a model by either: m3-name finds m3 and
// org/M2 finds m2 whatever the case of its letters.
models::Model named(std::string id, double params) {
  models::Model m;
  m.ID = id;
  m.Name = id + "-name";
  m.HFRepo = "Org/" + id;
  m.ModelScopeID = m.HFRepo;
  m.ParamsB = params;
  m.ContextLen = 32768;
  m.Official = true;
  m.Enabled = true;
  return m;
}

// Keeps the order of the models, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<models::Model>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.ID);
  return out;
}

TEST(ModelSelection, AnswerGrammar) {
  std::vector<models::Model> shown = {named("m1", 8), named("m2", 4), named("m3", 1)};
  // Numbers count from 1. A repeat keeps its first place: "2, 1-3" gives m2, then m1 and m3. A
  // range reaching past the three models is refused whole, not cut short. Separators alone are an
  // error, while an empty answer takes the default.
  struct Case {
    std::string answer;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"", {"dflt"}, ""},
      {"  ALL ", {"m1", "m2", "m3"}, ""},
      {"3-1", {"m3", "m2", "m1"}, ""},
      {"1,1,2", {"m1", "m2"}, ""},
      {"2, 1-3", {"m2", "m1", "m3"}, ""},
      {"org/M2", {"m2"}, ""},
      {"m3-name,,", {"m3"}, ""},
      {"0", {}, "invalid model selection \"0\""},
      {"99", {}, "invalid model selection \"99\""},
      {"1-9", {}, "invalid model selection \"1-9\""},
      {" , ", {}, "no valid models selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = parseMultiModelInput(c.answer, shown, true, named("dflt", 1));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(ids(*got), c.want);
    }
  }
  // Without a default, a blank answer has nothing to fall back on and fails.
  auto none = parseMultiModelInput("  ", shown, false, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no model selected");
}

hardware::Host host24() {
  hardware::Host h;
  h.GPUModel = "GPU";
  h.GPUCount = 1;
  // The limit that the sizes below are chosen around: 8 B parameters at fp16 need 21.12 GB and
  // fit, 70 B do not.
  h.VRAMGBPerGPU = 24;
  h.TotalVRAMGB = 24;
  h.GPUs.push_back({0, "GPU", 24, ""});
  h.RAMGB = 64;
  return h;
}

TEST(ModelSelection, MenuShowsFittingModelsLargestFirstWithDefault) {
  // Neither sorted nor all fitting, so the order and the gap in the menu must come from the code
  // under test.
  std::vector<models::Model> reg = {named("tiny", 0.6), named("huge", 70), named("mid", 8)};
  std::ostringstream out;
  std::istringstream in("\n");
  auto got =
      promptMultiModelSelectionFrom(out, in, reg, "fp16", host24(), "huggingface", false, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), std::vector<std::string>{"mid"});  // default: largest that fits
  std::string s = out.str();
  EXPECT_NE(s.find("🤖 Model Selection Menu (Multi-Select Enabled):"), std::string::npos);
  // The number is the place after sorting: mid is last in the registry but [1] here. Padding and
  // colour codes are part of the match.
  EXPECT_NE(s.find("[1] mid-name                       (mid) - \033[1m\033[33m[! MINIMAL] [fp16] "
                   "(21.12 GB req, 2048 ctx)\033[0m\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("(Note: 1 unsuitable model(s) hidden. Pass --show-all to view all models)"),
            std::string::npos);
  EXPECT_NE(s.find("(default: [1] mid): "), std::string::npos);
  EXPECT_EQ(s.find("huge-name"), std::string::npos);
}

TEST(ModelSelection, PromptLineIsEndedWhateverEndsTheAnswer) {
  std::vector<models::Model> reg = {named("tiny", 0.6), named("mid", 8)};
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "mid"},      // Ctrl-D at once: the default
      {"1", "mid"},     // an answer ended by Ctrl-D instead of Enter
      {"2\n", "tiny"},  // Enter: the terminal already ended the line
      {"\n", "mid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::quote(c.input));
    std::ostringstream out;
    std::istringstream in(c.input);
    auto got =
        promptMultiModelSelectionFrom(out, in, reg, "fp16", host24(), "huggingface", false, false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), std::vector<std::string>{c.want});
    std::string s = out.str();
    // A typed Enter has already moved the terminal to a new line; end of input has not, so the
    // prompt must add the newline itself.
    bool endedByUs = c.input.empty() || c.input.back() != '\n';
    EXPECT_TRUE(s.ends_with(endedByUs ? "mid): \n" : "mid): ")) << s;
  }
}

TEST(ModelSelection, NothingFitsShowsAllWithoutNote) {
  std::vector<models::Model> reg = {named("huge", 70), named("bigger", 180)};
  std::ostringstream out;
  // Largest first puts bigger at 1 and huge at 2.
  std::istringstream in("2\n");
  auto got = promptMultiModelSelectionFrom(out, in, reg, "fp16", host24(), "hf", false, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), std::vector<std::string>{"huge"});
  EXPECT_EQ(out.str().find("(Note:"), std::string::npos);
  EXPECT_NE(out.str().find("[✗ UNSUITABLE]"), std::string::npos);
  // The colon follows the hint directly, with no default offered between them.
  EXPECT_NE(out.str().find("(comma-separated e.g. 1,3,5 or 1-3 or 'all'): "), std::string::npos);

  std::istringstream in2("");
  auto empty = promptMultiModelSelectionFrom(out, in2, {}, "fp16", host24(), "hf", false, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no models available in registry for source hf");
}

TEST(ModelSelection, SuitableModelsAreLargestFirstAndLimited) {
  std::vector<models::Model> reg = {named("a", 0.6), named("c", 8), named("b", 8), named("x", 70)};
  // Would fit by size, so only the flag keeps it out.
  reg[0].Enabled = false;
  auto got = selectSuitableModels(reg, "fp16", "huggingface", 0, host24());
  // b and c tie at 8 B and come out by ID, against their registry order. A limit of 0 means no
  // limit.
  EXPECT_EQ(ids(got), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids(selectSuitableModels(reg, "fp16", "huggingface", 1, host24())),
            std::vector<std::string>{"b"});
  // 8 B already take 21.12 GB at fp16, so 14 B fit in 24 GB only with a smaller quantization,
  // which auto has to find.
  auto [q, fits] = resolveBenchQuantization("auto", named("x", 14), host24());
  EXPECT_TRUE(fits);
  EXPECT_NE(q, "fp16");
}

}  // namespace
}  // namespace korvanta::cli
