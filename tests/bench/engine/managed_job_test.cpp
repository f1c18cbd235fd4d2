/*
 * Tests how a child process is bound to a job object, using a scripted job system in place of the
 * operating system's. ScriptedJobs hands out numbered handles, records which process belongs to
 * which job and counts closes, while the children and their signals are real. The tests force a
 * failure at each step of the attachment, then check normal stopping and two kills at once. In the
 * tests that attach a running child, handles must be closed exactly once and the child must end.
 * Children report a pid through a fifo, which also tells the test that they are running.
 */
#include "bench/engine/managed_job.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bench/engine/managed.h"
#include "bench/process_probe.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

using testprobe::makeFifo;
using testprobe::processEnds;
using testprobe::processRunning;
using testprobe::readFifoLine;

// Names the call that ScriptedJobs makes fail. The value noThreads differs from the others: the
// snapshot succeeds but lists no thread of the child.
enum class Step { none, create, configure, open, assign, snapshot, noThreads, openThread, resume };

// A job system that follows a script: one step may fail, every handle it gives
// out is tracked, and closing a kill-on-close job that holds a process kills
// that process's whole group, as the real one does.
class ScriptedJobs : public ProcessJobSystem {
 public:
  explicit ScriptedJobs(Step failing = Step::none) : failing_(failing) {}

  core::Result<OSHandle> createJob() override {
    // The hook runs before the scripted failure, so a test learns the child's pid even when
    // creating the job is the step that fails.
    if (onCreate) onCreate();
    if (failing_ == Step::create) return core::fail(core::Error("Access is denied."));
    return give("job");
  }
  core::Status setKillOnJobClose(OSHandle job) override {
    if (failing_ == Step::configure) return core::fail(core::Error("The parameter is incorrect."));
    std::lock_guard g(mu_);
    killOnClose_.insert(job);
    return {};
  }
  core::Result<OSHandle> openProcessForJob(long pid) override {
    if (failing_ == Step::open) return core::fail(core::Error("Access is denied."));
    // The handle is taken before the lock, because give locks the same mutex and std::mutex cannot
    // be locked twice by one thread.
    auto h = give("process");
    std::lock_guard g(mu_);
    processPID_[h] = pid;
    return h;
  }
  core::Status assignProcessToJob(OSHandle job, OSHandle process) override {
    if (failing_ == Step::assign) return core::fail(core::Error("Access is denied."));
    std::lock_guard g(mu_);
    // The lookup throws for a handle that did not come from openProcessForJob, so passing the
    // wrong handle shows up at once.
    jobPID_[job] = processPID_.at(process);
    return {};
  }
  core::Result<std::vector<ThreadEntry>> threadSnapshot() override {
    if (failing_ == Step::snapshot) return core::fail(core::Error("Not enough memory."));
    std::lock_guard g(mu_);
    // A thread of some other process comes first.
    std::vector<ThreadEntry> threads = {{7, 4}};
    // Each opened process gets threads 100 and 101. A pid is known here only after
    // openProcessForJob, which therefore has to come before the snapshot.
    if (failing_ != Step::noThreads) {
      for (const auto& [_, pid] : processPID_) {
        threads.push_back({100, static_cast<unsigned long>(pid)});
        threads.push_back({101, static_cast<unsigned long>(pid)});
      }
    }
    return threads;
  }
  core::Result<OSHandle> openThreadForResume(unsigned long threadID) override {
    if (failing_ == Step::openThread) return core::fail(core::Error("Access is denied."));
    auto h = give("thread");
    std::lock_guard g(mu_);
    threadOf_[h] = threadID;
    return h;
  }
  core::Status resumeThread(OSHandle thread) override {
    if (failing_ == Step::resume) return core::fail(core::Error("The handle is invalid."));
    std::lock_guard g(mu_);
    resumed_.push_back(threadOf_.at(thread));
    return {};
  }
  void closeHandle(OSHandle handle) override {
    std::lock_guard g(mu_);
    ++closes_[handle];
    // Closing kills only if the job was both configured and given a process, so a child whose
    // attachment failed earlier has to be killed by other means. The negative pid addresses the
    // process group, which requires the child to lead its own group.
    if (killOnClose_.contains(handle) && jobPID_.contains(handle)) {
      ::kill(-static_cast<pid_t>(jobPID_[handle]), SIGKILL);
    }
  }

