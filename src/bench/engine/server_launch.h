// Starting an engine server as a managed process: which engine an argument
// list names, its command line, the checks of a Python engine's environment
// before the start, and the server's environment.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/engine/engine_checks.h"
#include "bench/engine/managed.h"
#include "core/error.h"
#include "domain/engine.h"
#include "hardware/host.h"

namespace korvanta::bench {

// Which engine a StartServer argument list starts, and the arguments it passes.
struct ServerLaunch {
  domain::EngineKind kind = domain::EngineKind::VLLM;
  std::vector<std::string> args;
};
core::Result<ServerLaunch> selectServerEngine(const std::vector<std::string>& args);

// The raised open-file limit, then vLLM's own command-line entry point.
inline constexpr std::string_view kVLLMLauncherScript =
    "import resource, sys; (lambda: [resource.setrlimit(resource.RLIMIT_NOFILE, (10240, 10240)) "
    "if hasattr(resource, 'setrlimit') else None])(); from vllm.entrypoints.cli.main import "
    "main; sys.argv = ['vllm'] + sys.argv[1:]; main()";

// Program and arguments of a server; python is the environment's interpreter
// ("" when it has none).
std::vector<std::string> serverCommandLine(domain::EngineKind kind, const std::string& executable,
                                           const std::string& python,
                                           const std::vector<std::string>& args);

// Starts the server the argument list names. A Python engine's environment is
// checked first (a broken one is an error, a broken TorchCodec a note on err);
// scanHost (may be empty) tells the environment whether GPUs exist. env holds
// NAME=value entries set in the server's environment over this program's own,
// which is never changed: benchmarks on other threads share it. sinkAtStart
// is called just before the process starts and gives where its output goes.
// The pre-flight probes run under ctx (the server itself ends only through its
// StopFunc or the exit path); onExit is told the moment the server exits.
core::Result<StopFunc> startEngineServer(const std::vector<std::string>& args, const EnvList& env,
                                         const hardware::HostScanFunc& scanHost, std::ostream& err,
                                         const std::function<OutputSink()>& sinkAtStart,
                                         const core::Context& ctx = core::Context::background(),
                                         ExitSink onExit = {});

}  // namespace korvanta::bench
