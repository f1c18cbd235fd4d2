// Fit results for the fit command, the model menu and the bench command's
// automatic choice.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/runner.h"
#include "fit/fit.h"
#include "hardware/host.h"
#include "models/model.h"

namespace korvanta::cli {

// The fit for one requested quantization: the repository's own weights or the
// GGUF choice when they differ, the first that fits for "auto", else as asked.
// nullopt when "auto" found nothing that fits.
std::optional<fit::Result> fitResultForQuantizationWithOptions(std::string_view quantization,
                                                               bool includeRAM,
                                                               const models::Model& model,
                                                               const hardware::Host& host);

// "./korvanta bench --model ID --quantization Q[ --model-source S]".
std::string buildBenchCommand(std::string_view modelID, std::string_view quantization,
                              std::string_view source);

// Marks the registry's models that the worker network serves; a failure is a
// warning on err. Only while the connector is enabled and the operation exists.
void markVornexModels(const core::Context& ctx, const Runner& r, models::Registry& registry,
                      std::ostream& err);

// The worker-network column only while the connector is enabled.
void printFitTable(const std::vector<fit::Result>& results, bool benchCmd, bool connector,
                   std::ostream& out);

// Stable: larger ParamsB first; equal ParamsB keeps one model's rows together,
// then worker-network models first (connector enabled), then model id.
void sortFitResults(std::vector<fit::Result>& results, bool connector);

}  // namespace korvanta::cli