  // Called without the mutex held, so the hook may block while it waits for the child.
  std::function<void()> onCreate;

  // Handles given out and not closed exactly once.
  std::vector<std::string> leaksOrDoubleCloses() {
    std::lock_guard g(mu_);
    std::vector<std::string> bad;
    for (const auto& [h, kind] : kinds_) {
      // Indexing the map gives 0 for a handle that was never closed, so leaks and repeated closes
      // are both reported.
      if (closes_[h] != 1) bad.push_back(kind + " closed " + std::to_string(closes_[h]) + "x");
    }
    return bad;
  }
  // Adds up closes over the handles of one kind, so two threads closed once each count as 2.
  int closesOf(const std::string& kind) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& [h, k] : kinds_) n += k == kind ? closes_[h] : 0;
    return n;
  }
  std::vector<unsigned long> resumed() {
    std::lock_guard g(mu_);
    return resumed_;
  }

 private:
  OSHandle give(const std::string& kind) {
    std::lock_guard g(mu_);
    // Numbers are not reused, so the close count of one handle cannot be mixed with that of a
    // later one.
    OSHandle h = next_++;
    kinds_[h] = kind;
    return h;
  }

  Step failing_;
  // Guards the maps and the list, since the concurrent kill test may reach this object from two
  // threads.
  std::mutex mu_;
  OSHandle next_ = 0x40;
  std::map<OSHandle, std::string> kinds_;
  std::map<OSHandle, int> closes_;
  std::set<OSHandle> killOnClose_;
  std::map<OSHandle, long> processPID_;
  std::map<OSHandle, long> jobPID_;
  std::map<OSHandle, unsigned long> threadOf_;
  std::vector<unsigned long> resumed_;
};

// A server whose own child reports its pid, so that the whole tree can be checked.
struct TreeServer {
  testing::TempDir dir;
  // The initialiser uses dir, which must therefore stay declared before it.
  std::string fifo = makeFifo(dir.join("pid"));

  core::Command command() const {
    core::Command cmd;
    cmd.program = "sh";
    // The shell writes the pid of its background sleep and then waits, so it stays alive as the
    // parent. Opening the fifo for writing blocks until the test reads it.
    cmd.args = {"-c", "sleep 1000 & echo $! > " + fifo + "; wait"};
    return cmd;
  }
  // The script writes one line, so this is to be called once for each started command.
  pid_t grandchild() const { return std::stoi(readFifoLine(fifo)); }
};

