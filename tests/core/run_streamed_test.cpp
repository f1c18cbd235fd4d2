/*
 * Runs small shell scripts through runStreamed and compares the text that reached the writers, the
 * tail kept in the result and whether the status holds a value. A table drives runs that have a
 * writer; the second test covers a null writer and a program that cannot be started. The scripts
 * come from shell(), which hands them to sh -c, so sh must be on PATH.
 */
#include "core/run_streamed.h"

#include <gtest/gtest.h>

#include <sstream>

#include "shell.h"

namespace korvanta::core {
namespace {

using coretest::shell;

// Each caller of the streamed run wants its own frame around the same output;
// what reaches the writers and what is kept must be exactly what the child wrote.
TEST(RunStreamed, OutputReachesTheWritersAsTheOptionsSay) {
  // The whole expected output, line0 to line49. With keepTail at 7 the result keeps the last seven
  // bytes, "line49" and its newline, while the writer still gets the full text.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "line" + std::to_string(i) + "\n";
  struct Case {
    std::string name, script;
    StreamOptions options;
    bool separateErr;
    std::string wantOut, wantErr, wantTail;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"combined in order",
       "echo one; echo two >&2; echo three",
       {},
       false,
       "one\ntwo\nthree\n",
       "",
       "",
       true},
      {"announced first",
       "echo ran",
       {.announce = "   $ tool --flag\n"},
       false,
       "   $ tool --flag\nran\n",
       "",
       "",
       true},
      {"standard error apart", "echo out; echo err >&2", {}, true, "out\n", "err\n", "", true},
      {"tail of a long output",
       "i=0; while [ $i -lt 50 ]; do echo line$i; i=$((i+1)); done; exit 3",
       {.keepTail = 7},
       false,
       fifty,
       "",
       "line49\n",
       false},
  };
  // Taken by copy because the options receive a pointer to this round's err stream.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    if (c.separateErr) c.options.err = &err;
    auto ran = runStreamed(Context::background(), shell(c.script), &out, c.options);
    EXPECT_EQ(ran.status.has_value(), c.ok);
    EXPECT_EQ(out.str(), c.wantOut);
    EXPECT_EQ(err.str(), c.wantErr);
    EXPECT_EQ(ran.tail, c.wantTail);
  }
}

TEST(RunStreamed, NoWriterKeepsOnlyTheTailAndFailuresKeepTheirCause) {
  auto ran =
      runStreamed(Context::background(), shell("echo gone; exit 4"), nullptr, {.keepTail = 1024});
  ASSERT_FALSE(ran.status);
  EXPECT_EQ(ran.status.error().message(), "exit status 4");
  EXPECT_EQ(ran.tail, "gone\n");

  Command missing;
  missing.program = "/nonexistent/korvanta-tool";
  std::ostringstream out;
  auto notRun = runStreamed(Context::background(), missing, &out, {.announce = "   $ x\n"});
  EXPECT_FALSE(notRun.status);
  // The announcement goes out before the start is attempted, so it remains although no child ran.
  EXPECT_EQ(out.str(), "   $ x\n");
}

}  // namespace
}  // namespace korvanta::core
