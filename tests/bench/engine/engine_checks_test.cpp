/*
 * Exercises the engine dependency checks without a real engine, by giving them either literal text
 * or a fake Python interpreter. The text helpers are tested first, since the error messages
 * checked later are built from the lines they pick out. The probe tests then write a shell script
 * that prints canned output and exits with a chosen code, and compare the returned status, output
 * or environment with the table row. The script also saves its arguments to a file called args,
 * which shows what command ran or, when the file is absent, that none did.
 */
#include "bench/engine/engine_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/strings.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

// Two lines report the mismatch. The later one is indented and is followed by another line, so a
// helper that took the first match, took the last line of the whole text, or skipped trimming
// would give a different result.
const std::string kMismatchOutput =
    "INFO starting\n"
    "RuntimeError: flashinfer-cubin version (0.4.0) does not match flashinfer version (0.4.1)\n"
    "  flashinfer-cubin 0.4.0 does not match flashinfer 0.4.1  \n"
    "Traceback ends\n";

TEST(SummarizeRuntimeOutput, LastNonBlankLineCutTo300Bytes) {
  struct Case {
    std::string name, output, want;
  };
  // Blank lines at the end are skipped and the chosen line is trimmed. The limit is inclusive: 300
  // bytes stay whole, while 301 become the first 300 plus "...", 303 in all. Text of only
  // whitespace gives a fixed message, so an error is never left without a reason.
  const std::vector<Case> cases = {
      {"last line", "first\n  second  \n\n\n", "second"},
      {"nothing printed", " \n\t\n", "native runtime load failed"},
      {"long line", "x\n" + std::string(301, 'y'), std::string(300, 'y') + "..."},
      {"exactly 300", std::string(300, 'z'), std::string(300, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SummarizeRuntimeOutput(c.output), c.want);
  }
}

TEST(FlashInferMismatch, NeedsAllThreeMarkersAndPicksLastMismatchLine) {
  EXPECT_TRUE(isFlashInferVersionMismatch(kMismatchOutput));
  EXPECT_EQ(flashInferVersionMismatchDetail(kMismatchOutput),
            "flashinfer-cubin 0.4.0 does not match flashinfer 0.4.1");
  // Each text lacks one part: this one names flashinfer-cubin but reports no mismatch, and the
  // next says "does not match" without naming flashinfer-cubin.
  EXPECT_FALSE(isFlashInferVersionMismatch("flashinfer-cubin missing"));
  EXPECT_FALSE(isFlashInferVersionMismatch("version does not match for flashinfer"));
  // Without a matching line the detail falls back to the summary.
  EXPECT_EQ(flashInferVersionMismatchDetail("a\nlast line\n"), "last line");
}

TEST(FlashInferMismatch, DependencyConflictLine) {
  EXPECT_TRUE(isFlashInferDependencyConflict(
      "vllm 0.11.0 has requirement flashinfer-python==0.4.1, but you have flashinfer-python "
      "0.4.0."));
  // The same sentence shape about torch must not count, so the package name matters as well as the
  // wording.
  EXPECT_FALSE(isFlashInferDependencyConflict(
      "vllm 0.11.0 has requirement torch==2.8.0, but you have torch 2.7.0."));
  // A missing FlashInfer is not a version conflict, even though vllm and flashinfer are both
  // named.
  EXPECT_FALSE(
      isFlashInferDependencyConflict("vllm 0.11.0 requires flashinfer, which is not "
                                     "installed."));
}

TEST(EngineDependencyError, MismatchAdviceOrGenericRepair) {
  // The detail is the last mismatch line, and the advice names the directory passed as the second
  // argument.
  EXPECT_EQ(engineDependencyError("vllm", "/venv/bin", kMismatchOutput).message(),
            "vllm dependency check failed: flashinfer-cubin 0.4.0 does not match flashinfer "
            "0.4.1; install matching flashinfer-python and flashinfer-cubin versions in "
            "/venv/bin, or use a managed vLLM launch so Korvanta can apply "
            "FLASHINFER_DISABLE_VERSION_CHECK=1 only to the affected child process");
  // With no mismatch line, the summary of the output becomes the detail and the advice switches to
  // the repair command, which carries the engine name instead of the directory.
  EXPECT_EQ(engineDependencyError("sglang", "/venv/bin", "ImportError: no module x\n").message(),
            "sglang dependency check failed: ImportError: no module x; repair the engine "
            "environment or run korvanta doctor --auto-fix-deps --engine-type=sglang");
}

// A fake interpreter that records its arguments, prints out and exits with code.
std::string fakePython(const testing::FakeBin& bin, const std::string& out, int code) {
  // printf writes one argument per line, so argument boundaries survive in args, and ">" keeps
  // only the latest run. Quoting 'OUT' stops the shell from expanding dollar signs or backslashes
  // in the canned text. A line of out that is exactly OUT would end the text early. Even an empty
  // out prints one newline.
  return bin.add("python", "printf '%s\\n' \"$@\" > '" + bin.dir().join("args") +
                               "'\ncat <<'OUT'\n" + out + "\nOUT\nexit " + std::to_string(code) +
                               "\n");
}

TEST(CheckVllmDependencies, FailsOnlyForVllmProblemsOtherThanFlashInfer) {
  struct Case {
    std::string name, output;
    int code;
    bool ok;
  };
  // The text decides, not the exit code: a torchvision complaint with exit 1 passes, while a vllm
  // complaint with exit 0 fails. The upper-case, indented VLLM row shows that case and leading
  // spaces are ignored, and that a FlashInfer conflict on a later line does not excuse a torch
  // conflict on an earlier one.
  const std::vector<Case> cases = {
      {"only a FlashInfer conflict",
       "vllm 0.11.0 has requirement flashinfer-python==0.4.1, but you have flashinfer-python "
       "0.4.0.",
       1, true},
      {"clean", "No broken requirements.", 0, true},
      {"other package", "torchvision 0.20 has requirement torch==2.5, but you have torch 2.8.", 1,
       true},
      {"vllm requirement",
       "  VLLM 0.11.0 has requirement torch==2.8.0, but you have torch 2.7.1.\n"
       "vllm 0.11.0 has requirement flashinfer-python==0.4.1, but you have flashinfer-python "
       "0.4.0.",
       1, false},
      {"vllm problem with exit 0", "vllm 0.11.0 requires xformers, which is not installed.", 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBin bin;
    const std::string python = fakePython(bin, c.output, c.code);
    ProbeResult got = CheckVllmDependencies(core::Context::background(), python);
    EXPECT_EQ(got.status.has_value(), c.ok);
    // The first 20 characters after trimming are enough to show that the output is returned on
    // success too; for the clean row that is "No broken requiremen".
    EXPECT_NE(got.output.find(core::trim(c.output).substr(0, 20)), std::string::npos);
    EXPECT_EQ(*core::readFile(bin.dir().join("args")), "-m\npip\ncheck\n");
  }
  // An empty interpreter path counts as success.
  EXPECT_TRUE(CheckVllmDependencies(core::Context::background(), "").status);
}

TEST(CheckVllmDependencies, EnvironmentNcclLibraryComesFirst) {
  testing::TempDir venv;
  // The script echoes the LD_LIBRARY_PATH it was started with, so the output shows the environment
  // given to the child process.
  const std::string python =
      venv.write("bin/python", "#!/bin/sh\necho \"LD=$LD_LIBRARY_PATH\"\n", 0755);
  const std::string nccl = venv.join("lib/python3.11/site-packages/nvidia/nccl/lib");
  std::filesystem::create_directories(nccl);
  testing::EnvGuard env("LD_LIBRARY_PATH", "/opt/old");
  ProbeResult got = CheckVllmDependencies(core::Context::background(), python);
  EXPECT_TRUE(got.status);
  // The directory under the interpreter's own environment goes in front, and the earlier value is
  // kept after the colon. Replacing it would lose /opt/old, and appending would let an older
  // library there be found first.
  EXPECT_EQ(core::trim(got.output), "LD=" + nccl + ":/opt/old");
}

TEST(CheckTorchCodecRuntime, ExitStatus3MeansNotInstalled) {
  struct Case {
    std::string name, output;
    int code;
    bool installed, ok;
  };
  // Exit 3 is a successful answer meaning "not installed", so status holds a value while installed
  // is false. Exit 1 means the package is present but cannot load, which is the only failing row.
  const std::vector<Case> cases = {
      {"absent", "", 3, false, true},
      {"loads", "", 0, true, true},
      {"runtime fails", "RuntimeError: Could not load libtorchcodec. FFmpeg missing", 1, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBin bin;
    TorchCodecRuntime got =
        CheckTorchCodecRuntime(core::Context::background(), fakePython(bin, c.output, c.code));
    EXPECT_EQ(got.installed, c.installed);
    EXPECT_EQ(got.status.has_value(), c.ok);
    // In the "loads" row the script still prints a newline, so equality with an empty string also
    // shows that the output is trimmed.
    if (c.installed) {
      EXPECT_EQ(got.output, c.output);
    }
  }
}

TEST(DetectFlashInferVersions, DecodesTrimmedVersionsOrExplainsFailure) {
  testing::FakeBin bin;
  // The padded version comes back without its spaces, and an empty cubin version is a valid
  // result, not an error.
  auto got = detectFlashInferVersions(
      core::Context::background(), fakePython(bin, R"({"flashinfer": " 0.4.1 ", "cubin": ""})", 0));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->flashinfer, "0.4.1");
  EXPECT_EQ(got->cubin, "");

  // Writing the script again under the same name replaces the previous one, so each script must be
  // created just before the call that uses it. The message joins the exit status with the last
  // line of the output, skipping "Traceback".
  auto failed = detectFlashInferVersions(core::Context::background(),
                                         fakePython(bin, "Traceback\nImportError: x", 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "inspect FlashInfer package versions: exit status 1: ImportError: x");

  auto garbled =
      detectFlashInferVersions(core::Context::background(), fakePython(bin, "not json", 0));
  ASSERT_FALSE(garbled);
  // Only the prefix is compared, so the test does not depend on how the parser words its error.
  EXPECT_TRUE(garbled.error().message().starts_with("decode FlashInfer package versions: "));
}

TEST(FlashInferWorkaround, DisablesVersionCheckOnlyForDifferingVersions) {
  struct Case {
    std::string name, probe;
    int code;
    EnvList env, wantEnv;
    std::string wantDetail;
  };
  // An existing entry is changed from 0 to 1 in its own position; otherwise the new one goes at
  // the end. An empty cubin version is not a mismatch although it differs from 0.4.1, and a failed
  // probe leaves the environment and detail as they were.
  const std::vector<Case> cases = {
      {"mismatch appends",
       R"({"flashinfer":"0.4.1","cubin":"0.4.0"})",
       0,
       {"A=1"},
       {"A=1", "FLASHINFER_DISABLE_VERSION_CHECK=1"},
       "flashinfer 0.4.1 does not match flashinfer-cubin 0.4.0"},
      {"mismatch replaces",
       R"({"flashinfer":"0.4.1","cubin":"0.4.0"})",
       0,
       {"FLASHINFER_DISABLE_VERSION_CHECK=0", "B=2"},
       {"FLASHINFER_DISABLE_VERSION_CHECK=1", "B=2"},
       "flashinfer 0.4.1 does not match flashinfer-cubin 0.4.0"},
      {"same versions", R"({"flashinfer":"0.4.1","cubin":"0.4.1"})", 0, {"A=1"}, {"A=1"}, ""},
      {"cubin absent", R"({"flashinfer":"0.4.1","cubin":""})", 0, {"A=1"}, {"A=1"}, ""},
      {"probe fails", "boom", 1, {"A=1"}, {"A=1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBin bin;
    auto got = applyFlashInferVersionMismatchWorkaround(core::Context::background(), c.env,
                                                        fakePython(bin, c.probe, c.code));
    EXPECT_EQ(got.env, c.wantEnv);
    EXPECT_EQ(got.detail, c.wantDetail);
  }
}

TEST(FlashInferWorkaround, AlreadyDisabledEnvironmentIsNotProbed) {
  testing::FakeBin bin;
  // The versions differ on purpose: if the probe ran, the detail would not be empty.
  const std::string python = fakePython(bin, R"({"flashinfer":"1","cubin":"2"})", 0);
  const EnvList env = {"FLASHINFER_DISABLE_VERSION_CHECK=1"};
  auto got = applyFlashInferVersionMismatchWorkaround(core::Context::background(), env, python);
  EXPECT_EQ(got.env, env);
  EXPECT_EQ(got.detail, "");
  // The script creates args on every run, so its absence in this fresh folder proves the
  // interpreter was not started.
  EXPECT_FALSE(std::filesystem::exists(bin.dir().join("args")));
}

}  // namespace
}  // namespace korvanta::bench