// Each row stops the attachment at a different step. The error must carry that step's own prefix,
// and the result must not depend on how many handles were already open.
TEST(ManagedJob, AFailedAttachmentClosesEveryHandleAndKillsTheChild) {
  struct Case {
    Step failing;
    std::string error;  // "{pid}" is the child's pid
  } cases[] = {
      {Step::create, "create process job: Access is denied."},
      {Step::configure, "configure process job: The parameter is incorrect."},
      {Step::open, "open process for job assignment: Access is denied."},
      {Step::assign, "assign process to job: Access is denied."},
      {Step::snapshot, "resume job process: Not enough memory."},
      {Step::noThreads, "resume job process: no threads found for process {pid}"},
      {Step::openThread, "resume job process: Access is denied."},
      {Step::resume, "resume job process: The handle is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedJobs jobs(c.failing);
    TreeServer server;
    core::Command cmd = server.command();
    // The script is replaced so that the child reports itself. $$ is the shell's own pid, and exec
    // keeps that pid when sleep takes over.
    cmd.args = {"-c", "echo $$ > " + server.fifo + "; exec sleep 1000"};
    // The attachment begins once the child has announced itself.
    pid_t child = 0;
    jobs.onCreate = [&] { child = server.grandchild(); };
    const auto before = managedProcessCount();
    auto started = startManagedCommand(cmd, nullptr, &jobs);

    ASSERT_FALSE(started);
    std::string want = c.error;
    if (auto at = want.find("{pid}"); at != std::string::npos) {
      // The length 5 is that of the {pid} placeholder. The pid is known only after the start, so
      // the expected text is completed here.
      want.replace(at, 5, std::to_string(child));
    }
    EXPECT_EQ(started.error().message(), want);
    EXPECT_EQ(jobs.leaksOrDoubleCloses(), std::vector<std::string>{});
    EXPECT_TRUE(processEnds(child));
    EXPECT_EQ(managedProcessCount(), before);
  }
}

// A null process must give an error, and no handle may remain open after it.
TEST(ManagedJob, AttachingANeverStartedCommandFails) {
  ScriptedJobs jobs;
  auto s = attachCmd(jobs, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "attach process job: process has not started");
  EXPECT_EQ(jobs.leaksOrDoubleCloses(), std::vector<std::string>{});
}

TEST(ManagedJob, ResumingTouchesOnlyTheChildsThreads) {
  ScriptedJobs jobs;
  // Opening makes pid 4242 known to the scripted snapshot. No such process is started, and it is
  // not assigned to a job, so closing handles sends it no signal.
  auto opened = jobs.openProcessForJob(4242);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(resumeProcessThreads(jobs, 4242));
  // Thread 7 belongs to pid 4 and comes first in the snapshot, so its absence shows that entries
  // are filtered by owner.
  EXPECT_EQ(jobs.resumed(), (std::vector<unsigned long>{100, 101}));
  EXPECT_EQ(jobs.closesOf("thread"), 2);
}

TEST(ManagedJob, StoppingABoundServerClosesItsJobOnceAndEndsTheTree) {
  ScriptedJobs jobs;
  TreeServer server;
  auto stop = startManagedCommand(server.command(), nullptr, &jobs);
  ASSERT_TRUE(stop) << stop.error().message();
  // Reading the pid waits until the background sleep exists, so the stop below really has a tree
  // to end.
  const pid_t grandchild = server.grandchild();
  ASSERT_TRUE(processRunning(grandchild));
  // Attached: only the job stays open, to be closed by the stop.
  EXPECT_EQ(jobs.closesOf("process"), 1);
  EXPECT_EQ(jobs.closesOf("job"), 0);

  auto err = (*stop)();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "signal: killed");  // the job, not the polite signal
  EXPECT_TRUE(processEnds(grandchild));
  // A second call returns the remembered error. The check after it shows that the job handle was
  // not closed again.
  EXPECT_EQ((*stop)().error().message(), "signal: killed");
  EXPECT_EQ(jobs.leaksOrDoubleCloses(), std::vector<std::string>{});
}

TEST(ManagedJob, ConcurrentKillsOfABoundChildCloseTheJobOnce) {
  ScriptedJobs jobs;
  TreeServer server;
  auto started = core::Process::start(core::Context::background(), server.command());
  ASSERT_TRUE(started);
  // The raw pointer is owned by started, which stays in scope until both threads have been joined.
  core::Process* proc = started->get();
  ASSERT_TRUE(attachCmd(jobs, proc));
  const pid_t grandchild = server.grandchild();
  ASSERT_TRUE(hasRegisteredJob(proc));

  core::Status a, b;
  // Both kills target the same registered job. Only one may close the handle, yet both callers
  // must see the failed status of a child ended by a signal.
  std::thread t1([&] { a = killCmd(proc); });
  std::thread t2([&] { b = killCmd(proc); });
  t1.join();
  t2.join();
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(hasRegisteredJob(proc));
  EXPECT_TRUE(processEnds(grandchild));
  EXPECT_EQ(jobs.leaksOrDoubleCloses(), std::vector<std::string>{});
  // Nothing started, nothing to stop.
  EXPECT_TRUE(killCmd(nullptr));
}

}  // namespace
}  // namespace korvanta::bench
