/*
 * Runs real child processes through run and Process::start and checks their results, environment,
 * streams and termination. Several tests use a shell script that starts a background sleep and
 * prints its pid, so the test can check later that the grandchild is gone too. FirstLine passes
 * that pid from the output callback to the test, and processGone then watches it through /proc.
 * Failures arrive as errors: as finds an ExitInfo with exit code and signal, while is recognises a
 * cancelled or expired Context.
 */
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/env.h"
#include "core/strings.h"
#include "shell.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace korvanta::core {
namespace {

using namespace std::chrono_literals;

Command command(std::string program, std::vector<std::string> args = {}, std::string dir = "") {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.dir = std::move(dir);
  return c;
}

using coretest::shell;

// A killed grandchild is re-parented to an init that may reap it late or never;
// a zombie counts as gone. Not our child, so there is nothing to wait on.
bool processGone(pid_t pid) {
  // Polls up to 10000 times with a pause of 1 ms, so a process that survives is reported after ten
  // seconds or more.
  for (int i = 0; i < 10000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the search starts from the end. In "42 (a) b) S 1" the state S is two
    // characters after the last one.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) {
      char state = line[close + 2];
      if (state == 'Z' || state == 'X') return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Collects streamed stdout and hands over its first line once it arrives.
struct FirstLine {
  std::promise<std::string> promise;
  std::string buf;
  bool done = false;
  // The callback holds this, so the FirstLine has to stay in place and outlive the run. Chunks can
  // end mid-line, hence the buffer; done prevents a second set_value, which would throw.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view chunk) {
      buf.append(chunk);
      if (!done && buf.find('\n') != std::string::npos) {
        done = true;
        promise.set_value(buf.substr(0, buf.find('\n')));
      }
    };
  }
};

TEST(ProcessRun, ReportsExitLikeGo) {
  struct Case {
    std::string script;
    std::string error;  // "" = success
    int exitCode;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = run(Context::background(), shell(c.script));
    EXPECT_EQ(out.exitCode, c.exitCode);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok());
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status.error().message(), c.error);
    // For a child killed by a signal, exitCode is -1 and signal carries the number; after a normal
    // exit signal is 0.
    auto* info = as<ExitInfo>(out.status.error());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->exitCode, c.exitCode);
    EXPECT_EQ(info->signal, c.signal);
  }
}

TEST(ProcessRun, StartFailuresNameTheCause) {
  testing::TempDir tmp;
  struct Case {
    Command cmd;
    std::string error;
  };
  const Case cases[] = {
      {command("korvanta-no-such-tool"),
       R"(exec: "korvanta-no-such-tool": executable file not found in $PATH)"},
      {command(tmp.join("missing")),
       "fork/exec " + tmp.join("missing") + ": no such file or directory"},
      {command("true", {}, tmp.join("nodir")),
       "chdir " + tmp.join("nodir") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out = run(Context::background(), c.cmd);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status.error().message(), c.error);
    // The command never ran in these cases, so there is no exit to describe, which tells a failed
    // start from a failed command.
    EXPECT_EQ(as<ExitInfo>(out.status.error()), nullptr);
  }
}

TEST(ProcessRun, EnvironmentDefaultsNeverOverrideTheUser) {
  testing::EnvGuard env;
  env.set("KV_USER", "mine").unset("KV_ABSENT").set("KV_FORCED", "mine").set("KV_GONE", "x");
  // ${KV_GONE-unset} yields "unset" only if the variable does not exist; an empty one would print
  // nothing.
  auto cmd = shell(R"(echo "$KV_USER|$KV_ABSENT|$KV_FORCED|${KV_GONE-unset}|$HOME")");
  cmd.envDefaults = {{"KV_USER", "default"}, {"KV_ABSENT", "default"}};
  cmd.envOverrides = {{"KV_FORCED", "forced"}};
  cmd.envUnset = {"KV_GONE"};
  auto out = run(Context::background(), cmd);
  ASSERT_TRUE(out.ok()) << out.status.error().message();
  EXPECT_EQ(out.out, "mine|default|forced|unset|" + getEnv("HOME") + "\n");
}

TEST(ProcessRun, RunsInTheGivenDirectory) {
  testing::TempDir tmp;
  // Both sides resolve symbolic links, as the temporary directory may be reached through one.
  auto cmd = shell("pwd -P");
  cmd.dir = tmp.path();
  auto out = run(Context::background(), cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.out, std::filesystem::canonical(tmp.path()).string() + "\n");
}

TEST(ProcessRun, CapturesStreamsSeparatelyOrCombined) {
  struct Case {
    bool combine;
    std::string out, err;
  };
  // One shell writes both lines in sequence into the shared output, so the combined order is
  // fixed.
  const Case cases[] = {{false, "out\n", "err\n"}, {true, "out\nerr\n", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combine);
    auto cmd = shell("echo out; echo err >&2");
    cmd.combineOutput = c.combine;
    auto out = run(Context::background(), cmd);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
  }
}

TEST(ProcessRun, FeedsStdinOrGivesAnEmptyOne) {
  auto cat = command("cat");
  EXPECT_EQ(run(Context::background(), cat).out, "");  // no input: EOF at once

  cat.stdinData = "hello\nworld";
  EXPECT_EQ(run(Context::background(), cat).out, "hello\nworld");

  // A child that stops reading early must not break the pipe under us.
  auto head = shell("head -c 5");
  // 4 MiB is far more than a pipe normally holds, so input is still being written when head exits
  // after five bytes.
  head.stdinData = std::string(4 << 20, 'x');
  auto out = run(Context::background(), head);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.out, "xxxxx");
}

