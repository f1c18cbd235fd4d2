/*
 * Checks what a user is told when the machine lacks something a benchmark needs, and where a
 * pulled model is stored. Messages are compared as text, and errors are then unwrapped with
 * core::as and core::is to show that the record and its cause survive conversion and wrapping. The
 * pull checks take their view of PATH from FakeLookup and start from pullInput, which describes a
 * Linux host. The buffer for collected output is tested for its size limit and under several
 * writers.
 */
#include "bench/input/environment.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "bench/input/input.h"

namespace korvanta::bench {
namespace {

TEST(EnvironmentError, MessageLaysOutSummaryIssuesAndCause) {
  struct Case {
    std::string name;
    EnvironmentError err;
    std::string want;
  };
  const core::Error cause("exec: not found");
  // An empty summary is replaced by the default one. Blank lines part the summary, the issues and
  // the cause, and an empty field drops its text together with its separator: {"git", "", "", ""}
  // becomes just "- git", and a missing cause leaves no "Details:" line.
  const std::vector<Case> cases = {
      {"default summary, tool and status only, cause",
       {"", {{"huggingface-cli", "not found on PATH", "", ""}}, cause},
       "Korvanta cannot run this benchmark in the current environment.\n"
       "\n"
       "- huggingface-cli: not found on PATH\n"
       "\n"
       "Details: exec: not found"},
      {"own summary, full issue and a bare tool, no cause",
       {"Broken.", {{"vllm", "old", "Why.", "upgrade."}, {"git", "", "", ""}}, std::nullopt},
       "Broken.\n\n- vllm: old\n  Why.\n  Fix: upgrade.\n\n- git"},
      {"detail without status", {"S", {{"host", "", "D", ""}}, std::nullopt}, "S\n\n- host\n  D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.want);
    // Converting the record to a core::Error must not change the text, so both forms are held to
    // the same string.
    EXPECT_EQ(c.err.error().message(), c.want);
  }
}

TEST(EnvironmentError, ErrorCarriesRecordAndCause) {
  const core::Error cause = core::Error::sentinel("lookup failed");
  const EnvironmentError record{"", {{"modelscope", "", "", ""}}, cause};
  // Two layers now lie over the cause, the record and the added context. The checks below must see
  // through both.
  const core::Error err = core::wrap(record.error(), "run benchmark");

  const auto* got = core::as<EnvironmentError>(err);
  ASSERT_NE(got, nullptr);
  // Stops the test before Issues[0] is read from an empty list.
  ASSERT_EQ(got->Issues.size(), 1u);
  EXPECT_EQ(got->Issues[0].Tool, "modelscope");
  EXPECT_TRUE(core::is(err, cause));
}

TEST(CommandError, MessageNamesProgramAndUnwrapsToCause) {
  const core::Error cause = core::Error::sentinel("exit status 1");
  struct Case {
    std::vector<std::string> command;
    std::string want;
  };
  // The message takes just the first word of the command, so "pip install vllm" is reported as
  // "pip failed". With an empty command there is no such word, and "command" stands in its place.
  for (const auto& c : std::vector<Case>{
           {{"pip", "install", "vllm"}, "pip failed: exit status 1"},
           {{}, "command failed: exit status 1"},
       }) {
    SCOPED_TRACE(c.want);
    const core::Error err = CommandError{c.command, "out", cause}.error();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(core::is(err, cause));
    ASSERT_NE(core::as<CommandError>(err), nullptr);
    EXPECT_EQ(core::as<CommandError>(err)->Output, "out");
  }
}

TEST(ClassifyInstallFailure, RecognisesExternallyManagedPythonInMessageOrOutput) {
  const std::string pep668 =
      "Homebrew externally managed Python (PEP 668) blocked the system-wide install, so Korvanta "
      "should not force pip into that environment.";
  const std::string generic = "The vLLM installer returned an error.";
  struct Case {
    std::string name;
    core::Error err;
    std::string want;
  };
  // The text is matched without regard to case, and the output of a CommandError is searched too:
  // its message alone would be "pip failed: exit status 1", which says nothing about Python.
  // Spaces do matter, so the hyphenated form gets the generic answer.
  const std::vector<Case> cases = {
      {"output of a command error",
       CommandError{{"pip"}, "error: Externally Managed environment", core::Error("exit status 1")}
           .error(),
       pep668},
      {"plain message", core::Error("blocked by PEP 668"), pep668},
      {"hyphenated form is not matched", core::Error("externally-managed-environment"), generic},
      {"other failure", core::Error("network unreachable"), generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyInstallFailure(c.err), c.want);
  }
}

TEST(SynchronizedBuffer, KeepsOnlyTheLastTailOfALongOutput) {
  synchronizedBuffer buf;
  const std::string chunk(64 * 1024, 'x');
  // The 40 chunks of 64 KiB add up to 2.5 MiB. That has to be at least kTail, or the buffer would
  // hold less than the size expected below.
  for (int i = 0; i < 40; ++i) buf.write(chunk);
  buf.write("RuntimeError: the last line\n");
  const std::string kept = buf.str();
  EXPECT_EQ(kept.size(), synchronizedBuffer::kTail);
  EXPECT_TRUE(kept.ends_with("xRuntimeError: the last line\n"));
  // One write larger than the whole tail pushes out what was kept before and leaves just its own
  // last kTail bytes.
  buf.write(std::string(3 * synchronizedBuffer::kTail, 'y'));
  EXPECT_EQ(buf.str(), std::string(synchronizedBuffer::kTail, 'y'));
}

TEST(SynchronizedBuffer, ConcurrentWritersLoseNothingAndResetClears) {
  synchronizedBuffer buf;
  constexpr int kWriters = 4, kWrites = 500;
  {
    // std::jthread joins in its destructor, so the end of this block waits for the writers. The
    // size read after it therefore includes their last writes.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) {
          // Reading between writes makes str() compete with the other threads' write() calls, so
          // both have to take part in the locking.
          buf.write("ab");
          (void)buf.str();
        }
      });
    }
  }
  // 4 writers times 500 writes times 2 bytes is 4000, which must fit into kTail for nothing to be
  // cut off.
  EXPECT_EQ(buf.str().size(), size_t{kWriters * kWrites * 2});
  buf.reset();
  EXPECT_EQ(buf.str(), "");
}

