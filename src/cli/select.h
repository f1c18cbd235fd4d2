// Choosing models for a benchmark: the automatic choice and the numbered menu.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "hardware/host.h"
#include "models/model.h"

namespace korvanta::cli {

// The quantization a benchmark of model would use, and whether it fits the
// host's GPU memory.
std::pair<std::string, bool> resolveBenchQuantization(std::string_view quantization,
                                                      const models::Model& model,
                                                      const hardware::Host& host);

// Enabled models available from source whose quantization fits, largest
// first, then by id; at most limit when limit > 0.
std::vector<models::Model> selectSuitableModels(const std::vector<models::Model>& models,
                                                std::string_view quantization,
                                                std::string_view source, int limit,
                                                const hardware::Host& host);
std::optional<models::Model> selectSuitableModel(const std::vector<models::Model>& models,
                                                 std::string_view quantization,
                                                 std::string_view source,
                                                 const hardware::Host& host);

// Stable: worker-network models first (connector enabled), larger ParamsB, id.
// Largest first; with the worker-network connector on, the models it serves
// come first.
std::vector<models::Model> sortModelsForBenchSelection(std::vector<models::Model> models,
                                                       bool connector);

core::Result<std::vector<models::Model>> parseMultiModelInput(
    std::string_view answer, const std::vector<models::Model>& shown, bool hasDefault,
    const models::Model& defaultModel);

core::Result<std::vector<models::Model>> promptMultiModelSelectionFrom(
    std::ostream& out, std::istream& in, const std::vector<models::Model>& registryModels,
    std::string_view quantization, const hardware::Host& host, std::string_view source,
    bool showUnsuitable, bool connector);

}  // namespace korvanta::cli
