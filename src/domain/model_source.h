// Where a model's weights come from: a hub (Hugging Face, ModelScope) or a
// folder the user already has. The user's spellings are parsed here once; the
// records that are written out (the bench input, results) keep the text.
#pragma once

#include <optional>
#include <string_view>

namespace korvanta::domain {

enum class ModelSource { HuggingFace, ModelScope, Local };

// "huggingface" or "hf", "modelscope", "local", compared exactly (the command
// line's spellings). Anything else is nullopt.
std::optional<ModelSource> parseModelSource(std::string_view text);

// The same spellings in any ASCII case, for values that reach us from files and
// servers. Surrounding space is not removed.
std::optional<ModelSource> parseModelSourceFold(std::string_view text);

// "huggingface", "modelscope", "local".
std::string_view modelSourceName(ModelSource source);

// The command-line tool that downloads from the hub: "huggingface-cli" (its
// newer releases install it as "hf" too), "modelscope"; empty for a local folder.
std::string_view modelSourceTool(ModelSource source);

// The Python package that brings the tool: "huggingface_hub", "modelscope";
// empty for a local folder.
std::string_view modelSourcePackage(ModelSource source);

}  // namespace korvanta::domain
