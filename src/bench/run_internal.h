// Command-line builders as the orchestration and the default runner use them.
// A separate door because the builders' own header declares a lookup type that
// clashes with the environment checks' one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bench/input.h"
#include "core/error.h"

namespace korvanta::bench::runargs {

std::vector<std::string> vllmInstallCommand();
std::vector<std::string> sglangInstallCommand();
core::Result<std::vector<std::string>> modelPullCommand(const Input& in);

std::vector<std::string> vllmServeArgs(std::string_view listen,
                                       const std::vector<std::string>& extra, const Input& in);
std::vector<std::string> sglangServeArgs(std::string_view listen,
                                         const std::vector<std::string>& extra, const Input& in);
std::string requestModelName(const Input& in);
std::string modelLocation(const Input& in);
std::vector<std::string> ollamaRunArgs(const Input& in);
std::string findModelConfigPath(const Input& in);
bool isLlamaCppEngine(std::string_view engine);

}  // namespace korvanta::bench::runargs
