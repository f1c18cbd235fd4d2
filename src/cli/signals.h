// Interrupt supervision: the first signal cancels the command's context so it can
// wind down and clean up; the second force-stops managed processes and exits 130.
#pragma once

#include <functional>

#include "core/context.h"

namespace korvanta::cli {

struct SignalSteps {
  std::function<int(const core::Context&)> run;
  std::function<void()> forceStop;
  std::function<void(int)> exit;
};

// signalFd delivers one byte per received signal (a self-pipe fed by the signal
// handler). Returns run's exit code.
int runWithSignals(int signalFd, const SignalSteps& steps);

// Installs SIGINT/SIGTERM/SIGHUP handlers that write to a self-pipe and ignores
// SIGPIPE for the rest of the process; returns the pipe's read end.
int installSignalPipe();
// Restores the default dispositions of the stop signals (SIGPIPE stays ignored).
void uninstallSignalPipe();

}  // namespace korvanta::cli