// A lookup that finds only the given tools and records what it was asked.
struct FakeLookup {
  std::vector<std::string> present;
  std::vector<std::string> asked;
  // Held as a member so that a test can later ask core::is whether this very error became the
  // cause of a failed check.
  core::Error missing = core::Error::sentinel("executable file not found in $PATH");

  // The returned function keeps a pointer to this object, so the FakeLookup must outlive it and
  // stay where it is.
  core::LookPathFunc func() {
    return [this](const std::string& name) -> core::Result<std::string> {
      asked.push_back(name);
      for (const auto& p : present) {
        if (p == name) return "/usr/bin/" + name;
      }
      return core::fail(missing);
    };
  }
};

Input pullInput(std::string source) {
  Input in;
  in.PullModel = true;
  in.ModelSource = std::move(source);
  // A Linux host keeps the Apple Silicon issue out, so a case sees only what the missing tool
  // adds.
  in.Host.OS = "linux";
  return in;
}

TEST(CheckPullEnvironment, RequiresTheDownloadToolOfTheSource) {
  struct Case {
    std::string name;
    Input in;
    std::vector<std::string> present;
    std::string wantTool;  // empty: no issue
  };
  Input notPulling = pullInput("hf");
  notPulling.PullModel = false;
  // An empty source, "hf" and "huggingface" need huggingface-cli, and "modelscope" needs
  // modelscope; having the other tool does not help. Unlike in the cache directory test below,
  // where "ModelScope" is accepted, case matters here: "HF" asks for no tool.
  const std::vector<Case> cases = {
      {"empty source means Hugging Face", pullInput(""), {}, "huggingface-cli"},
      {"hf", pullInput("hf"), {}, "huggingface-cli"},
      {"huggingface", pullInput("huggingface"), {"modelscope"}, "huggingface-cli"},
      {"huggingface present", pullInput("huggingface"), {"huggingface-cli"}, ""},
      {"modelscope", pullInput("modelscope"), {"huggingface-cli"}, "modelscope"},
      {"modelscope present", pullInput("modelscope"), {"modelscope"}, ""},
      {"sources compare exactly", pullInput("HF"), {}, ""},
      {"local source", pullInput("local"), {}, ""},
      {"nothing to pull", notPulling, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLookup lookup;
    lookup.present = c.present;
    auto issues = missingPullToolIssues(c.in, lookup.func());
    auto status = checkPullEnvironment(c.in, lookup.func());
    // Without issues the status is a success and has no error to inspect, so the case ends here.
    if (c.wantTool.empty()) {
      EXPECT_TRUE(issues.empty());
      EXPECT_TRUE(status);
      continue;
    }
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].Tool, c.wantTool);
    EXPECT_EQ(issues[0].Status, "not found on PATH");
    ASSERT_FALSE(status);
    const auto* env = core::as<EnvironmentError>(status.error());
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->Summary, kDefaultEnvironmentSummary);
    ASSERT_EQ(env->Issues.size(), 1u);
    EXPECT_EQ(env->Issues[0].Tool, c.wantTool);
    // The lookup's own error has to be kept as the cause, beside the issue that describes it.
    EXPECT_TRUE(core::is(status.error(), lookup.missing));
  }
}

TEST(CheckPullEnvironment, WithoutLookupNothingIsChecked) {
  // The null lookup has to be noticed before it is called; the check then counts as passed
  // although "hf" needs a tool.
  EXPECT_TRUE(missingPullToolIssues(pullInput("hf"), nullptr).empty());
  EXPECT_TRUE(checkPullEnvironment(pullInput("hf"), nullptr));
}