TEST(ProcessRun, StreamsOutputToCallbacksInsteadOfCapturing) {
  std::string streamedOut, streamedErr;
  auto cmd = shell("echo one; echo two >&2; echo three");
  cmd.onStdout = [&](std::string_view s) { streamedOut.append(s); };
  cmd.onStderr = [&](std::string_view s) { streamedErr.append(s); };
  auto out = run(Context::background(), cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(streamedOut, "one\nthree\n");
  EXPECT_EQ(streamedErr, "two\n");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
}

TEST(ProcessRun, DoesNotLeakOurDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  // Descriptors 0 to 2 are the child's own standard streams, so a lower number would prove
  // nothing.
  ASSERT_GE(fd, 3);
  auto out = run(Context::background(), shell(fmt::format("test -e /proc/self/fd/{}", fd)));
  ::close(fd);
  EXPECT_EQ(out.exitCode, 1);
}

TEST(ProcessRun, EndingContextKillsTheWholeGroup) {
  struct Case {
    std::string name;
    std::string script;
    bool deadline;
    int signal;
  };
  // The shell stays in wait so that it and the sleep are both alive when the context ends; $! is
  // the pid of the sleep.
  const Case cases[] = {
      {"cancel", "sleep 100 & echo $!; wait", false, SIGTERM},
      // Ignored SIGTERM (inherited by sleep too) needs the SIGKILL after the grace.
      {"ignores TERM", "trap '' TERM; sleep 100 & echo $!; wait", false, SIGKILL},
      {"deadline", "sleep 100 & echo $!; wait", true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = c.deadline ? Context::withTimeout(Context::background(), 200ms)
                          : Context::withCancel(Context::background());
    FirstLine first;
    auto cmd = shell(c.script);
    cmd.killGrace = 100ms;
    auto sink = first.sink();
    // The line is stored before cancelling, so the grandchild's pid is known in spite of the kill.
    cmd.onStdout = [&](std::string_view s) {
      sink(s);
      if (!c.deadline) ctx.cancel();
    };
    auto future = first.promise.get_future();
    auto out = run(ctx, cmd);
    ASSERT_FALSE(out.ok());
    // The same error answers two questions: why the run ended and, through ExitInfo, how the child
    // died.
    EXPECT_TRUE(is(out.status.error(), c.deadline ? DeadlineExceeded() : Canceled()))
        << out.status.error().message();
    auto* info = as<ExitInfo>(out.status.error());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->signal, c.signal);
    auto grandchild = parseInt(future.get());
    ASSERT_TRUE(grandchild.has_value());
    EXPECT_TRUE(processGone(static_cast<pid_t>(*grandchild)));
  }
}

TEST(ProcessRun, AlreadyEndedContextStartsNothing) {
  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto out = run(ctx, command("true"));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(is(out.status.error(), Canceled()));
}

TEST(Process, StopIsIdempotentThreadSafeAndEndsGrandchildren) {
  FirstLine first;
  auto cmd = shell("sleep 100 & echo $!; wait");
  cmd.onStdout = first.sink();
  auto p = Process::start(Context::background(), cmd);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto grandchild = parseInt(first.promise.get_future().get());
  ASSERT_TRUE(grandchild.has_value());
  EXPECT_TRUE((*p)->running());
  EXPECT_FALSE((*p)->poll().has_value());

  // Two threads stop the same process at once, and a third call follows after it has ended.
  std::thread other([&] { (*p)->stop(1s); });
  (*p)->stop(1s);
  other.join();
  (*p)->stop();

  EXPECT_FALSE((*p)->running());
  // wait and poll still give the recorded status after the child has been stopped.
  auto st = (*p)->wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "signal: terminated");
  ASSERT_TRUE((*p)->poll().has_value());
  EXPECT_TRUE(processGone(static_cast<pid_t>(*grandchild)));
}

// The polite signal goes to the whole group: an engine's worker gets its chance
// to shut down cleanly, and nobody waits out the grace period for it.
TEST(Process, StopLetsAGrandchildShutDownCleanly) {
  testing::TempDir dir;
  const std::string marker = dir.join("worker-stopped");
  FirstLine first;
  // The worker prints "ready" after installing its trap, so the signal sent below cannot arrive
  // too early. Its shell runs the trap once the current sleep ends.
  auto cmd = shell(fmt::format(
      "sh -c 'trap \"echo clean > {}; exit 0\" TERM; echo ready; while :; do sleep 1; done' & "
      "wait",
      marker));
  cmd.onStdout = first.sink();
  auto p = Process::start(Context::background(), cmd);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(first.promise.get_future().get(), "ready");
  // Were the worker left out of the polite signal, only the kill after this
  // grace would end it, and it would never write its marker.
  (*p)->stop(20s);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Process, StopSweepsWhatAnExitedLeaderLeftBehind) {
  // The sleep's output goes to /dev/null so that it does not hold the captured pipe open after the
  // shell has exited.
  auto p = Process::start(Context::background(), shell("sleep 100 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->wait().has_value());
  auto grandchild = parseInt(trim((*p)->output()));
  ASSERT_TRUE(grandchild.has_value());
  // Signal 0 delivers nothing and just tests that the process exists, here that the sleep outlived
  // its leader.
  EXPECT_EQ(::kill(static_cast<pid_t>(*grandchild), 0), 0);
  (*p)->stop();
  EXPECT_TRUE(processGone(static_cast<pid_t>(*grandchild)));
}

TEST(Process, DestructorStopsARunningChild) {
  pid_t pid = 0;
  {
    auto p = Process::start(Context::background(), command("sleep", {"100"}));
    ASSERT_TRUE(p.has_value());
    pid = (*p)->pid();
  }
  // Reaped by us, so not even a zombie is left.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace korvanta::core
