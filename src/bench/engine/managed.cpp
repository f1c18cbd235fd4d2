#include "bench/engine/managed.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace korvanta::bench {

namespace {

// One tracked stop operation with its run-once guard and "done" signal.
struct managedProcess {
  std::function<core::Status()> stop;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  core::Status err;
};

struct LiveSet {
  std::mutex mu;
  std::unordered_map<managedProcess*, std::shared_ptr<managedProcess>> items;
};

LiveSet& live() {
  // Never destroyed: the exit path may run while static destructors do.
  static auto* set = new LiveSet;
  return *set;
}

core::Status stopOnce(const std::shared_ptr<managedProcess>& p) {
  std::unique_lock lock(p->mu);
  if (!p->started) {
    p->started = true;
    lock.unlock();
    core::Status err = p->stop ? p->stop() : core::Status{};
    {
      std::lock_guard g(live().mu);
      live().items.erase(p.get());
    }
    lock.lock();
    p->err = std::move(err);
    p->done = true;
    p->stop = nullptr;  // releases the process it owned
    p->cv.notify_all();
  }
  p->cv.wait(lock, [&] { return p->done; });
  return p->err;
}

}  // namespace

StopFunc trackManagedProcess(std::function<core::Status()> stop) {
  auto p = std::make_shared<managedProcess>();
  p->stop = std::move(stop);
  {
    std::lock_guard g(live().mu);
    live().items.emplace(p.get(), p);
  }
  return [p] { return stopOnce(p); };
}

void StopManagedProcesses() {
  std::vector<std::shared_ptr<managedProcess>> snapshot;
  {
    std::lock_guard g(live().mu);
    for (auto& [_, p] : live().items) snapshot.push_back(p);
  }
  for (auto& p : snapshot) (void)stopOnce(p);
}

std::size_t managedProcessCount() {
  std::lock_guard g(live().mu);
  return live().items.size();
}

core::Status killCmd(core::Process* process, std::chrono::milliseconds grace) {
  if (process == nullptr) return {};
  if (auto job = takeRegisteredJob(process)) {
    // A kill-on-close job ends the process and every descendant at once.
    job->sys->closeHandle(job->job);
  } else {
    process->stop(grace);
  }
  return process->wait();
}

core::Result<StopFunc> startManagedCommand(core::Command cmd, OutputSink sink) {
  return startManagedCommand(std::move(cmd), std::move(sink), platformJobSystem());
}

core::Result<StopFunc> startManagedCommand(core::Command cmd, OutputSink sink,
                                           ProcessJobSystem* jobs) {
  cmd.combineOutput = true;
  cmd.killGrace = kServerStopGrace;
  if (sink) {
    cmd.onStdout = sink;
    cmd.onStderr = sink;
  } else {
    // Nothing reads the output: do not keep it in memory for the server's lifetime.
    cmd.onStdout = [](std::string_view) {};
  }
  // Servers outlive the call that starts them; they end through their StopFunc
  // or the exit path, not through a caller's context.
  auto started = core::Process::start(core::Context::background(), cmd);
  if (!started) return core::fail(started.error());
  std::shared_ptr<core::Process> proc = std::move(*started);
  if (jobs != nullptr) {
    if (auto attached = attachCmd(*jobs, proc.get()); !attached) {
      // Never leave an engine running that nothing would stop.
      proc->stop(std::chrono::milliseconds(0));
      (void)proc->wait();
      return core::fail(attached.error());
    }
  }
  return trackManagedProcess([proc] { return killCmd(proc.get()); });
}

}  // namespace korvanta::bench