TEST(CheckPullEnvironment, MacOSHostGetsTheAppleSiliconIssueAppended) {
  Input in = pullInput("modelscope");
  // The capital D shows that the OS name is compared without regard to case, as the next test uses
  // "darwin".
  in.Host.OS = "Darwin";
  FakeLookup lookup;
  auto status = checkPullEnvironment(in, lookup.func());
  ASSERT_FALSE(status);
  // Comparing the full text also fixes the order: the missing tool first, then the host, then the
  // cause.
  EXPECT_EQ(status.error().message(),
            "Korvanta cannot run this benchmark in the current environment.\n"
            "\n"
            "- modelscope: not found on PATH\n"
            "  The selected model source is ModelScope, so Korvanta needs the modelscope CLI "
            "before it can download the model.\n"
            "  Fix: install it with `pipx install modelscope` or `python3 -m pip install --user "
            "modelscope`, or rerun with --pull-model=false after placing the model locally.\n"
            "\n"
            "- host: macOS / Apple Silicon detected\n"
            "  This host can run local LLMs, but the default plain vLLM path is usually a Linux "
            "CUDA/ROCm workflow. Apple Silicon generally needs vLLM-Metal, Docker Model Runner, "
            "llama.cpp, MLX, or another OpenAI-compatible server.\n"
            "  Fix: start a compatible local server and pass --endpoint, or run this exact "
            "ModelScope/vLLM benchmark on a Linux GPU host.\n"
            "\n"
            "Details: executable file not found in $PATH");
}

TEST(IsAppleSiliconHost, DarwinMetalDriverOrAppleGPU) {
  struct Case {
    std::string os, driver, gpu;
    bool want;
  };
  // One sign is enough. "Metal 3" as the driver counts even with the OS given as linux, and an
  // Apple GPU counts with no OS at all.
  for (const auto& c : std::vector<Case>{
           {"darwin", "", "", true},
           {"linux", "Metal 3", "", true},
           {"", "", "Apple M2 Max", true},
           {"linux", "550.54", "NVIDIA H100", false},
       }) {
    SCOPED_TRACE(c.os + "|" + c.driver + "|" + c.gpu);
    Input in;
    in.Host.OS = c.os;
    in.Host.DriverVersion = c.driver;
    in.Host.GPUModel = c.gpu;
    EXPECT_EQ(isAppleSiliconHost(in), c.want);
    // No issues are passed in, so the count shows what environmentError adds by itself: one for an
    // Apple host, none otherwise.
    EXPECT_EQ(environmentError(std::nullopt, {}, in).Issues.size(), c.want ? 1u : 0u);
  }
}

TEST(ApplyModelSourceDefaults, FillsCacheDirUnderStorageBySourceAndName) {
  struct Case {
    std::string name;
    std::string source, id, hfRepo, msID;
    std::string want;
  };
  // The ID names the folder if there is one; otherwise the repository of the chosen source does,
  // so the ModelScope case uses "qwen\Qwen3" and not "hf/repo". Outer slashes are dropped and
  // inner ones of either kind become dashes: "/meta/llama/" gives "meta-llama". An empty name and
  // ".." both become "model", which keeps the folder inside the storage directory.
  const std::vector<Case> cases = {
      {"org/name with hf", "hf", "Qwen/Qwen3-8B", "", "", "/store/huggingface/Qwen-Qwen3-8B"},
      {"empty source", "", "", "/meta/llama/", "", "/store/huggingface/meta-llama"},
      {"modelscope id without registry id", "ModelScope", "", "hf/repo", "qwen\\Qwen3",
       "/store/modelscope/qwen-Qwen3"},
      {"nothing to name it by", "hf", "", "", "", "/store/huggingface/model"},
      {"parent reference", "hf", "..", "", "", "/store/huggingface/model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = pullInput(c.source);
    in.ModelStorageDir = "/store";
    in.Model.ID = c.id;
    in.Model.HFRepo = c.hfRepo;
    in.Model.ModelScopeID = c.msID;
    EXPECT_EQ(applyModelSourceDefaults(in).ModelCacheDir, c.want);
  }
}

TEST(ApplyModelSourceDefaults, LeavesInputAloneUnlessPullingIntoManagedStorage) {
  Input base = pullInput("hf");
  base.ModelStorageDir = "/store";
  base.Model.ID = "a/b";
  std::map<std::string, Input> cases;
  // The comma operator runs left to right, so the entry is first copied from base and then changed
  // in one field.
  cases["not pulling"] = base, cases["not pulling"].PullModel = false;
  cases["local path"] = base, cases["local path"].LocalModelPath = "/models/b";
  cases["no storage"] = base, cases["no storage"].ModelStorageDir = "";
  cases["cache dir given"] = base, cases["cache dir given"].ModelCacheDir = "/mine";
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    // Comparing with the input's own value covers both kinds of case: an empty directory stays
    // empty, and "/mine" stays "/mine".
    EXPECT_EQ(applyModelSourceDefaults(in).ModelCacheDir, in.ModelCacheDir);
  }
}

}  // namespace
}  // namespace korvanta::bench
