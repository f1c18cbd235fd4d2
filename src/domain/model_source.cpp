/*
 * Maps the words for a model's origin to a kind, and the kind to its name, download tool and
 * Python package. The short form "hf" is accepted on input but never printed, so a parsed "hf"
 * comes back as "huggingface".
 */
#include "domain/model_source.h"

#include "core/strings.h"

namespace korvanta::domain {

std::optional<ModelSource> parseModelSource(std::string_view text) {
  if (text == "huggingface" || text == "hf") return ModelSource::HuggingFace;
  if (text == "modelscope") return ModelSource::ModelScope;
  if (text == "local") return ModelSource::Local;
  return std::nullopt;
}

std::optional<ModelSource> parseModelSourceFold(std::string_view text) {
  // Lowering first and then using the exact parser keeps one list of spellings for both.
  return parseModelSource(core::toLower(text));
}

std::string_view modelSourceName(ModelSource source) {
  switch (source) {
    case ModelSource::ModelScope:
      return "modelscope";
    case ModelSource::Local:
      return "local";
    case ModelSource::HuggingFace:
      break;
  }
  return "huggingface";
}

std::string_view modelSourceTool(ModelSource source) {
  switch (source) {
    case ModelSource::HuggingFace:
      return "huggingface-cli";
    case ModelSource::ModelScope:
      return "modelscope";
    // A local folder has nothing to download, so callers must test for the empty result before
    // using it as a command.
    case ModelSource::Local:
      break;
  }
  return {};
}

std::string_view modelSourcePackage(ModelSource source) {
  switch (source) {
    case ModelSource::HuggingFace:
      return "huggingface_hub";
    case ModelSource::ModelScope:
      return "modelscope";
    case ModelSource::Local:
      break;
  }
  return {};
}

}  // namespace korvanta::domain
