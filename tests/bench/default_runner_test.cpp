/*
 * Follows an engine server from its arguments to a running process: choosing the engine, building
 * its command line and environment, finding its executable, reading its version and help,
 * installing it, and starting and watching it. Some tests pass facts and lookups in as values and
 * compare what comes back. Others run real child processes, with shell scripts from FakeBin in
 * place of the engines and of uv. Where a test must wait for a child to reach a certain point, the
 * script writes to a FIFO and the test reads it, so no delay has to be guessed.
 */
#include "bench/default_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "bench/engine/engine_version.h"
#include "bench/engine/executables.h"
#include "bench/engine/launch_args.h"
#include "bench/engine/server_env.h"
#include "bench/engine/server_launch.h"
#include "bench/input/environment.h"
#include "core/files.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "process_probe.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

using testprobe::makeFifo;
using testprobe::readFifoLine;

// An unset variable gives nullopt and one set to nothing gives an empty string; the tests depend
// on that difference. The = is part of the match, so PATH does not find PATHX. The first match
// wins.
std::optional<std::string> lookup(const EnvList& env, std::string_view name) {
  for (const auto& kv : env) {
    if (kv.starts_with(std::string(name) + "=")) return kv.substr(name.size() + 1);
  }
  return std::nullopt;
}

TEST(ServerStart, FirstArgumentSelectsTheEngine) {
  using domain::EngineKind;
  struct Case {
    std::vector<std::string> args;
    EngineKind kind;
    std::vector<std::string> passed;
  };
  // A leading --model means llama.cpp, launch_server means SGLang, and an unknown word falls to
  // vLLM. ollama-serve only selects the engine, so it is passed on as plain serve; in the other
  // cases the arguments go through unchanged.
  const std::vector<Case> cases = {
      {{"serve", "m"}, EngineKind::VLLM, {"serve", "m"}},
      {{"--model", "f.gguf"}, EngineKind::LlamaCpp, {"--model", "f.gguf"}},
      {{"ollama-serve"}, EngineKind::Ollama, {"serve"}},
      {{"launch_server", "--model-path", "m"},
       EngineKind::SGLang,
       {"launch_server", "--model-path", "m"}},
      {{"something"}, EngineKind::VLLM, {"something"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto got = selectServerEngine(c.args);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->args, c.passed);
  }
  auto empty = selectServerEngine({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty server arguments");
}

TEST(ServerStart, CommandLineUsesTheEnvironmentInterpreterWhenThereIsOne) {
  using V = std::vector<std::string>;
  using domain::EngineKind;
  // With an interpreter, vLLM is started through a launcher script given to python -c; without
  // one, its own executable is run with the same arguments.
  EXPECT_EQ(serverCommandLine(EngineKind::VLLM, "/e/bin/vllm", "/e/bin/python3", {"serve", "m"}),
            (V{"/e/bin/python3", "-c", std::string(kVLLMLauncherScript), "serve", "m"}));
  EXPECT_EQ(serverCommandLine(EngineKind::VLLM, "/e/bin/vllm", "", {"serve", "m"}),
            (V{"/e/bin/vllm", "serve", "m"}));
  // launch_server is the word that picked SGLang. It becomes part of the module name for python
  // -m, and is replaced by serve for the executable, so it must not be passed along a second time.
  EXPECT_EQ(serverCommandLine(EngineKind::SGLang, "/s/bin/sglang", "/s/bin/python",
                              {"launch_server", "-x"}),
            (V{"/s/bin/python", "-m", "sglang.launch_server", "-x"}));
  EXPECT_EQ(serverCommandLine(EngineKind::SGLang, "/s/bin/sglang", "", {"launch_server", "-x"}),
            (V{"/s/bin/sglang", "serve", "-x"}));
  // Ollama is not run through Python, so the interpreter given here is ignored.
  EXPECT_EQ(serverCommandLine(EngineKind::Ollama, "/o/ollama", "/o/python", {"serve"}),
            (V{"/o/ollama", "serve"}));
}

TEST(ServerEnvironment, AddsOnlyWhatTheUserHasNotSet) {
  ServerEnvFacts f;
  f.kind = domain::EngineKind::VLLM;
  f.executable = "/venv/bin/vllm";
  // Zero means a scan that found no GPU, which turns on the CPU settings. A failed scan is an
  // empty optional and is tested separately below.
  f.gpuCount = 0;
  f.isDir = [](const std::string&) { return false; };
  std::ostringstream notes;
  EnvList env = serverEnvironment(
      {"PATH=/usr/bin", "PYTORCH_CUDA_ALLOC_CONF=mine", "VLLM_TARGET_DEVICE=cuda"}, f, notes);
  EXPECT_EQ(lookup(env, "PYTORCH_CUDA_ALLOC_CONF"), "mine");
  EXPECT_EQ(lookup(env, "VLLM_TARGET_DEVICE"), "cuda");
  EXPECT_EQ(lookup(env, "VLLM_HOST_IP"), "127.0.0.1");
  // Set but empty, which hides the GPUs from CUDA. An unset variable would leave them visible, and
  // as a nullopt it would not compare equal here.
  EXPECT_EQ(lookup(env, "CUDA_VISIBLE_DEVICES"), "");
  EXPECT_EQ(lookup(env, "VLLM_DEVICE_TYPE"), "cpu");
  EXPECT_EQ(lookup(env, "VLLM_ALLOW_LONG_MAX_MODEL_LEN"), "1");
  EXPECT_EQ(lookup(env, "PATH"), "/venv/bin:/usr/bin");
  EXPECT_FALSE(lookup(env, "VLLM_ATTENTION_BACKEND"));
  // The engine's directory is added once, not again for a second server.
  EXPECT_EQ(lookup(serverEnvironment(env, f, notes), "PATH"), "/venv/bin:/usr/bin");
}

TEST(ServerEnvironment, GPUHostsAndCUDAToolkits) {
  using domain::EngineKind;
  struct Case {
    std::string name;
    EngineKind kind;
    std::optional<std::string> cudaHome;
    std::optional<int> gpus;
    // A wanted nullopt means that the variable must not be set at all.
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
  };
  // In the first case the engine's folder goes in front of /usr/bin, and /cuda/bin in front of
  // both. Without a toolkit, CUDA_HOME falls back to /usr and FLASHINFER_DISABLE is set. After a
  // failed scan the device settings stay unset, since neither a CPU nor a GPU host is known.
  const std::vector<Case> cases = {
      {"toolkit found: its bin first on PATH",
       EngineKind::LlamaCpp,
       "/cuda",
       1,
       {{"CUDA_HOME", "/cuda"},
        {"CUDA_PATH", "/cuda"},
        {"PATH", "/cuda/bin:/engine:/usr/bin"},
        {"FLASHINFER_DISABLE", std::nullopt}}},
      {"no toolkit on a GPU host: JIT paths off, fallback home",
       EngineKind::SGLang,
       std::nullopt,
       2,
       {{"FLASHINFER_DISABLE", "1"},
        {"VLLM_ATTENTION_BACKEND", "FLASH_ATTN"},
        {"CUDA_HOME", "/usr"},
        {"VLLM_USE_FLASHINFER_SAMPLER", std::nullopt}}},
      {"vLLM on GPUs",
       EngineKind::VLLM,
       "/cuda",
       4,
       {{"VLLM_USE_FLASHINFER_SAMPLER", "0"}, {"DEEP_GEMM_DISABLE", "1"}}},
      {"failed scan: no device settings",
       EngineKind::VLLM,
       "/cuda",
       std::nullopt,
       {{"VLLM_TARGET_DEVICE", std::nullopt}, {"VLLM_USE_FLASHINFER_SAMPLER", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEnvFacts f;
    f.kind = c.kind;
    f.executable = "/engine/" + std::string(domain::engineExecutable(c.kind));
    f.cudaHome = c.cudaHome;
    f.fallbackCUDADir = "/usr";
    f.gpuCount = c.gpus;
    // Answers from a fixed rule, so the folders on the test machine do not affect the result.
    f.isDir = [](const std::string& p) { return p == "/cuda/bin"; };
    std::ostringstream notes;
    EnvList env = serverEnvironment({"PATH=/usr/bin"}, f, notes);
    for (const auto& [name, value] : c.want) EXPECT_EQ(lookup(env, name), value) << name;
  }
}

TEST(ServerEnvironment, FlashInferMismatchIsAnnounced) {
  ServerEnvFacts f;
  f.kind = domain::EngineKind::VLLM;
  f.executable = "/venv/bin/vllm";
  f.hasInterpreter = true;
  // Takes the place of the real probe. It returns the changed environment together with a
  // description of the mismatch, and the expected note is built around that description.
  f.flashInfer = [](EnvList env) {
    env.push_back("FLASHINFER_DISABLE_VERSION_CHECK=1");
    return FlashInferWorkaround{env, "flashinfer 0.2.1 with flashinfer-cubin 0.2.0"};
  };
  std::ostringstream notes;
  EnvList env = serverEnvironment({}, f, notes);
  EXPECT_EQ(lookup(env, "FLASHINFER_DISABLE_VERSION_CHECK"), "1");
  EXPECT_EQ(notes.str(),
            "[SYSTEM] Detected flashinfer 0.2.1 with flashinfer-cubin 0.2.0; setting "
            "FLASHINFER_DISABLE_VERSION_CHECK=1 for this managed vllm process.\n");
}

TEST(NCCLLibrary, EngineEnvironmentLibraryGoesFirst) {
  testing::TempDir root;
  root.write("bin/vllm", "");
  root.write("lib/python3.11/site-packages/nvidia/nccl/lib/libnccl.so.2", "");
  const std::string nccl = root.join("lib/python3.11/site-packages/nvidia/nccl/lib");

  EXPECT_EQ(lookup(PreferVenvNCCLLibrary({"LD_LIBRARY_PATH=/old"}, root.join("bin/vllm")),
                   "LD_LIBRARY_PATH"),
            nccl + ":/old");
  // With no earlier value there must be no colon at the end, because the loader reads an empty
  // entry as the current folder. An environment without the library gets its list back unchanged.
  EXPECT_EQ(lookup(PreferVenvNCCLLibrary({"A=1"}, root.join("bin/vllm")), "LD_LIBRARY_PATH"), nccl);
  testing::TempDir bare;
  EXPECT_EQ(PreferVenvNCCLLibrary({"A=1"}, bare.join("bin/vllm")), (EnvList{"A=1"}));
}

// What the engines print for their version, as captured from them: the line
// that names the engine's own build must win over the compiler's and the GPU's
// numbers around it.
TEST(EngineVersion, RealVersionOutputsGiveTheEnginesOwnVersion) {
  struct Case {
    std::string what, output, want;
  };
  // For llama.cpp, 'version: 4748 (c392e5094)' becomes 'b4748 (c392e5094)', while a commit of
  // unknown is dropped, giving b0. Compiler versions such as 12.2.0 and the digits of a log time
  // must not be picked. For Ollama the server's version wins over the client's, which is used when
  // it is the one printed. Text without a version is returned trimmed.
  const std::vector<Case> cases = {
      {"llama.cpp b4748 CPU build (llama-server --version, stderr)",
       "version: 4748 (c392e5094)\n"
       "built with cc (Debian 12.2.0-14+deb12u1) 12.2.0 for x86_64-linux-gnu\n",
       "b4748 (c392e5094)"},
      {"llama.cpp newer CUDA build, backend lines first",
       "ggml_cuda_init: GGML_CUDA_FORCE_MMQ:    no\n"
       "ggml_cuda_init: GGML_CUDA_FORCE_CUBLAS: no\n"
       "ggml_cuda_init: found 1 CUDA devices:\n"
       "  Device 0: NVIDIA GeForce RTX 4090, compute capability 8.9, VMM: yes\n"
       "load_backend: loaded CUDA backend from /app/libggml-cuda.so\n"
       "load_backend: loaded CPU backend from /app/libggml-cpu-haswell.so\n"
       "version: 6001 (5aa1105d)\n"
       "built with cc (Ubuntu 11.4.0-1ubuntu1~22.04) 11.4.0 for x86_64-linux-gnu\n",
       "b6001 (5aa1105d)"},
      {"llama.cpp newer build, compiler named by id",
       "version: 7100 (d5bc1ad11)\nbuilt with GNU 13.3.0 for Linux x86_64\n", "b7100 (d5bc1ad11)"},
      {"llama.cpp built outside git",
       "version: 0 (unknown)\nbuilt with cc (GCC) 14.2.1 for x86_64-pc-linux-gnu\n", "b0"},
      {"ollama with its server running", "ollama version is 0.12.3\n", "0.12.3"},
      {"ollama without a server: the client's version after a warning",
       "Warning: could not connect to a running Ollama instance\n"
       "Warning: client version is 0.12.3\n",
       "0.12.3"},
      {"ollama server and client differ: the server's",
       "ollama version is 0.11.10\nWarning: client version is 0.12.3\n", "0.11.10"},
      {"vllm --version", "0.11.0\n", "0.11.0"},
      {"vllm --version after its platform log line",
       "INFO 10-14 09:31:02 [__init__.py:216] Automatically detected platform cuda.\n0.11.0\n",
       "0.11.0"},
      {"vllm CPU build", "0.10.1.1+cpu\n", "0.10.1.1+cpu"},
      {"vllm release candidate", "vllm 0.11.0rc2\n", "0.11.0rc2"},
      {"sglang package version", "0.5.3.post1\n", "0.5.3.post1"},
      {"sglang named", "sglang 0.5.1\n", "0.5.1"},
      {"nothing version-like", "  unknown build \n", "unknown build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parseVersionOutput(c.output), c.want);
  }
}

TEST(EngineVersion, RunsTheToolAndReadsItsVersion) {
  testing::FakeBin bin(true);
  // The version goes to standard error and another line to standard output, so reading standard
  // output alone would miss it.
  bin.add("llama-server",
          "echo 'load_backend: ok'; echo 'version: 4748 (c392e5094)' >&2;"
          " echo 'built with cc (Debian 12.2.0-14+deb12u1) 12.2.0 for x86_64-linux-gnu' >&2\n");
  // Succeeds just for the argument version, so the right result also proves how SGLang was asked.
  // A tool that fails or is not there gives an empty version instead of an error.
  bin.add("sglang", "[ \"$1\" = version ] && echo 'sglang 0.5.1' || exit 3\n");
  bin.add("ollama", "exit 1\n");
  auto noScan = [] { return core::Result<hardware::Host>(hardware::Host{}); };
  EXPECT_EQ(detectCommandVersion("llama-server", {}, noScan), "b4748 (c392e5094)");
  EXPECT_EQ(detectCommandVersion("sglang", {}, noScan), "0.5.1");
  EXPECT_EQ(detectCommandVersion("ollama", {}, noScan), "");
  EXPECT_EQ(detectCommandVersion("vllm", {}, noScan), "");
}

// The installed llama-server's own --help decides how flash attention is
// spelled: build b4748 prints a switch, newer builds on|off|auto (here on
// standard error, as some builds print their usage).
TEST(EngineHelp, TheInstalledBuildsHelpTellsTheFlashAttentionForm) {
  // The first two scripts exit with 2 unless their first argument is --help, so they check the
  // question as well as the answer. The last one prints the switch form but then fails, so its
  // output does not count and Value is expected.
  struct Case {
    std::string name, script;
    FlashAttnForm want;
  } cases[] = {
      {"older build",
       "[ \"$1\" = --help ] || exit 2\n"
       "echo '-c,    --ctx-size N                     size of the prompt context'\n"
       "echo '-fa,   --flash-attn                     enable Flash Attention (default: "
       "disabled)'\n",
       FlashAttnForm::Switch},
      {"newer build",
       "[ \"$1\" = --help ] || exit 2\n"
       "echo \"-fa,   --flash-attn [on|off|auto]       set Flash Attention use ('on', 'off', or "
       "'auto', default: 'auto')\" >&2\n",
       FlashAttnForm::Value},
      {"help that fails", "echo '-fa,   --flash-attn                     enable'; exit 1\n",
       FlashAttnForm::Value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBin bin(true);
    bin.add("llama-server", c.script);
    std::ostringstream err;
    const std::string help = DefaultRunner(settings::Settings{}, err).EngineHelp("llama-server");
    EXPECT_EQ(flashAttnFormFromHelp(help), c.want) << help;
  }
  testing::FakeBin nothing(true);
  std::ostringstream err;
  EXPECT_EQ(DefaultRunner(settings::Settings{}, err).EngineHelp("llama-server"), "");
}

TEST(ExecutableLookup, FallsBackToTheProductEnvironments) {
  testing::TempDir home;
  // The product environments are looked for under HOME, so it points at a temporary folder and the
  // user's own installs play no part.
  testing::EnvGuard env("HOME", home.path());
  const std::string venvSGLang = home.write(".venv-sglang/bin/sglang", "", 0755);
  const std::string vllmHF = home.write(".venv-vllm/bin/hf", "", 0755);
  const auto missing = [](const std::string& name) -> core::Result<std::string> {
    return core::fail(core::errorf("exec: {}: not found", core::quote(name)));
  };

  EXPECT_EQ(lookPathWithVLLMMetalFallback("sglang", missing).value(), venvSGLang);
  // Asked for huggingface-cli, the lookup also accepts the tool under the name hf.
  EXPECT_EQ(lookPathWithVLLMMetalFallback("huggingface-cli", missing).value(), vllmHF);
  // The vLLM environment exists but holds no vllm, so the error of the first lookup is handed back
  // unchanged.
  auto none = lookPathWithVLLMMetalFallback("vllm", missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "exec: \"vllm\": not found");

  // "hf" wins over "huggingface-cli" on the search path.
  auto both = [](const std::string& name) -> core::Result<std::string> {
    return "/usr/bin/" + name;
  };
  EXPECT_EQ(lookPathWithVLLMMetalFallback("huggingface-cli", both).value(), "/usr/bin/hf");

  // SGLang inside the shared vLLM environment is refused; the own one is used.
  auto shared = [](const std::string& name) -> core::Result<std::string> {
    return "/h/.venv-vllm/bin/" + name;
  };
  EXPECT_EQ(lookPathWithVLLMMetalFallback("sglang", shared).value(), venvSGLang);
  std::filesystem::remove(venvSGLang);
  // With SGLang's own environment gone there is nothing to fall back to. The shared one is still
  // refused, and the error tells the user which command to run.
  auto refused = lookPathWithVLLMMetalFallback("sglang", shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "sglang in shared vLLM environment \"/h/.venv-vllm\" is unsupported; run korvanta "
            "doctor --auto-fix-deps --engine-type=sglang");
}

TEST(ExecutableLookup, FindsWhatTheRepairInstalledOnAHostWithoutGPU) {
  testing::TempDir home;
  testing::EnvGuard env("HOME", home.path());
  const auto missing = [](const std::string& name) -> core::Result<std::string> {
    return core::fail(core::errorf("exec: {}: not found", core::quote(name)));
  };
  // doctor --auto-fix-deps --allow-cpu-only installs into the -cpu environments.
  for (std::string rel : {".venv-vllm-cpu/bin/vllm", ".venv-vllm-cpu/bin/modelscope",
                          ".venv-sglang-cpu/bin/sglang"}) {
    SCOPED_TRACE(rel);
    const std::string exe = home.write(rel, "", 0755);
    auto found =
        lookPathWithVLLMMetalFallback(std::filesystem::path(rel).filename().string(), missing);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, exe);
  }
}

TEST(EngineInstall, ExternallyManagedPythonIsRetriedWithBreakSystemPackages) {
  testing::FakeBin bin(true);
  // Logs its arguments, then fails with the externally-managed message unless
  // --break-system-packages is among them. That makes the first try fail and the second succeed.
  bin.add("uv", "echo \"$@\" >> " + bin.dir().join("calls") +
                    "\n"
                    "case \"$*\" in *--break-system-packages*) exit 0;; esac\n"
                    "echo 'error: The interpreter is externally-managed'; exit 1\n");
  std::ostringstream err;
  Runner r = DefaultRunner(settings::Settings{}, err);
  auto cmd = r.InstallSGLang();
  ASSERT_TRUE(cmd) << cmd.error().message();
  // The command returned is the one that worked, not the first one tried. The call log below shows
  // both runs in order and that there was no third.
  EXPECT_EQ(*cmd, (std::vector<std::string>{"uv", "pip", "install", "--system", "--upgrade",
                                            "--break-system-packages", "sglang[all]"}));
  EXPECT_NE(err.str().find("[SYSTEM] PEP 668 externally managed Python detected. Retrying install "
                           "with --break-system-packages..."),
            std::string::npos);
  EXPECT_EQ(core::readFile(bin.dir().join("calls")).value(),
            "pip install --system --upgrade sglang[all]\n"
            "pip install --system --upgrade --break-system-packages sglang[all]\n");
}

TEST(EngineInstall, OtherFailuresCarryTheCommandOutput) {
  testing::FakeBin bin(true);
  bin.add("uv", "echo 'No space left on device'; exit 2\n");
  std::ostringstream err;
  auto res = DefaultRunner(settings::Settings{}, err).InstallVLLM();
  ASSERT_FALSE(res);
  // The message has just the exit status; the tool's own words travel in CommandError, which
  // core::as finds in the error.
  const auto* ce = core::as<CommandError>(res.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Output, "No space left on device\n");
  EXPECT_EQ(res.error().message(), "uv failed: exit status 2");

  testing::FakeBin nothing(true);
  auto none = DefaultRunner(settings::Settings{}, err).InstallVLLM();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no Python or uv executable found to install vllm");
}

TEST(EngineInstall, UpgradesTheEngineInItsOwnEnvironment) {
  testing::TempDir home;
  testing::EnvGuard env("HOME", home.path());
  testing::FakeBin bin(true);
  const std::string calls = bin.dir().join("calls");
  // Each system tool logs a line beginning with system, so a single use of one of them instead of
  // the environment's own python is visible in the log.
  for (const char* system : {"uv", "python3", "python"}) {
    bin.add(system, std::string("echo system ") + system + " \"$@\" >> " + calls + "\n");
  }
  home.write(".venv-vllm/bin/vllm", "#!/bin/sh\n", 0755);
  const std::string python =
      home.write(".venv-vllm/bin/python", "#!/bin/sh\necho venv \"$@\" >> " + calls + "\n", 0755);
  std::ostringstream err;
  auto cmd = DefaultRunner(settings::Settings{}, err).InstallVLLM();
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(*cmd, (std::vector<std::string>{python, "-m", "pip", "install", "--upgrade", "vllm"}));
  // The metadata repair after a vLLM install asks the same interpreter.
  const std::string ran = core::readFile(calls).value_or("");
  EXPECT_TRUE(ran.starts_with("venv -m pip install --upgrade vllm\n")) << ran;
  EXPECT_EQ(ran.find("system"), std::string::npos) << ran;
}

TEST(EngineInstall, EndsWithTheCommandsContext) {
  testing::FakeBin bin(true);
  const std::string fifo = makeFifo(bin.dir().join("started"));
  // Writes its process id, then execs sleep so that the same id belongs to the long-running
  // program. Seeing that id end proves that the cancelled child is gone and not left running.
  bin.add("uv", "echo $$ > " + fifo + "\nexec /bin/sleep 1000\n");
  std::ostringstream err;
  DefaultRunnerOptions o;
  o.err = &err;
  o.ctx = core::Context::withCancel(core::Context::background());
  Runner r = DefaultRunner(o);
  // InstallVLLM blocks this thread, so the cancel comes from another. Reading the FIFO waits until
  // the script runs, which keeps the cancel from arriving before there is a child to end.
  std::thread interrupt([&] {
    const pid_t pid = std::stoi(readFifoLine(fifo));
    o.ctx.cancel();
    EXPECT_TRUE(testprobe::processEnds(pid));
  });
  auto res = r.InstallVLLM();
  // Joined before the first ASSERT, because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the program.
  interrupt.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::is(res.error(), core::Canceled())) << res.error().message();
}

TEST(ServerWatch, SeesTheServerExitWithItsStatus) {
  struct Case {
    std::string name;
    std::string line;
    std::string status;
  } cases[] = {{"exit", "echo 'INFO starting'; exit 3", "exit status 3"},
               {"signal", "kill -TERM $$", "signal: terminated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    Runner r = DefaultRunner(settings::Settings{}, err);
    // Nothing has been started yet, so there is nothing to watch.
    EXPECT_FALSE(r.WatchServer());
    auto stop = r.StartCustomServer(c.line);
    ASSERT_TRUE(stop) << stop.error().message();
    auto watch = r.WatchServer();
    ASSERT_TRUE(watch);
    // Waits for the end before asking for the status. A server that ends by itself gives an error
    // here, with the exit code or the signal in its text.
    watch->ended.wait();
    auto status = watch->status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.status);
    (void)(*stop)();
  }
}

TEST(ServerStart, OllamaServeRunsInThePreparedEnvironment) {
  testing::FakeBin bin;
  const std::string fifo = makeFifo(bin.dir().join("ready"));
  // The output lines come before the write to the FIFO, so once the test has read from it both
  // have been printed, and the server can be stopped without losing them.
  bin.add("ollama",
          "echo \"args=$*\"; echo \"alloc=$PYTORCH_CUDA_ALLOC_CONF host=$VLLM_HOST_IP\"\n"
          "echo up > " +
              fifo + "\nexec sleep 1000\n");
  // Set in the program's own environment and expected to reach the server unchanged, while
  // VLLM_HOST_IP is added for it by the runner.
  testing::EnvGuard env("PYTORCH_CUDA_ALLOC_CONF", "mine");
  std::ostringstream err, echo;
  DefaultRunnerOptions o;
  o.err = &err;
  o.scanHost = [] { return core::Result<hardware::Host>(hardware::Host{}); };
  Runner r = DefaultRunner(o);
  r.ConfigureLogging(LogMode::Detail, &echo);

  auto stop = r.StartServer({"ollama-serve"}, {});
  ASSERT_TRUE(stop) << stop.error().message();
  readFifoLine(fifo);
  (void)(*stop)();
  const std::string want = "args=serve\nalloc=mine host=127.0.0.1\n";
  // With Detail logging the output is both stored and copied to the configured stream.
  EXPECT_EQ(r.LastServerOutput(), want);
  EXPECT_EQ(echo.str(), want);
}

// A run's own variables (an Ollama server's models folder) reach its server
// and nothing else: the program's environment, which benchmarks on other
// threads share, stays as it was, the user's own setting included.
TEST(ServerStart, RunVariablesGoToTheServerNotTheProgram) {
  testing::FakeBin bin;
  const std::string fifo = makeFifo(bin.dir().join("ready"));
  bin.add("ollama", "echo \"models=$OLLAMA_MODELS\"\necho up > " + fifo + "\nexec sleep 1000\n");
  testing::EnvGuard env("OLLAMA_MODELS", "/the/users/own");
  std::ostringstream err;
  DefaultRunnerOptions o;
  o.err = &err;
  o.scanHost = [] { return core::Result<hardware::Host>(hardware::Host{}); };
  Runner r = DefaultRunner(o);

  // The second argument holds NAME=value pairs for this server, and they win over the same name in
  // the program's environment.
  auto stop = r.StartServer({"ollama-serve"}, {"OLLAMA_MODELS=/models/ollama"});
  ASSERT_TRUE(stop) << stop.error().message();
  readFifoLine(fifo);
  (void)(*stop)();
  EXPECT_EQ(r.LastServerOutput(), "models=/models/ollama\n");
  EXPECT_EQ(core::lookupEnv("OLLAMA_MODELS"), "/the/users/own");
}

TEST(ServerStart, SimpleLoggingKeepsServerOutputOffTheLog) {
  testing::FakeBin bin;
  const std::string fifo = makeFifo(bin.dir().join("ready"));
  std::ostringstream err, echo;
  DefaultRunnerOptions o;
  o.err = &err;
  Runner r = DefaultRunner(o);
  r.ConfigureLogging(LogMode::Simple, &echo);
  auto stop = r.StartCustomServer("echo hello; echo up > " + fifo + "; exec sleep 1000");
  ASSERT_TRUE(stop);
  readFifoLine(fifo);
  (void)(*stop)();
  // Simple logging keeps both streams silent, but the output is still stored and can be read
  // afterwards.
  EXPECT_EQ(r.LastServerOutput(), "hello\n");
  EXPECT_EQ(echo.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST(ServerStart, MissingEngineIsAStartError) {
  testing::TempDir home;
  // The empty HOME rules out the fallback environments and the empty FakeBin the search path, so
  // the lookup finds no llama-server and its error is what the caller gets.
  testing::EnvGuard env("HOME", home.path());
  testing::FakeBin bin(true);
  std::ostringstream err;
  auto stop = DefaultRunner(settings::Settings{}, err).StartServer({"--model", "x.gguf"}, {});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "exec: \"llama-server\": executable file not found in $PATH");
}

}  // namespace
}  // namespace korvanta::bench
