/*
 * Binds a started process to a kill-on-close job and remembers that job until killCmd takes it to
 * end the tree. attachCmd creates the job, assigns the process, resumes its threads and records
 * the job in a mutex-guarded registry keyed by the process address. Taking an entry also removes
 * it, so a single caller gets to close the job.
 */
#include "bench/engine/managed_job.h"

#include <mutex>
#include <unordered_map>

namespace korvanta::bench {

namespace {

struct JobRegistry {
  std::mutex mu;
  std::unordered_map<const core::Process*, RegisteredJob> jobs;
};

JobRegistry& registry() {
  // Never destroyed: the exit path may stop servers while static destructors run.
  static auto* r = new JobRegistry;
  return *r;
}

// Closes what a failed attachment opened.
struct OpenHandles {
  ProcessJobSystem& sys;
  std::optional<OSHandle> job;
  std::optional<OSHandle> process;

  // Runs on success too: the process handle is needed just for the assignment, while the job
  // survives because attachCmd resets it first.
  ~OpenHandles() {
    if (process) sys.closeHandle(*process);
    if (job) sys.closeHandle(*job);
  }
};

}  // namespace

core::Status resumeProcessThreads(ProcessJobSystem& sys, long pid) {
  auto threads = sys.threadSnapshot();
  if (!threads) return core::fail(threads.error());
  bool found = false;
  for (const auto& t : *threads) {
    // The snapshot can list other processes' threads, so they are filtered by owner.
    if (static_cast<long>(t.ownerPID) != pid) continue;
    found = true;
    auto thread = sys.openThreadForResume(t.threadID);
    if (!thread) return core::fail(thread.error());
    auto resumed = sys.resumeThread(*thread);
    // Closed before the result is checked, so a failed resume leaves no handle open.
    sys.closeHandle(*thread);
    if (!resumed) return resumed;
  }
  if (!found) return core::fail(core::errorf("no threads found for process {}", pid));
  return {};
}

core::Status attachCmd(ProcessJobSystem& sys, const core::Process* process) {
  if (process == nullptr || process->pid() <= 0) {
    return core::fail(core::Error("attach process job: process has not started"));
  }
  const long pid = process->pid();
  OpenHandles open{sys, std::nullopt, std::nullopt};

  auto job = sys.createJob();
  if (!job) return core::fail(core::wrap(job.error(), "create process job"));
  open.job = *job;
  if (auto s = sys.setKillOnJobClose(*job); !s) {
    return core::fail(core::wrap(s.error(), "configure process job"));
  }
  auto handle = sys.openProcessForJob(pid);
  if (!handle) return core::fail(core::wrap(handle.error(), "open process for job assignment"));
  open.process = *handle;
  if (auto s = sys.assignProcessToJob(*job, *handle); !s) {
    return core::fail(core::wrap(s.error(), "assign process to job"));
  }
  // Must follow the assignment: a child created suspended cannot start descendants outside the job
  // before this point.
  if (auto s = resumeProcessThreads(sys, pid); !s) {
    return core::fail(core::wrap(s.error(), "resume job process"));
  }

  {
    std::lock_guard g(registry().mu);
    registry().jobs[process] = RegisteredJob{&sys, *job};
  }
  open.job.reset();  // kept open: closing it is what ends the tree
  return {};
}

std::optional<RegisteredJob> takeRegisteredJob(const core::Process* process) {
  std::lock_guard g(registry().mu);
  auto it = registry().jobs.find(process);
  if (it == registry().jobs.end()) return std::nullopt;
  // Copied first, because erasing invalidates the iterator.
  RegisteredJob job = it->second;
  registry().jobs.erase(it);
  return job;
}

bool hasRegisteredJob(const core::Process* process) {
  std::lock_guard g(registry().mu);
  return registry().jobs.contains(process);
}

}  // namespace korvanta::bench
