/*
 * Runs the command line through a Runner and compares exit code, standard output and error text.
 * Hardware scans and the model registry are lambdas assigned to the Runner's fields, so a test
 * decides what a command sees or how it fails. Further tests call the word-matching helpers
 * directly. The signal tests give runWithSignals a pipe descriptor and a set of replaceable steps,
 * so cancelling, forced stop and exit can be watched without ending the test process.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <sstream>
#include <thread>

#include "captured_run.h"
#include "cli/first_value.h"
#include "cli/runner.h"
#include "cli/signals.h"
#include "core/strings.h"
#include "models/model.h"

namespace korvanta::cli {
namespace {

// The default argument is evaluated at each call, so the expected text follows the connector
// default of Settings. Tests that set the switch themselves pass the same value here.
std::string usage(bool connector = settings::Settings{}.connectorEnabled) {
  return "usage: korvanta <command> [flags]\ncommands: scan, fit, auto, bench, power, serve, "
         "doctor, gui, login, logout" +
         std::string(connector ? ", vorn" : "") + "\n";
}

Runner withConnector(bool on) {
  Runner r;
  r.Settings.connectorEnabled = on;
  return r;
}

TEST(Dispatch, NoArgumentsPrintsUsageAndExits2) {
  auto r = run(Runner{}, {});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, usage());
  EXPECT_EQ(r.out, "");
}

TEST(Dispatch, VersionWordsComeBeforeCommands) {
  // The trailing "scan" shows which word wins: an unset ScanHost makes scan exit with 1, so code 0
  // means it was not run.
  for (auto word : {"version", "-v", "--version"}) {
    SCOPED_TRACE(word);
    auto r = run(Runner{}, {word, "scan"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "v0.1.1\n");
  }
}

// A suggestion need not begin with the typed letters: "l" is three edits from "fit" but four from
// "login". Words too far from any command, such as "check", get an empty answer and no "Did you
// mean" text.
TEST(Dispatch, SuggestsClosestCommand) {
  struct Case {
    std::string word, want;
  } cases[] = {
      {"bnech", "bench"}, {"lo", "login"},   {"l", "fit"},        {"xyzxyzxyz", ""},
      {"help", ""},       {"doc", "doctor"}, {"logot", "logout"}, {"check", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The connector adds a word to choose from, so both settings are tried to show that it takes
    // none of these matches.
    EXPECT_EQ(findClosestCommand(c.word, false), c.want);
    EXPECT_EQ(findClosestCommand(c.word, true), c.want);
  }
  auto r = run(Runner{}, {"bnech"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "unknown command \"bnech\". Did you mean \"bench\"?\n" + usage());
  r = run(Runner{}, {"xyzxyzxyz"});
  EXPECT_EQ(r.err, "unknown command \"xyzxyzxyz\"\n" + usage());
}

TEST(Dispatch, LevenshteinOverBytes) {
  EXPECT_EQ(levenshteinDistance("", "abc"), 3);
  EXPECT_EQ(levenshteinDistance("kitten", "sitting"), 3);
  // Swapped neighbours count as two edits, not one: "bnech" becomes "bench" by replacing n with e
  // and e with n.
  EXPECT_EQ(levenshteinDistance("bnech", "bench"), 2);
}

// An operation that was not set is reported as an error with code 1, not called. The fake host
// then fixes the text format: 31.25 GB prints as 31GB, and the untouched GPU count prints as x0.
TEST(Dispatch, ScanUsesRunnerOperation) {
  auto r = run(Runner{}, {"scan"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "hardware scan is not configured\n");

  Runner fake;
  fake.ScanHost = [] {
    hardware::Host h;
    h.GPUModel = "None";
    h.CPUModel = "Test CPU";
    h.CPUCores = 8;
    h.RAMGB = 31.25;
    h.OS = "linux";
    return core::Result<hardware::Host>(h);
  };
  r = run(fake, {"scan"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "GPU: None x0\nVRAM: 0GB per GPU\nCPU: Test CPU (8 cores)\nRAM: 31GB\nOS: linux\n");
  r = run(fake, {"scan", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_NE(r.out.find("\"gpu_model\":\"None\""), std::string::npos);

  // The scan's own error message is printed as it is, with a line break added.
  fake.ScanHost = [] { return core::Result<hardware::Host>(core::fail(core::Error("boom"))); };
  r = run(fake, {"scan"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "boom\n");
}

// Stands in for a full device: writes are refused at once (unbuffered) or
// accepted into the buffer and refused when it is flushed.
class RefusingBuf : public std::streambuf {
 public:
  explicit RefusingBuf(bool atFlush) : atFlush_(atFlush) {}

 protected:
  // No put area is set, so single characters arrive here. Returning c reports success, and the
  // loss then shows up only when sync fails.
  int_type overflow(int_type c) override { return atFlush_ ? c : traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return atFlush_ ? n : 0; }
  int sync() override { return -1; }

 private:
  bool atFlush_;
};

// A command that did its work must still exit with 1 when its output was lost. In the flush mode
// the writes themselves succeed, so the commands have to flush and check the stream before they
// choose the exit code.
TEST(Dispatch, OutputWriteFailureIsAFailure) {
  Runner fake;
  fake.ScanHost = [] {
    hardware::Host h;
    h.GPUModel = "None";
    return core::Result<hardware::Host>(h);
  };
  fake.LoadRegistry = [] {
    models::Model m;
    m.ID = "qwen-qwen3-0.6b";
    m.HFRepo = "Qwen/Qwen3-0.6B";
    m.ParamsB = 0.6;
    m.Enabled = true;
    return core::Result<models::Registry>(models::Registry{{m}});
  };
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {{"scan", "--json"}, "write JSON: "},
      {{"scan"}, "write standard output: "},
      {{"version"}, "write standard output: "},
      {{"fit", "--json", "--show-all"}, "write JSON: "},
      {{"fit", "--show-all"}, "write standard output: "},
  };
  for (bool atFlush : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(core::join(c.args, " ") + (atFlush ? " (fails at flush)" : ""));
      // Declared before the stream that points to it, so that it is destroyed after it.
      RefusingBuf buf(atFlush);
      std::ostream out(&buf);
      std::ostringstream err;
      EXPECT_EQ(fake.RunContext(core::Context::background(), c.args, out, err), 1);
      EXPECT_NE(err.str().find(c.wantErr), std::string::npos) << err.str();
    }
  }
}

TEST(Dispatch, AliasesRouteToTheirCommands) {
  // check-env is doctor and auto is bench: the same flag error and usage text.
  auto a = run(Runner{}, {"check-env", "--no-such-flag"});
  auto b = run(Runner{}, {"doctor", "--no-such-flag"});
  EXPECT_EQ(a.code, 2);
  // Comparing the whole error text shows that the alias reaches the same flag parser, not just the
  // same exit code.
  EXPECT_EQ(a.err, b.err);
  EXPECT_NE(a.err.find("Usage of doctor:"), std::string::npos);
  auto c = run(Runner{}, {"auto", "--no-such-flag"});
  auto d = run(Runner{}, {"bench", "--no-such-flag"});
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.err, d.err);
  if (!settings::Settings{}.connectorEnabled) {
    EXPECT_EQ(run(Runner{}, {"vornex"}).code, 2);
  }
}

// Exit code 2 is expected with the switch on and off, so the text has to tell an unknown word from
// the command's own help. "vornx" is one edit from "vorn", which is suggested only while the
// connector is on.
TEST(Dispatch, ConnectorSwitchDecidesTheVornCommand) {
  for (const char* word : {"vorn", "vornex"}) {
    SCOPED_TRACE(word);
    auto off = run(withConnector(false), {word});
    EXPECT_EQ(off.code, 2);
    EXPECT_TRUE(off.err.starts_with("unknown command \"" + std::string(word) + "\""));
    EXPECT_TRUE(off.err.ends_with(usage(false))) << off.err;
    auto on = run(withConnector(true), {word});
    EXPECT_EQ(on.code, 2);
    EXPECT_TRUE(on.err.starts_with("Vorn worker and model-service management\n")) << on.err;
  }
  EXPECT_EQ(run(withConnector(true), {}).err, usage(true));
  EXPECT_EQ(run(withConnector(false), {}).err, usage(false));
  EXPECT_EQ(findClosestCommand("vornx", true), "vorn");
  EXPECT_EQ(findClosestCommand("vornx", false), "");
}

TEST(Util, FirstNonEmpty) {
  // Blank strings are skipped and the chosen one is trimmed, so " x " comes back as "x".
  EXPECT_EQ(firstNonEmpty({"", "  ", " x ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// Each byte written to the pipe stands for one signal. The first cancels the context. The second
// calls forceStop once and passes 130 to exit, while runWithSignals still returns the 5 from run
// because exit is replaced here.
TEST(Signals, FirstCancelsSecondForceStopsWith130) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int forced = 0;
  std::promise<int> exited;
  auto exitCode = exited.get_future();
  SignalSteps steps;
  steps.run = [&](const core::Context& ctx) {
    char b = 2;
    EXPECT_EQ(::write(fds[1], &b, 1), 1);
    ctx.wait();  // the first signal cancels
    EXPECT_EQ(forced, 0);
    EXPECT_EQ(::write(fds[1], &b, 1), 1);
    // Keeps run open until the second byte has been handled. The time limit turns a missed signal
    // into a failed check instead of a hang.
    EXPECT_EQ(exitCode.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return 5;
  };
  steps.forceStop = [&] { ++forced; };
  // A promise takes one value, so a second call to exit would throw.
  steps.exit = [&](int code) { exited.set_value(code); };
  EXPECT_EQ(runWithSignals(fds[0], steps), 5);
  EXPECT_EQ(forced, 1);
  EXPECT_EQ(exitCode.get(), 130);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A signal sent to the process reaches the watcher, and the threads the
// command starts never take one (a thread blocked in accept would keep it).
TEST(Signals, OnlyTheWatcherTakesTheStopSignals) {
  const int fd = installSignalPipe();
  ASSERT_GE(fd, 0);
  bool blockedInCommandThread = false;
  SignalSteps steps;
  steps.run = [&](const core::Context& ctx) {
    std::thread([&] {
      // With a null set, pthread_sigmask only reads the mask. A new thread inherits its creator's
      // mask, so this shows what threads started by a command get.
      sigset_t current;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
      blockedInCommandThread = sigismember(&current, SIGTERM) && sigismember(&current, SIGINT) &&
                               sigismember(&current, SIGHUP);
    }).join();
    ::kill(::getpid(), SIGTERM);
    // 7 means the signal cancelled the context, 1 that the wait ran out.
    return ctx.waitFor(std::chrono::seconds(30)) ? 7 : 1;
  };
  EXPECT_EQ(runWithSignals(fd, steps), 7);
  EXPECT_TRUE(blockedInCommandThread);
  uninstallSignalPipe();
  ::close(fd);
}

TEST(Signals, ReturnsRunCodeWithoutSignals) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SignalSteps steps;
  // Returns 9 if the context was cancelled without a signal. The write end stays open until the
  // call is over, so the reader sees neither a byte nor an end of input.
  steps.run = [](const core::Context& ctx) { return ctx.cancelled() ? 9 : 3; };
  EXPECT_EQ(runWithSignals(fds[0], steps), 3);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace korvanta::cli
