// yaml-cpp loops forever on some self-referencing anchors, which a fuzzer
// found in the registry loader; the registry never needs anchors, so a file
// with one is refused before yaml-cpp reads it.
#include <gtest/gtest.h>

#include <string>

#include "models/model.h"

namespace korvanta::models {
namespace {

TEST(RegistryFile, RefusesAnchorsButNotAmpersandsInText) {
  struct Case {
    std::string name, yaml;
    bool ok;
  } cases[] = {
      {"self-referencing anchor", ",a: &a [*a]\n", false},
      {"anchor on a list", "x: &base\n  - 1\nmodels: *base\n", false},
      {"ampersand inside a word", "models:\n  - id: r-and-d\n    name: R&D 7B\n    hf_repo: o/rd\n",
       true},
      {"ampersand in quotes", "models:\n  - id: q\n    name: \"&q\"\n    hf_repo: o/q\n", true},
      {"ampersand in a comment", "# &note\nmodels: []\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = LoadRegistry(c.yaml);
    EXPECT_EQ(reg.has_value(), c.ok) << (reg ? "" : reg.error().message());
    if (!c.ok) {
      EXPECT_NE(reg.error().message().find("must not use YAML anchors"), std::string::npos)
          << reg.error().message();
    }
  }
}

}  // namespace
}  // namespace korvanta::models
