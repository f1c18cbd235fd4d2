// Pieces of the bench command that are worth testing on their own: the
// selection host, the upgrade prompt, error advice and the batch reports.
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "hardware/host.h"
#include "models/model.h"
#include "result/result.h"

namespace korvanta::cli {

// "natural", "no-cache", "multi-turn" or "shared-prefix" (trimmed, any case).
bool validWorkloadProfile(std::string_view profile);

// The host as the fit checks should see it: only the GPUs CUDA_VISIBLE_DEVICES
// (the settings' value; nullopt = unset) leaves to the engines.
core::Result<hardware::Host> hostForModelSelection(
    const hardware::Host& host, const std::optional<std::string>& cudaVisibleDevices);

// Asks whether to upgrade the installed engine; no answer within timeout keeps
// it. A reader still waiting after the timeout is abandoned, so `in` must
// outlive the program's use of it (standard input does).
bool promptEngineUpgrade(std::istream& in, std::ostream& out, std::string_view engine,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The error line, and for "not found"-like errors the advice on repository
// names, with search links on the given hubs.
void printModelBenchError(std::ostream& w, std::string_view modelName, const core::Error& err,
                          const models::HubOptions& hubs);

// n > 1 results: indented JSON per model (detail) or a tab-separated table (simple).
core::Status printBatchReports(std::ostream& w, const std::vector<result::BenchmarkResult>& results,
                               const std::vector<std::string>& reportURLs);
core::Status printSimpleBatchReports(std::ostream& w,
                                     const std::vector<result::BenchmarkResult>& results,
                                     const std::vector<std::string>& reportURLs);

}  // namespace korvanta::cli
