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

}  // namespace korvanta::domain
