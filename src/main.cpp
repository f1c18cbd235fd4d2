// Entry point: interrupt supervision, dispatch, and a final stop of every engine
// process the program started, so none outlives it.
#include <cstdlib>
#include <iostream>

#include "bench/engine/managed.h"
#include "cli/runner.h"
#include "cli/signals.h"

namespace {

// Engine processes register themselves with the benchmark engine's process
// table; stopping them is idempotent and safe from the signal watcher too.
void stopManagedProcesses() { korvanta::bench::StopManagedProcesses(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace korvanta;
  std::vector<std::string> args(argv + 1, argv + argc);
  int sigFd = cli::installSignalPipe();
  cli::SignalSteps steps;
  steps.run = [&](const core::Context& ctx) {
    return cli::RunContext(ctx, args, std::cout, std::cerr);
  };
  steps.forceStop = [] {
    std::cerr << "\n[SYSTEM] Force stopping managed processes...\n";
    std::cerr.flush();
    stopManagedProcesses();
  };
  steps.exit = [](int code) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
  };
  int code = cli::runWithSignals(sigFd, steps);
  cli::uninstallSignalPipe();
  stopManagedProcesses();
  std::cout.flush();
  return code;
}
