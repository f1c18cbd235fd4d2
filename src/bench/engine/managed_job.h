// Binding a started server to an operating-system job that ends its whole tree
// when the job is closed (Windows). The system calls sit behind
// ProcessJobSystem so that the order of the steps, the error texts and the
// handle bookkeeping are the same code everywhere and can be exercised with a
// scripted system. Where no job system exists (Linux, macOS) the server's own
// process group plays the job's part.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace korvanta::bench {

// A kernel object handle as an opaque number (a Windows HANDLE's value).
using OSHandle = std::uintptr_t;

// One entry of a system-wide thread snapshot.
struct ThreadEntry {
  unsigned long threadID = 0;
  unsigned long ownerPID = 0;
};

// The calls a job attachment needs. Every handle returned is the caller's to close.
class ProcessJobSystem {
 public:
  virtual ~ProcessJobSystem() = default;
  virtual core::Result<OSHandle> createJob() = 0;
  // Extended limits with the kill-on-job-close flag.
  virtual core::Status setKillOnJobClose(OSHandle job) = 0;
  // Opens the process with terminate and set-quota rights.
  virtual core::Result<OSHandle> openProcessForJob(long pid) = 0;
  virtual core::Status assignProcessToJob(OSHandle job, OSHandle process) = 0;
  virtual core::Result<std::vector<ThreadEntry>> threadSnapshot() = 0;
  // Opens a thread with suspend-resume rights.
  virtual core::Result<OSHandle> openThreadForResume(unsigned long threadID) = 0;
  virtual core::Status resumeThread(OSHandle thread) = 0;
  virtual void closeHandle(OSHandle handle) = 0;
};

// This platform's job system, or null where process groups end process trees.
ProcessJobSystem* platformJobSystem();

// Resumes every thread of a process started suspended.
core::Status resumeProcessThreads(ProcessJobSystem& sys, long pid);

// Binds a started (suspended) child to a new kill-on-close job, resumes it and
// registers the job for it. On failure nothing stays open and nothing is
// registered; ending the child is the caller's business.
core::Status attachCmd(ProcessJobSystem& sys, const core::Process* process);

// The job registered for a started child, removed from the registry: the
// caller owns it now and closes it through its system.
struct RegisteredJob {
  ProcessJobSystem* sys = nullptr;
  OSHandle job = 0;
};
std::optional<RegisteredJob> takeRegisteredJob(const core::Process* process);

// Whether a job is registered for the child (diagnostics and tests).
bool hasRegisteredJob(const core::Process* process);

}  // namespace korvanta::bench
