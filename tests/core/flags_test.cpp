/*
 * Tests a command-line parser that follows the conventions of Go's flag package. Registering a
 * flag with its default yields a pointer, and parse() fills in the value behind it, stops at the
 * first positional argument and leaves the rest in args(). Mistakes and help requests both come
 * back as errors, with the usage printed to the stream given to setOutput().
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvanta::core {
namespace {

TEST(FlagSet, ParsesLikeGoFlagPackage) {
  FlagSet fs("bench");
  std::ostringstream err;
  fs.setOutput(err);
  auto* model = fs.String("model", "", "model id");
  auto* json = fs.Bool("json", false, "print JSON");
  auto* pull = fs.Bool("pull-model", true, "download");
  auto* n = fs.Int("max-models", 3, "limit");
  auto* ttft = fs.Float64("max-ttft", 0, "ms");
  // One dash or two mean the same, and a value may follow `=` or stand in the next element. `pos`
  // ends flag parsing, so `-late` is returned as text and not refused as unknown.
  ASSERT_TRUE(fs.parse({"--model", "qwen", "-json", "--pull-model=false", "-max-models=5",
                        "-max-ttft", "2.5", "pos", "-late"}));
  EXPECT_EQ(*model, "qwen");
  // A bare bool flag means true and leaves the next element alone, which is why `--pull-model`
  // needs `=` to be switched off.
  EXPECT_TRUE(*json);
  EXPECT_FALSE(*pull);
  EXPECT_EQ(*n, 5);
  EXPECT_DOUBLE_EQ(*ttft, 2.5);
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"pos", "-late"}));
  EXPECT_TRUE(fs.given("pull-model"));
  EXPECT_FALSE(fs.given("other"));
  EXPECT_TRUE(err.str().empty());

  FlagSet dd("x");
  dd.setOutput(err);
  dd.Bool("a", false, "");
  // `--` ends the flags and is itself dropped, so `-a` comes back as an argument although a flag
  // of that name is registered.
  ASSERT_TRUE(dd.parse({"--", "-a"}));
  EXPECT_EQ(dd.args(), std::vector<std::string>{"-a"});
}

TEST(FlagSet, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-count", "x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstLine);
    // A new set and stream for each case keep earlier output out of the first-line check.
    FlagSet fs("fit");
    std::ostringstream err;
    fs.setOutput(err);
    fs.Int("count", 0, "how many");
    fs.Bool("verbose", false, "talk");
    auto st = fs.parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.firstLine);
    EXPECT_NE(err.str().find("Usage of fit:"), std::string::npos);
  }
}

TEST(FlagSet, HelpPrintsDefaultsInGoLayout) {
  FlagSet fs("fit");
  std::ostringstream err;
  fs.setOutput(err);
  fs.String("quantization", "fp16", "quantization");
  fs.Bool("json", false, "print JSON");
  fs.Int("n", 0, "count of `items`");
  fs.Float64("gb", 1.5, "space");
  auto st = fs.parse({"-h"});
  ASSERT_FALSE(st);
  // Help makes parse() fail too, so a caller tells it from a mistake by matching ErrHelp().
  EXPECT_TRUE(is(st.error(), ErrHelp()));
  // Flags are listed by name, not in the order of registration. The defaults false and 0 are left
  // out, and a string default is quoted. Backquotes in a usage text name the value, so `-n` shows
  // `items` instead of its type.
  EXPECT_EQ(err.str(),
            "Usage of fit:\n"
            "  -gb float\n    \tspace (default 1.5)\n"
            "  -json\n    \tprint JSON\n"
            "  -n items\n    \tcount of items\n"
            "  -quantization string\n    \tquantization (default \"fp16\")\n");
}

}  // namespace
}  // namespace korvanta::core
