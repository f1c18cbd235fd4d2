/*
 * Tests the register of running servers and the stop functions it hands out. A stop function may
 * be called from several places, including StopManagedProcesses on exit, but its work runs once
 * and later callers receive the stored result. The first tests use plain callbacks, and the last
 * two start real shell processes and check that their children end too. The counts of 0 cover the
 * whole process, so these tests rely on no other server being registered.
 */
#include "bench/engine/managed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bench/process_probe.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

using testprobe::makeFifo;
using testprobe::processRunning;
using testprobe::readFifoLine;

TEST(ManagedProcess, StopRunsOnceAndEveryCallerGetsItsError) {
  std::atomic<int> calls = 0;
  // The promise entered shows that the callback has begun, and release holds it there. Running the
  // callback twice would also throw, because a promise can be set only once.
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  StopFunc stop = trackManagedProcess([&]() -> core::Status {
    ++calls;
    entered.set_value();
    releaseFuture.wait();
    return core::fail(core::Error("signal: terminated"));
  });

  std::promise<core::Status> first;
  std::thread a([&] { first.set_value(stop()); });
  // Waiting here guarantees that the first call is already inside the callback before the other
  // two threads start.
  entered.get_future().wait();
  // Both arrive while the single stop is still running.
  std::promise<core::Status> second;
  std::thread b([&] { second.set_value(stop()); });
  std::thread c([] { StopManagedProcesses(); });
  release.set_value();
  a.join();
  b.join();
  c.join();

  EXPECT_EQ(calls.load(), 1);
  auto e1 = first.get_future().get();
  auto e2 = second.get_future().get();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e1.error().message(), "signal: terminated");
  EXPECT_EQ(e2.error().message(), "signal: terminated");
  // A call made after everything has finished still gets the original error, and the counter stays
  // at 1.
  EXPECT_EQ(stop().error().message(), "signal: terminated");
  EXPECT_EQ(calls.load(), 1);
}

TEST(ManagedProcess, StopManagedProcessesStopsEveryLiveRecordOnce) {
  std::atomic<int> calls = 0;
  const auto before = managedProcessCount();
  // The comma expression counts the call and then returns an empty status, which means success.
  StopFunc s1 = trackManagedProcess([&] { return ++calls, core::Status{}; });
  StopFunc s2 = trackManagedProcess([&] { return ++calls, core::Status{}; });
  EXPECT_EQ(managedProcessCount(), before + 2);
  StopManagedProcesses();
  StopManagedProcesses();
  EXPECT_EQ(calls.load(), 2);
  // The expected count is 0 rather than the earlier value, because StopManagedProcesses empties
  // the whole register.
  EXPECT_EQ(managedProcessCount(), 0u);
  EXPECT_TRUE(s1().has_value());
  EXPECT_EQ(calls.load(), 2);
}

TEST(ManagedProcess, StoppingAServerEndsItsWholeTree) {
  testing::TempDir dir;
  const std::string fifo = makeFifo(dir.join("pid"));
  core::Command cmd;
  cmd.program = "sh";
  // The child ignores the polite signal, and its own child outlives it unless
  // the whole group is killed.
  cmd.args = {"-c", "trap '' TERM; sleep 1000 & echo $! > " + fifo + "; wait"};
  // An ignored signal stays ignored in the programs a shell starts, so the sleep does not react to
  // TERM either.
  auto stop = startManagedCommand(cmd, [&](std::string_view) {});
  ASSERT_TRUE(stop) << stop.error().message();
  // The trap is set before the pid is written, so once this line has read it the polite signal is
  // known to be ignored.
  const pid_t grandchild = std::stoi(readFifoLine(fifo));
  ASSERT_TRUE(processRunning(grandchild));

  auto err = (*stop)();
  EXPECT_FALSE(err);  // ended by a signal
  EXPECT_TRUE(testprobe::processEnds(grandchild));
  EXPECT_EQ(managedProcessCount(), 0u);
}

TEST(ManagedProcess, ExitPathStopsAServerLeftRunning) {
  testing::TempDir dir;
  const std::string fifo = makeFifo(dir.join("pid"));
  core::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "sleep 1000 & echo $! > " + fifo + "; wait"};
  // No output callback is given, which the start must accept.
  auto stop = startManagedCommand(cmd, nullptr);
  ASSERT_TRUE(stop);
  const pid_t grandchild = std::stoi(readFifoLine(fifo));
  // The returned stop function is deliberately not called, so the register alone has to find and
  // end the server.
  StopManagedProcesses();
  EXPECT_TRUE(testprobe::processEnds(grandchild));
  EXPECT_EQ(managedProcessCount(), 0u);
}

}  // namespace
}  // namespace korvanta::bench
