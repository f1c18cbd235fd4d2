/*
 * Runs the environment diagnosis against a made-up computer and checks both its yes-or-no verdict
 * and the exact text it prints. Each test builds a Machine, adds the fake tools and home files it
 * needs, and calls run with a host description, which returns a Report. Hardware is passed in as
 * plain data, while tools, Python environments and hubs are really probed, as small shell scripts
 * and loopback services. State in the home directory lasts from one run to the next on the same
 * Machine, and some tests rely on that.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "bench/process_probe.h"
#include "cli/doctor_cmd.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

using testing::EnvGuard;
using testing::FakeBin;
using testing::FakeService;
using testing::TempDir;

// The verdict that diagnose returned, with everything it wrote, colour codes included.
struct Report {
  bool ok;
  std::string text;
};

// A machine with nothing installed: a private home, only fake tools on PATH and
// the hubs played by loopback services (or by closed ports).
struct Machine {
  TempDir home;
  EnvGuard env;
  FakeBin bin{true};
  FakeService hf, ms;
  settings::Settings settings;

  Machine() {
    // Variables from the developer's own shell would otherwise change the report: an active
    // virtual environment or a CUDA directory would show up in it. A test that needs one sets it
    // again.
    env.set("HOME", home.path()).unset("VIRTUAL_ENV").unset("CUDA_HOME").unset("CUDA_PATH");
    settings.huggingFaceEndpoint = hf.url();
    settings.modelScopeEndpoint = ms.url();
  }
  // Only the hubs named true are moved to a closed port; the others keep their working service.
  // Call it before run, which passes the settings on.
  void hubsDown(bool hfDown, bool msDown) {
    if (hfDown) settings.huggingFaceEndpoint = testing::closedPortURL();
    if (msDown) settings.modelScopeEndpoint = testing::closedPortURL();
  }
  // Each call writes to a fresh stream, so a Report holds the text of that run alone. An empty
  // server leaves the results service address empty, as most tests here do.
  Report run(std::string_view endpoint, bool downloads, std::string_view source,
             std::string_view server, const hardware::Host& host, std::string_view engine,
             bool cpuOnly = false) const {
    std::ostringstream w;
    bool ok = diagnose(core::Context::background(), w,
                       {.endpoint = std::string(endpoint),
                        .downloadsExpected = downloads,
                        .modelSource = std::string(source),
                        .resultsServiceURL = std::string(server),
                        .host = host,
                        .engineType = std::string(engine),
                        .cpuOnlyAllowed = cpuOnly,
                        .settings = settings});
    return {ok, w.str()};
  }
  // A Python that answers --version, creates virtual environments and has no
  // headers of its own.
  std::string python(std::string_view version = "Python 3.11.4") const {
    // In the -m branch $3 is the target directory of "python3 -m venv DIR", where the script
    // leaves a small python3. The helpers are called by full path because PATH holds only fake
    // tools. The text goes through fmt::format, so a literal brace added to the script would have
    // to be doubled.
    return bin.add("python3", fmt::format(R"(case "$1" in
  --version) echo "{}";;
  -m) /bin/mkdir -p "$3/bin" && printf '#!/bin/sh\n' > "$3/bin/python3" && /bin/chmod +x "$3/bin/python3"; echo "venv made";;
  -c) echo "";;
esac
)",
                                          version));
  }
};

// The base host has no GPU. Tests add to it whatever they need.
hardware::Host cpuHost() {
  hardware::Host h;
  h.OS = "linux";
  h.CPUModel = "Test CPU";
  h.CPUCores = 8;
  h.RAMGB = 32;
  h.GPUModel = "None";
  return h;
}

// Needs at least one GPU, because the model and the memory per GPU come from the first. The total
// is a sum, so for mixed cards it differs from count times size: 80 + 24 + 80 = 184, not 240.
hardware::Host gpuHost(std::vector<hardware::GPUSpec> gpus) {
  hardware::Host h = cpuHost();
  h.GPUs = gpus;
  h.GPUCount = static_cast<int>(gpus.size());
  h.GPUModel = gpus.front().Model;
  h.VRAMGBPerGPU = gpus.front().VRAMGB;
  for (const auto& g : gpus) h.TotalVRAMGB += g.VRAMGB;
  h.DriverVersion = "550.1";
  return h;
}

TEST(Diagnose, OllamaNeedsNoPythonAndAlwaysHasASource) {
  Machine m;
  // Both hubs are down, yet the verdict must be good, because Ollama fetches its own models. The
  // failed hub is still shown in the report.
  m.hubsDown(true, true);
  auto ollama = m.bin.add("ollama", "echo 'ollama version is 0.5.7'\n");
  auto r = m.run("", true, "modelscope", "", cpuHost(), "ollama");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.text.contains("Python: Not required by Ollama (models use ollama pull)"));
  EXPECT_TRUE(r.text.contains("ollama: Found version 0.5.7 (" + ollama + ") [selected]"));
  EXPECT_TRUE(r.text.contains("Model downloads: Handled by ollama pull"));
  EXPECT_TRUE(r.text.contains("[31m[✗]\033[0m HuggingFace Hub: Connection failed"));
  EXPECT_TRUE(r.text.contains("👉 Status: Ready to Benchmark!"));
  EXPECT_TRUE(r.text.contains("Configured to use ModelScope."));
  EXPECT_FALSE(r.text.contains("Virtual Environment"));
}

TEST(Diagnose, LlamaServerVersionIsItsOwnBuild) {
  Machine m;
  // The script prints to stderr and names two versions. The report must take build 4748, shown as
  // b4748, and not the compiler's 12.2.0 from the second line.
  auto server = m.bin.add("llama-server",
                          "echo 'version: 4748 (c392e5094)' >&2\n"
                          "echo 'built with cc (Debian 12.2.0-14+deb12u1) 12.2.0 for "
                          "x86_64-linux-gnu' >&2\n");
  auto r = m.run("", false, "huggingface", "", cpuHost(), "llama.cpp");
  EXPECT_TRUE(r.text.contains("llama.cpp: Found version b4748 (c392e5094) (" + server + ")"))
      << r.text;
  EXPECT_FALSE(r.text.contains("12.2.0-14")) << r.text;
}

TEST(Diagnose, FullReportLayoutOnAReadyHost) {
  Machine m;
  m.bin.add("ollama", "echo 'ollama version is 0.5.7'\n");
  auto r = m.run("", true, "huggingface", "", cpuHost(), "ollama");
  ASSERT_TRUE(r.ok) << r.text;
  // The start and the end are compared as whole blocks, which fixes the order of the sections, the
  // indents and the colours. The middle is only searched for single lines.
  const std::string want =
      "\n\033[1m\033[36m🔍 Korvanta Environment Diagnostic Check\033[0m\n"
      "======================================\n"
      "\n\033[1m💻 Operating System & Hardware:\033[0m\n"
      "   \033[32m[✓]\033[0m OS: linux\n"
      "   \033[32m[✓]\033[0m CPU: Test CPU (8 cores)\n";
  EXPECT_TRUE(r.text.starts_with(want)) << r.text;
  EXPECT_TRUE(r.text.contains(
      "   \033[32m[✓]\033[0m GPU: None detected (Using CPU/Unified System Memory)\n"));
  EXPECT_TRUE(r.text.contains("\n\033[1m🤖 Inference Engine (ollama):\033[0m\n"));
  EXPECT_TRUE(r.text.ends_with(
      "\n======================================\n"
      "\033[1m\033[32m👉 Status: Ready to Benchmark!\033[0m\n"
      "   Configured to use HuggingFace. Local dependencies and hubs are fully operational.\n"
      "\n"))
      << r.text;
}

TEST(Diagnose, UnusableGPUDriverFailsWithGuidance) {
  Machine m;
  m.bin.add("ollama", "");
  auto host = cpuHost();
  // A physical card is present while the list of usable GPUs stays empty. That mismatch, together
  // with the runtime error, separates a broken driver from a host without a GPU.
  host.PhysicalGPUCount = 1;
  host.PhysicalGPUVendor = "NVIDIA";
  host.GPURuntimeError = "nvidia-smi: not found";
  auto r = m.run("", false, "huggingface", "", host, "ollama");
  // The engine is installed and nothing is to be downloaded, so the driver is what fails the
  // check.
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.contains(
      "Physical GPUs: 1 NVIDIA GPU(s) detected, but the driver/runtime is unusable\n"
      "       Runtime error: nvidia-smi: not found\n"
      "       Fix: install/repair the NVIDIA driver"))
      << r.text;
  EXPECT_TRUE(r.text.contains("🚨 Status: Environment check failed!"));
}

TEST(Diagnose, GPUGroupsAndCUDAToolkit) {
  Machine m;
  m.bin.add("ollama", "");
  TempDir cuda;
  // The variable points at a directory that exists, which the report then shows as present.
  m.env.set("CUDA_HOME", cuda.path());

  auto same =
      gpuHost({{0, "A100", 80, ""}, {1, "A100", 80, ""}, {2, "A100", 80, ""}, {3, "A100", 80, ""}});
  auto r = m.run("", false, "huggingface", "", same, "ollama");
  EXPECT_TRUE(r.ok) << r.text;
  // Four cards of 80 GB give 320 GB, and identical cards get this one line instead of a breakdown.
  EXPECT_TRUE(
      r.text.contains("       - Total VRAM: 320.00 GB across 4 identical GPUs (80.00 GB each)\n"));
  EXPECT_FALSE(r.text.contains("Mixed GPU"));
  EXPECT_TRUE(r.text.contains("CUDA Toolkit (CUDA_HOME): Present (" + cuda.path() + ")"));

  auto mixed = gpuHost({{0, "A100", 80, ""}, {1, "L4", 24, ""}, {2, "A100", 80, ""}});
  r = m.run("", false, "huggingface", "", mixed, "ollama");
  // Cards are grouped even when they are not neighbours: indexes 0 and 2 share the A100 line, and
  // the L4 at index 1 comes after them.
  EXPECT_TRUE(
      r.text.contains("       \033[1mMixed GPU Configuration Breakdown:\033[0m\n"
                      "       - [GPU 0,2] 2x A100 (80.00 GB VRAM per GPU)\n"
                      "       - [GPU 1] 1x L4 (24.00 GB VRAM per GPU)\n"))
      << r.text;

  // The list comes from the settings, not from the environment. "0,1" names two of the four cards.
  m.settings.cudaVisibleDevices = "0,1";
  r = m.run("", false, "huggingface", "", same, "ollama");
  EXPECT_TRUE(r.text.contains("CUDA_VISIBLE_DEVICES: 2 of 4 GPU(s) visible to inference engines"));
}

TEST(Diagnose, EndpointSkipsEngineAndToleratesMissingPython) {
  Machine m;
  // With an endpoint given, the engine runs elsewhere, so a missing vLLM is not even looked for.
  // The missing Python is marked as a failure in its line but does not change the verdict.
  auto r = m.run("http://127.0.0.1:9/v1", false, "huggingface", "", cpuHost(), "vllm");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.text.contains("[✗]\033[0m Python: Not found on PATH"));
  EXPECT_FALSE(r.text.contains("Inference Engine"));
  EXPECT_FALSE(r.text.contains("Model Download Tools"));
}

TEST(Diagnose, CPUOnlyEnvironmentNeedsConsent) {
  Machine m;
  m.python();
  // The host has no GPU and the last argument refuses consent, so the check must stop before it
  // changes anything on disk.
  auto r = m.run("", true, "huggingface", "", cpuHost(), "vllm", false);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(
      r.text.contains("CPU-only environment initialization blocked; rerun doctor with "
                      "--allow-cpu-only to approve it"));
  EXPECT_TRUE(r.text.contains("   - Install vLLM using pip: pip install vllm\n"));
  // The directory must not exist after the refusal, or the next run would find an environment
  // instead of creating one.
  EXPECT_FALSE(std::filesystem::exists(m.home.join(".venv-vllm-cpu")));

  r = m.run("", true, "huggingface", "", cpuHost(), "vllm", true);
  const auto venv = m.home.join(".venv-vllm-cpu");
  // The line "venv made" is printed by the fake Python, so the output of the creation step is
  // passed through to the user.
  EXPECT_TRUE(r.text.contains(
      "   [→] Virtual environment not found. Automatically creating one at: " + venv +
      "...\nvenv made\n"))
      << r.text;
  EXPECT_TRUE(r.text.contains("Virtual Environment: Created and Active (Managed: " + venv + ")"));
  EXPECT_TRUE(std::filesystem::exists(venv + "/bin/python3"));

  // Next time the managed environment is simply used.
  r = m.run("", true, "huggingface", "", cpuHost(), "vllm", true);
  EXPECT_TRUE(r.text.contains("Virtual Environment: Active (Managed: " + venv + ")"));
}

TEST(Diagnose, OldPythonFails) {
  Machine m;
  m.python("Python 3.8.10");
  // The python3 on PATH is too old, and the plain python beside it is new enough.
  m.bin.add("python", "echo 'Python 3.12.0'\n");
  m.bin.add("llama-server", "");
  auto r = m.run("", false, "huggingface", "", cpuHost(), "llama.cpp");
  // A llama.cpp run on a local model needs no Python at all.
  EXPECT_TRUE(r.text.contains("Python: Not required when using a local llama.cpp model"));
  EXPECT_TRUE(r.ok) << r.text;

  // The first acceptable interpreter is used; an old one is only remembered.
  r = m.run("", true, "huggingface", "", cpuHost(), "llama.cpp");
  // The closing bracket matters: without it the path of python3 would match as well.
  EXPECT_TRUE(r.text.contains("Python: Found (" + m.bin.path() + "/python)")) << r.text;
}

TEST(Diagnose, VLLMProbeRepairsBrokenOpenAIPackage) {
  Machine m;
  m.python();
  const auto bin = m.home.join(".venv-vllm/bin");
  // An environment that already exists keeps the run from creating one, which leaves the engine
  // probe as the subject.
  m.home.write(".venv-vllm-cpu/bin/python3", "#!/bin/sh\n", 0755);
  // The environment's python: no TorchCodec (exit 3), nothing else.
  m.home.write(".venv-vllm/bin/python", "#!/bin/sh\nexit 3\n", 0755);
  // Instead of installing anything, the fake pip leaves a marker file, which the fake engine below
  // looks for.
  m.home.write(".venv-vllm/bin/pip",
               "#!/bin/sh\n[ \"$1\" = install ] && /usr/bin/touch " + bin + "/repaired\n", 0755);
  // The engine fails its help call with an import error until the marker exists, so the expected
  // course is probe, repair, probe again, then ask for the version. It also refuses to start
  // unless VLLM_TARGET_DEVICE is cpu, which shows that the probe passes the CPU choice on.
  m.home.write(
      ".venv-vllm/bin/vllm",
      R"(#!/bin/sh
if [ "$1" = --help ]; then
  [ "$VLLM_TARGET_DEVICE" = cpu ] || { echo "not cpu"; exit 1; }
  [ -f )" +
          bin +
          R"(/repaired ] || { echo "ImportError: cannot import name 'X' from 'openai'"; exit 1; }
  echo usage; exit 0
fi
echo "vllm 0.11.0"
)",
      0755);
  m.bin.add("hf", "");
  auto r = m.run("", true, "huggingface", "", cpuHost(), "vllm", true);
  EXPECT_TRUE(
      r.text.contains("   [→] Detected broken OpenAI or Transformers package compatibility "
                      "in vLLM venv. Attempting automatic repair...\n"))
      << r.text;
  EXPECT_TRUE(r.text.contains("vllm: Found version 0.11.0 (" + bin + "/vllm) [selected]"))
      << r.text;
  // Exit code 3 from the environment's python is read as "not installed", and this does not spoil
  // the verdict.
  EXPECT_TRUE(
      r.text.contains("TorchCodec: not installed (optional unless the model accepts video)"));
  EXPECT_TRUE(r.ok) << r.text;
}

// A probe that hangs (an engine importing forever) must end with the
// command's context, taking its process with it.
TEST(Diagnose, InterruptEndsAHangingEngineProbe) {
  Machine m;
  m.python();
  m.home.write(".venv-vllm-cpu/bin/python3", "#!/bin/sh\n", 0755);
  // The FIFO tells the test when the probe is really running. Cancelling after a fixed delay
  // instead could come before the engine had started.
  const auto fifo = bench::testprobe::makeFifo(m.home.join("probe.fifo"));
  // The script sends its own process ID and then replaces itself by exec, so the sleeping process
  // keeps that same ID and can be watched later.
  m.home.write(".venv-vllm/bin/vllm", "#!/bin/sh\necho $$ > " + fifo + "\nexec /bin/sleep 600\n",
               0755);
  m.bin.add("hf", "");
  auto ctx = core::Context::withCancel(core::Context::background());
  pid_t probe = 0;
  // Reading the FIFO waits for the script, so this has to happen on a second thread while diagnose
  // blocks on the probe in the main one.
  std::thread interrupt([&] {
    probe = static_cast<pid_t>(std::stol(bench::testprobe::readFifoLine(fifo)));
    ctx.cancel();
  });
  std::ostringstream w;
  const bool ok = diagnose(ctx, w,
                           {.modelSource = "huggingface",
                            .host = cpuHost(),
                            .engineType = "vllm",
                            .cpuOnlyAllowed = true,
                            .settings = m.settings});
  // The join comes before probe is read: the other thread writes that plain variable, and the join
  // makes the value visible here.
  interrupt.join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(bench::testprobe::processEnds(probe));
  EXPECT_EQ(w.str().find("Status:"), std::string::npos) << w.str();  // no verdict
}

TEST(Diagnose, EngineThatCannotRunFails) {
  Machine m;
  // A virtual environment the user has already activated is reported by its last path part,
  // "own-venv".
  m.env.set("VIRTUAL_ENV", m.home.join("own-venv"));
  auto sg =
      m.home.write(".venv-sglang/bin/sglang",
                   "#!/bin/sh\necho 'ModuleNotFoundError: No module named sglang'; exit 1\n", 0755);
  m.python();
  auto host = gpuHost({{0, "A100", 80, ""}});
  // Ninja is present so that its absence cannot be the reason for the failed verdict.
  m.bin.add("ninja", "");
  auto r = m.run("", false, "huggingface", "", host, "sglang");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.contains("Virtual Environment: Active (own-venv)"));
  EXPECT_TRUE(r.text.contains("Detected broken OpenAI package compatibility in SGLang venv"));
  EXPECT_TRUE(r.text.contains("sglang: Found (" + sg +
                              ") but execution failed: exit status 1: ModuleNotFoundError: No "
                              "module named sglang [selected]"))
      << r.text;
}

TEST(Diagnose, MissingNinjaFailsGPUPythonEngines) {
  Machine m;
  m.python();
  // The engine itself answers properly and no downloads are expected. On a GPU host the missing
  // ninja alone must fail the check.
  m.bin.add("vllm", "echo 'vllm 0.11.0'\n");
  auto r = m.run("", false, "huggingface", "", gpuHost({{0, "A100", 80, ""}}), "vllm");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(
      r.text.contains("Ninja Build System: Missing (required for vLLM/FlashInfer runtime "
                      "JIT CUDA compilation)"));
}

TEST(Diagnose, ModelSourceVerdict) {
  struct Case {
    std::string name, source;
    bool hfDown, msDown, hfCLI, msCLI;
    bool ok;
    std::string want;
  } cases[] = {
      {"modelscope falls back to a working hub", "modelscope", false, true, true, false, true,
       "   Local dependencies are functional, but the selected model source \"modelscope\" is not "
       "operational.\n   However, the other model source \"huggingface\" is fully operational.\n"
       "   You can run the benchmark by specifying the working model source:\n"
       "     korvanta bench --model-source=huggingface\n"},
      {"nothing works", "modelscope", false, true, false, false, false,
       "   - Install modelscope CLI: pip install modelscope\n"},
      {"unknown source word", "s3", false, false, true, true, false, "Environment check failed!"},
      {"hf blocked suggests modelscope", "hf", true, false, true, true, true,
       "\n   \033[1m\033[33m💡 Tip: HuggingFace Hub connection failed, but ModelScope Hub is "
       "connected.\033[0m\n      It seems you are in China Mainland. We recommend using ModelScope "
       "as the model source:\n      korvanta bench --model-source=modelscope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.hubsDown(c.hfDown, c.msDown);
    m.bin.add("llama-server", "");
    m.python();
    // A prepared tools environment is already there, so the cases differ only in the hubs and in
    // the tools on PATH.
    m.home.write(".venv-model-tools/bin/python3", "#!/bin/sh\n", 0755);
    if (c.hfCLI) m.bin.add("huggingface-cli", "");
    if (c.msCLI) m.bin.add("modelscope", "");
    auto r = m.run("", true, c.source, "", cpuHost(), "llama.cpp");
    EXPECT_EQ(r.ok, c.ok) << r.text;
    EXPECT_TRUE(r.text.contains(c.want)) << r.text;
  }
}

TEST(Diagnose, ResultsServiceMustBeReachable) {
  Machine m;
  m.bin.add("ollama", "");
  FakeService server;
  auto r = m.run("", false, "huggingface", server.url(), cpuHost(), "ollama");
  // The only change between the two runs is the service address, so the second verdict shows that
  // an unreachable results service fails the whole check.
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.text.contains("Korvanta Server: Connected (Latency: "));

  auto closed = testing::closedPortURL();
  r = m.run("", false, "huggingface", closed, cpuHost(), "ollama");
  EXPECT_FALSE(r.ok);
  // The expected address goes through the same helper as the report, because the port is picked at
  // run time and cannot be written out here.
  EXPECT_TRUE(
      r.text.contains("Korvanta Server: Connection failed (" + doctor::probeAddress(closed) + ")"));
}

}  // namespace
}  // namespace korvanta::cli
