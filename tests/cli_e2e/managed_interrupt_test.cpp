// Interrupting the built program while it benchmarks an engine it started
// itself: whatever the user does with Ctrl-C, no engine process may outlive it.
#include "managed_binary.h"

namespace korvanta {
namespace {

using bench::testprobe::processEnds;
using bench::testprobe::processRunning;
using e2e::EngineSandbox;
using e2e::groupOf;
using e2e::Running;

TEST(ManagedBenchBinary, InterruptsLeaveNoEngineProcessBehind) {
  struct Case {
    std::string name;
    bool twice;  // a second Ctrl-C while the engine is slow to stop
  } cases[] = {{"one interrupt winds the run down", false},
               {"a second interrupt force-stops", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox box;
    Running run(box.managedBench(c.twice));
    // The engine logs each stream as it begins: the workload is under way.
    ASSERT_TRUE(run.waitFor("\"POST /v1/")) << run.err() << run.out();
    const pid_t grandchild = box.grandchild();
    ASSERT_GT(grandchild, 0);
    const pid_t engine = groupOf(grandchild);
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(processRunning(engine));

    run.interrupt();
    if (c.twice) {
      ASSERT_TRUE(run.waitFor("shutdown requested")) << run.err();
      run.interrupt();
    }
    auto status = run.finish();
    const std::string err = run.err();

    ASSERT_FALSE(status) << err;
    auto* exit = core::as<core::ExitInfo>(status.error());
    ASSERT_NE(exit, nullptr) << status.error().message() << "\n" << err;
    EXPECT_EQ(exit->exitCode, 130) << err;
    const bool forced =
        err.find("\n[SYSTEM] Force stopping managed processes...\n") != std::string::npos;
    EXPECT_EQ(forced, c.twice) << err;
    if (!c.twice) {
      EXPECT_NE(err.find("[SYSTEM] Benchmark canceled; stopping the remaining queue.\n"),
                std::string::npos)
          << err;
    }
    // A cancelled run has no result to print.
    EXPECT_EQ(run.out().find("{\""), std::string::npos) << run.out();
    const bool engineEnded = processEnds(engine), workerEnded = processEnds(grandchild);
    EXPECT_TRUE(engineEnded);
    EXPECT_TRUE(workerEnded);
    // Leave nothing behind when the program did.
    if (!engineEnded || !workerEnded) ::kill(-engine, SIGKILL);
  }
}

}  // namespace
}  // namespace korvanta
