// The built program as a user runs it.
#include <gtest/gtest.h>

#include "core/process.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

// Runs the built program directly, with no shell between. The arguments hold only what follows the
// program name, so an empty list is the bare command.
core::CommandOutput korvanta(std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = KORVANTA_BINARY;
  cmd.args = std::move(args);
  return core::run(core::Context::background(), cmd);
}

// A usage mistake ends with 2 and keeps standard output empty, so a caller piping the output never
// reads the help text as data.
TEST(Binary, UsageVersionAndExitCodes) {
  auto r = korvanta({});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("usage: korvanta <command> [flags]\ncommands: scan, fit,"),
            std::string::npos);
  r = korvanta({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "v0.1.1\n");
  r = korvanta({"bnech"});
  EXPECT_EQ(r.exitCode, 2);
  // Only the first line is compared. If the text had no newline, find would give npos and substr
  // would return all of it.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "unknown command \"bnech\". Did you mean \"bench\"?");
}

TEST(Binary, ScanReportsGPUsFromNvidiaSmi) {
  testing::FakeBin bin;
  // The GPU query prints one line per card and every other call prints the CUDA line. Two cards of
  // 24564 must come out as 24 GB each and 48 GB in total.
  bin.add("nvidia-smi",
          "case \"$1\" in --query-gpu=*) printf 'NVIDIA GeForce RTX 4090, 24564, 550.54\\n"
          "NVIDIA GeForce RTX 4090, 24564, 550.54\\n';; *) echo 'CUDA Version: 12.4';; esac\n");
  auto r = korvanta({"scan", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // One newline in the whole output means the JSON is a single line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_NE(r.out.find("\"gpu_count\":2,\"vram_gb_per_gpu\":24,\"total_vram_gb\":48,"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"os\":\"linux\""), std::string::npos);
  r = korvanta({"scan"});
  EXPECT_NE(r.out.find("GPU: NVIDIA GeForce RTX 4090 x2\nVRAM: 24GB per GPU / 48GB total\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Driver: 550.54\n"), std::string::npos);
}

TEST(Binary, ScanWithoutGPUToolsStillReportsTheHost) {
  testing::FakeBin bin(true);  // no nvidia-smi or rocm-smi anywhere
  auto r = korvanta({"scan"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "GPU: None x0");
  EXPECT_NE(r.out.find("\nCPU: "), std::string::npos);
  EXPECT_NE(r.out.find("\nOS: linux\n"), std::string::npos);
}

TEST(Binary, FullStandardOutputFailsTheCommand) {
  // The redirection is the test's own fixed script; the program path is its argument.
  testing::FakeBin bin(true);
  for (std::string args : {"scan --json", "scan", "version"}) {
    SCOPED_TRACE(args);
    core::Command cmd;
    cmd.program = "/bin/sh";
    // With sh -c the first operand after the script becomes $0, so the program path needs no
    // quoting inside the script. Because exec replaces the shell, the exit code is the program's
    // own. Writes to /dev/full fail with "No space left on device".
    cmd.args = {"-c", "exec \"$0\" " + args + " >/dev/full", KORVANTA_BINARY};
    auto r = core::run(core::Context::background(), cmd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
}

TEST(Binary, RelativeHomeIsReportedWhereTheDirectoryIsNeeded) {
  testing::EnvGuard env;
  env.set("KORVANTA_HOME", "relative/dir");
  auto r = korvanta({"fit"});
  // A bad setting ends with 1, unlike the 2 of a mistyped command.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("KORVANTA_HOME must be an absolute path"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvanta::cli
