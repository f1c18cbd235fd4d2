#include "bench/args.h"
#include "bench/run_internal.h"

namespace korvanta::bench::runargs {

std::vector<std::string> vllmInstallCommand() { return BuildVLLMInstallCommand(); }
std::vector<std::string> sglangInstallCommand() { return BuildSGLangInstallCommand(); }
core::Result<std::vector<std::string>> modelPullCommand(const Input& in) {
  return BuildModelPullCommand(in);
}

std::vector<std::string> vllmServeArgs(std::string_view listen,
                                       const std::vector<std::string>& extra, const Input& in) {
  return buildVLLMServeArgsWithCustom(listen, extra, in);
}
std::vector<std::string> sglangServeArgs(std::string_view listen,
                                         const std::vector<std::string>& extra, const Input& in) {
  return buildSGLangServeArgsWithCustom(listen, extra, in);
}
std::string requestModelName(const Input& in) { return bench::requestModelName(in); }
std::string modelLocation(const Input& in) { return bench::modelLocation(in); }
std::vector<std::string> ollamaRunArgs(const Input& in) { return buildOllamaRunArgs(in); }
std::string findModelConfigPath(const Input& in) { return bench::findModelConfigPath(in); }
bool isLlamaCppEngine(std::string_view engine) { return bench::isLlamaCppEngine(engine); }

}  // namespace korvanta::bench::runargs
