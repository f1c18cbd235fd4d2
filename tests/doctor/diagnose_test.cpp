// The environment check's findings and verdict as data, on a machine the fake
// probes describe (nothing found, no site answers).
#include "doctor/diagnose.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace korvanta::doctor {
namespace {

using korvanta::testing::EnvGuard;
using korvanta::testing::TempDir;

// What one diagnose run reported. Headings, findings and notes are flattened into one list in the
// order the callbacks fire, so a single comparison covers both wording and sequence.
struct Recorded {
  std::vector<std::string> items;  // "# title", "MARK text", "  note"
  Verdict verdict;
};

// Runs diagnose with default-constructed probes on a host where just the OS and CPU model are
// filled in. The sink's callbacks write into the local result by reference, so they must all have
// fired by the time diagnose returns.
Recorded check(const std::string& engine, const std::string& os) {
  DiagnoseRequest req{
      .downloadsExpected = false, .modelSource = "huggingface", .engineType = engine};
  req.host.OS = os;
  req.host.CPUModel = "cpu";
  req.probes = Probes{};
  Recorded r;
  ReportSink sink{.heading = [&](const Heading& h) { r.items.push_back("# " + h.title); },
                  .finding =
                      [&](const Finding& f) {
                        // The mark is recorded as its numeric value, so reordering the enumerators
                        // changes the expected strings, for example "1 ollama: Not found ...".
                        r.items.push_back(std::to_string(static_cast<int>(f.mark)) + " " + f.text);
                      },
                  .note = [&](const Note& n) { r.items.push_back("  " + n.text); }};
  r.verdict = diagnose(core::Context::background(), req, sink);
  return r;
}

TEST(DiagnoseVerdict, TipsForAMissingEngineFollowTheOperatingSystem) {
  TempDir home;
  EnvGuard env;
  // A private home and no active virtual environment keep Python installations of the person
  // running the tests out of the findings.
  env.set("HOME", home.path()).unset("VIRTUAL_ENV");
  const std::string python = "- Install Python 3 (https://www.python.org/downloads/)";
  struct Case {
    std::string engine, os;
    std::vector<std::string> tips;
  };
  // Engine names are given in several spellings, such as sg-lang and sglang, to show that they
  // lead to the same advice family. The Python tip comes first for vLLM and SGLang and is absent
  // for llama.cpp and Ollama.
  const std::vector<Case> cases = {
      {"vllm", "linux", {python, "- Install vLLM using pip: pip install vllm"}},
      {"vllm",
       "darwin",
       {python, "- On Apple Silicon, install vLLM-Metal inside the `.venv-vllm-metal` environment:",
        "  python3 -m venv ~/.venv-vllm-metal && source ~/.venv-vllm-metal/bin/activate && pip "
        "install vllm"}},
      {"sg-lang",
       "windows",
       {python,
        "- Note: SGLang is not natively supported on Windows. Setup WSL2 or Docker to run locally,",
        "  or configure an external endpoint: korvanta bench --endpoint http://host:port/v1"}},
      {"sglang",
       "darwin",
       {python, "- On Apple Silicon, install SGLang inside the `.venv-vllm-metal` environment:",
        "  python3 -m venv ~/.venv-vllm-metal && source ~/.venv-vllm-metal/bin/activate && pip "
        "install \"sglang[all]\""}},
      {"llama.cpp",
       "windows",
       {"- Install llama.cpp server via winget: winget install ggml.llamacpp"}},
      {"llamacpp",
       "linux",
       {"- Build or download llama-server from https://github.com/ggml-org/llama.cpp/releases"}},
      {"ollama", "darwin", {"- Download and install Ollama from https://ollama.com/download"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " on " + c.os);
    auto r = check(c.engine, c.os);
    EXPECT_FALSE(r.verdict.ready);
    EXPECT_FALSE(r.verdict.cancelled);
    // A tip that spans two lines is two elements, the second indented by two spaces, so the
    // comparison fixes line breaks as well as order.
    EXPECT_EQ(r.verdict.tips, c.tips);
  }
}

// Findings arrive in the report's order, each under its section.
TEST(DiagnoseVerdict, FindingsArriveInOrderUnderTheirHeadings) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path()).unset("VIRTUAL_ENV");
  auto r = check("ollama", "linux");
  // The memory text comes from the formatter itself, given a host with the same OS, so this test
  // does not pin its wording.
  hardware::Host host;
  host.OS = "linux";
  EXPECT_EQ(r.items,
            (std::vector<std::string>{
                "# Operating System & Hardware", "0 OS: linux", "0 CPU: cpu (0 cores)",
                "0 Memory: " + hardware::FormattedMemorySummary(host),
                "0 GPU: None detected (Using CPU/Unified System Memory)", "# Python Environment",
                "0 Python: Not required by Ollama (models use ollama pull)",
                "# Inference Engine (ollama)", "1 ollama: Not found [selected, required]",
                "# Network Connectivity", "1 HuggingFace Hub: Connection failed",
                "1 ModelScope Hub: Connection failed"}));
}

}  // namespace
}  // namespace korvanta::doctor
