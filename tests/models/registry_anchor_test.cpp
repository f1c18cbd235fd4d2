// yaml-cpp 0.7 loops forever on a "," where a value starts or ends a tag,
// which a fuzzer found in the registry loader; such a file, and one with tags
// or anchors (never needed, possibly cyclic), is refused before yaml-cpp reads
// it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "models/model.h"
#include "models/registry_internal.h"

namespace korvanta::models {
namespace {

TEST(RegistryFile, RefusesWhatYamlCppCannotReadSafely) {
  struct Case {
    std::string name, yaml;
    bool ok;
  } cases[] = {
      {"a comma alone", ",", false},
      {"a NUL before a comma", std::string(" \0,\n", 4), false},
      {"a comma before an anchor", ",a: &a [*a]\n", false},
      {"a comma as a value", "models:\n  - id: ,x\n", false},
      {"a comma right after a quoted value", "'\n0e`\n',", false},
      {"a comma after a quote inside a word", "models:\n  - id: it's,x\n    hf_repo: o/i\n", true},
      {"quoted values side by side", std::string(32, '"') + ",\"\"", false},
      {"escaped and doubled quotes inside quoted values",
       "models:\n  - id: \"a\\\"b\"\n    name: 'it''s'\n    hf_repo: \"o/a\"\n", true},
      {"a tag that a comma ends", "!oowdm,en-qwen3-8b paraawdm]\n", false},
      {"a tag on a value", "models:\n  - id: !!str x\n", false},
      {"an exclamation mark inside a word or quotes",
       "models:\n  - id: wow!\n    name: \"!x\"\n    hf_repo: o/w\n", true},
      {"self-referencing anchor", "a: &a [*a]\n", false},
      {"anchor on a list", "x: &base\n  - 1\nmodels: *base\n", false},
      {"ampersand inside a word", "models:\n  - id: r-and-d\n    name: R&D 7B\n    hf_repo: o/rd\n",
       true},
      {"ampersand in quotes", "models:\n  - id: q\n    name: \"&q\"\n    hf_repo: o/q\n", true},
      {"ampersand in a comment", "# &note\nmodels: []\n", true},
      {"commas inside a flow list and a word",
       "x: [1, 2]\nmodels:\n  - id: a,b\n    hf_repo: o/a\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = LoadRegistry(c.yaml);
    EXPECT_EQ(reg.has_value(), c.ok) << (reg ? "" : reg.error().message());
    if (!c.ok) {
      EXPECT_TRUE(reg.error().message().starts_with("the registry ")) << reg.error().message();
    }
  }
}

// What no check of the text foresees: a reading that does not finish is cut
// off at its limit, and the program goes on.
TEST(RegistryFile, AReadingThatDoesNotFinishIsCutOff) {
  const std::string loops = "[e ]   mod`\n\n\n\n\n c\n\n\n?\n\n\n\n\n\n\n\n\n\n?\n";
  auto reg = decodeRegistry(loops, std::chrono::milliseconds(500));
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(),
            "the registry could not be read: the YAML reader did not finish within 0.5 s");
}

}  // namespace
}  // namespace korvanta::models
