/*
 * Pins how a model source is read from text, written back and tied to its download tool. Two
 * parsers share one table: the exact one takes lower-case spellings only, the folding one takes
 * the same words in other cases as well. A written name has to be one the exact parser accepts,
 * which the second test checks by a round trip.
 */
#include "domain/model_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace korvanta::domain {
namespace {

TEST(ModelSource, CommandLineSpellingsAreExactFileSpellingsIgnoreCase) {
  struct Case {
    std::string_view text;
    std::optional<ModelSource> exact;
    std::optional<ModelSource> fold;
  };
  const Case cases[] = {
      {"huggingface", ModelSource::HuggingFace, ModelSource::HuggingFace},
      {"hf", ModelSource::HuggingFace, ModelSource::HuggingFace},
      {"modelscope", ModelSource::ModelScope, ModelSource::ModelScope},
      {"local", ModelSource::Local, ModelSource::Local},
      {"HuggingFace", std::nullopt, ModelSource::HuggingFace},
      {"HF", std::nullopt, ModelSource::HuggingFace},
      {"ModelScope", std::nullopt, ModelSource::ModelScope},
      {"LOCAL", std::nullopt, ModelSource::Local},
      {"", std::nullopt, std::nullopt},
      {" modelscope", std::nullopt, std::nullopt},
      {"modelscope\n", std::nullopt, std::nullopt},
      {"hugging-face", std::nullopt, std::nullopt},
      {"ms", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseModelSource(c.text), c.exact);
    // Folding touches case and nothing else: HF yields HuggingFace, yet modelscope with a trailing
    // newline is refused by both parsers.
    EXPECT_EQ(parseModelSourceFold(c.text), c.fold);
  }
}

TEST(ModelSource, NamesReadBackAsTheSameSource) {
  for (ModelSource s : {ModelSource::HuggingFace, ModelSource::ModelScope, ModelSource::Local}) {
    SCOPED_TRACE(modelSourceName(s));
    EXPECT_EQ(parseModelSource(modelSourceName(s)), s);
  }
  // The round trip alone would still pass if the name became hf, since that parses to HuggingFace
  // too, so the literal names are fixed here.
  EXPECT_EQ(modelSourceName(ModelSource::HuggingFace), "huggingface");
  EXPECT_EQ(modelSourceName(ModelSource::ModelScope), "modelscope");
  EXPECT_EQ(modelSourceName(ModelSource::Local), "local");
}

TEST(ModelSource, HubsNameTheirDownloadToolAndPackageLocalHasNone) {
  struct Case {
    ModelSource source;
    std::string_view tool;
    std::string_view package;
  };
  const Case cases[] = {
      {ModelSource::HuggingFace, "huggingface-cli", "huggingface_hub"},
      {ModelSource::ModelScope, "modelscope", "modelscope"},
      {ModelSource::Local, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(modelSourceName(c.source));
    // Only the Hugging Face row would reveal tool and package being swapped.
    EXPECT_EQ(modelSourceTool(c.source), c.tool);
    EXPECT_EQ(modelSourcePackage(c.source), c.package);
  }
}

}  // namespace
}  // namespace korvanta::domain
