// Every engine server the program starts is tracked here until it is stopped,
// so that the exit path (normal end or a second interrupt) can end whatever a
// failing benchmark left running. Each server runs in its own process group;
// stopping it ends the whole tree, politely first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/engine/managed_job.h"
#include "core/error.h"
#include "core/process.h"

namespace korvanta::bench {

// Stops a started server; safe to call more than once.
using StopFunc = std::function<core::Status()>;

// Registers a stop operation. The returned StopFunc runs it at most once: every
// caller, concurrent ones included, waits for that single stop and gets its
// error. Once stopped the process leaves the live set.
StopFunc trackManagedProcess(std::function<core::Status()> stop);

// Stops every live managed process, one after another. Thread-safe and
// idempotent; meant for the program's exit and interrupt paths.
void StopManagedProcesses();

// Live managed processes (for diagnostics and tests).
std::size_t managedProcessCount();

// How long a server gets to shut down after the polite signal before its
// whole group is killed.
inline constexpr std::chrono::milliseconds kServerStopGrace{5000};

// Ends a started child and every descendant, then reaps it; returns the
// child's wait result. A null process is nothing to stop. A child bound to a
// job ends by closing the job (once, whoever calls first); any other child's
// group gets the polite signal and is killed after the grace.
core::Status killCmd(core::Process* process, std::chrono::milliseconds grace = kServerStopGrace);

// Where a server's output goes while it runs.
using OutputSink = std::function<void(std::string_view)>;
// Told once, from a helper thread, the moment a server exits (its wait status).
using ExitSink = std::function<void(const core::Status&)>;

// Starts cmd in its own process group with standard output and error both fed
// to sink, binds it to a job where the platform has job objects, and registers
// it as a managed process. The StopFunc ends the tree. A child that cannot be
// bound is killed and reaped before the error is returned. cmd.onExit, when
// set, learns of the server's exit.
core::Result<StopFunc> startManagedCommand(core::Command cmd, OutputSink sink);
// The same with a given job system (null: the process group alone).
core::Result<StopFunc> startManagedCommand(core::Command cmd, OutputSink sink,
                                           ProcessJobSystem* jobs);

// Windows: creation flags of a server child (new process group, suspended until
// it is bound to a kill-on-close job).
inline constexpr unsigned long kWindowsServerCreationFlags = 0x00000200 | 0x00000004;

}  // namespace korvanta::bench
