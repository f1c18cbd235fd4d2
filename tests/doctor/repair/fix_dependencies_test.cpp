/*
 * Runs the dependency repair on a FakeMachine and compares the logged commands, the report text
 * and the returned status. A test adds the tools that should exist, sets switches such as headers,
 * cudaHome, china and terminal, calls fix or fixEngine, and then reads the log. A tool that was
 * not added is missing from PATH, which is how a host without a package manager is expressed. A
 * command run through sudo shows up twice, first as the sudo line and then as the tool's own line,
 * because the fake sudo logs and then executes what it was given.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/files.h"
#include "doctor/repair/repair.h"
#include "fake_machine.h"

namespace korvanta::doctor {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;
using Calls = std::vector<std::string>;

// Just the fields these tests vary. A GPU count of zero makes the vLLM and SGLang repairs ask for
// CPU-only consent.
hardware::Host host(std::string os, int gpus) {
  hardware::Host h;
  h.OS = std::move(os);
  h.GPUCount = gpus;
  return h;
}

// A package manager whose "install ... python3 ..." puts a working python3 on
// the search path, as the real one would.
void installsPython(FakeMachine& m, const std::string& manager) {
  // The arguments are padded with spaces so that python3 matches as a whole word. "install -y
  // python3 python3-pip" triggers the copy, while a later "install -y python3-dev build-essential"
  // does not.
  m.tool(manager, "case \" $* \" in *' python3 '*|*' python '*) /bin/cp " +
                      m.bin.dir().join("python3.next") + " " + m.bin.path() + "/python3;; esac\n");
  // Kept under another name so that the search does not find a python3 before the manager has
  // copied it into place.
  m.bin.dir().write("python3.next", "#!/bin/sh\n" + m.pythonBody("Python 3.11.4"), 0755);
}

// The outcome of one repair: its status and the full text it wrote.
struct Repair {
  core::Status status;
  std::string report;
};

// Builds a new RepairEnv for the call, but that environment refers back to the machine for its
// answers, switches and child variables. The machine must therefore outlive the call, and a second
// call on the same machine appends to the same log.
Repair fix(FakeMachine& m, std::string_view engine, const hardware::Host& h,
           std::string_view source = "huggingface", bool cpuOnly = false) {
  std::ostringstream w;
  auto env = m.repairEnv();
  auto st = fixDependencies(env, w, source, engine, cpuOnly, h);
  return {st, w.str()};
}

// Runs the engine step alone, without the Python and model hub steps of fixDependencies. The
// engine name may be spelled in different ways.
Repair fixEngine(FakeMachine& m, std::string_view engine, const hardware::Host& h) {
  std::ostringstream w;
  auto env = m.repairEnv();
  auto st = fixEngineDependency(env, w, engine, h);
  return {st, w.str()};
}

TEST(FixDependencies, DebianHostInstallsPythonThenBuildsTheGPUEnvironment) {
  FakeMachine m;
  m.sudo();
  installsPython(m, "apt-get");
  // The switch stays false even after the fake install, so the repair is also shown to carry on
  // without checking that the headers really arrived, or at least without failing over it.
  m.headers = false;
  m.cudaHome = "/opt/fake-cuda";
  auto r = fix(m, "vllm", host("linux", 1));
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.report;
  // The order matters: Python must exist before the environment is created, and headers and ninja
  // come before the engine. The Python install calls apt-get by full path and the header install
  // by bare name, which is why the sudo lines differ while the tool's own lines look alike. The
  // closing -c call is the TorchCodec check; the fake exits with 3 there because no codec file
  // exists, and no FFmpeg install follows.
  EXPECT_EQ(m.calls(), (Calls{
                           "sudo $BIN/apt-get update",
                           "apt-get update",
                           "sudo $BIN/apt-get install -y python3 python3-pip python3-venv",
                           "apt-get install -y python3 python3-pip python3-venv",
                           "python3 --version",
                           "sudo apt-get update -qq",
                           "apt-get update -qq",
                           "sudo apt-get install -y python3-dev build-essential",
                           "apt-get install -y python3-dev build-essential",
                           "python3 -m venv $HOME/.venv-vllm",
                           "pip install ninja",
                           "pip install huggingface_hub",
                           "pip install --upgrade vllm",
                           "venv-python3 -c",
                       }));
  // The detected toolkit folder is handed to later commands through the child variables, not
  // through the environment of the test process.
  EXPECT_EQ(m.setVars(), (Calls{"CUDA_HOME=/opt/fake-cuda"}));
  // These lines are looked up one by one, so the loop checks their presence but not their order;
  // the order is covered by the command log above.
  for (auto line : {
           "\n\033[1m1. Virtual Environment Setup:\033[0m\n",
           "   [!] A functional Python (>= 3.9) was not found on your system.\n",
           "   [→] Python not found on system. Attempting to install Python...\n",
           "   [→] Installing Python via apt-get...\n",
           "   \033[32m[✓]\033[0m Python installed successfully!\n",
           "   [→] Python development headers (Python.h) are missing. Attempting installation...\n",
           "   [→] Installing Python development headers (python3-dev / python3-devel)...\n",
           "   $ sudo apt-get install -y python3-dev build-essential\n",
           "   [→] Creating virtual environment at: ",
           "   \033[32m[✓]\033[0m Virtual environment created successfully!\n",
           "   [→] Installing ninja build system for CUDA JIT compilation...\n",
           "   \033[32m[✓]\033[0m Ninja Build System installed successfully!\n",
           "\n\033[1m2. Installing Model Hub CLI Tools:\033[0m\n",
           "   [→] Installing Hugging Face Hub...\n",
           "   \033[32m[✓]\033[0m HuggingFace Hub installed successfully!\n",
           "\n\033[1m3. Installing Inference Engine (vLLM):\033[0m\n",
           "   [→] Installing the latest compatible vllm release and its dependencies...\n",
           "   \033[32m[✓]\033[0m vllm installed successfully!\n",
       }) {
    EXPECT_TRUE(r.report.contains(line)) << line << "\n--- report:\n" << r.report;
  }
}

// Differs from the Debian case in three ways: dnf runs no separate update, modelscope replaces
// huggingface_hub, and cudaHome is left empty. Detection therefore finds no toolkit before or
// after the cuda-toolkit install, and the repair goes on with a warning.
TEST(FixDependencies, FedoraHostUsesDnfForPythonHeadersAndCUDA) {
  FakeMachine m;
  m.sudo();
  installsPython(m, "dnf");
  m.headers = false;
  auto r = fix(m, "sglang", host("linux", 2), "modelscope");
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.report;
  EXPECT_EQ(m.calls(), (Calls{
                           "sudo $BIN/dnf install -y python3 python3-pip",
                           "dnf install -y python3 python3-pip",
                           "python3 --version",
                           "sudo dnf install -y python3-devel gcc gcc-c++",
                           "dnf install -y python3-devel gcc gcc-c++",
                           "sudo dnf install -y cuda-toolkit",
                           "dnf install -y cuda-toolkit",
                           "python3 -m venv $HOME/.venv-sglang",
                           "pip install ninja",
                           "pip install modelscope",
                           "pip install --upgrade openai>=1.66.0 sglang[all]",
                           "venv-python3 -c",
                       }));
  // No toolkit turned up after the install: a warning, not a failure.
  EXPECT_TRUE(
      r.report.contains("   \033[1m\033[33m[!] Warning: Could not install CUDA Toolkit "
                        "automatically: CUDA toolkit installation completed, but nvcc could not be "
                        "found; set CUDA_HOME and retry\033[0m\n"))
      << r.report;
  EXPECT_TRUE(r.report.contains("   \033[32m[✓]\033[0m SGLang installed successfully!\n"));
}

// Homebrew runs without sudo, and neither CUDA nor ninja steps appear although the host reports a
// GPU. The environment also has its own folder name, .venv-vllm-metal.
TEST(FixDependencies, MacOSHostUsesHomebrew) {
  FakeMachine m;
  installsPython(m, "brew");
  auto r = fix(m, "vllm", host("darwin", 1), "modelscope");
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.report;
  EXPECT_EQ(m.calls(), (Calls{
                           "brew install python",
                           "python3 --version",
                           "python3 -m venv $HOME/.venv-vllm-metal",
                           "pip install modelscope",
                           "pip install --upgrade vllm",
                           "venv-python3 -c",
                       }));
  EXPECT_TRUE(r.report.contains("   [→] Installing Python via Homebrew...\n"));

  // Both engines install through a formula of the same name. A new machine per round keeps the
  // logs apart, so exactly one brew call is expected.
  for (auto [engine, formula] : {std::pair{"ollama", "ollama"}, {"llama.cpp", "llama.cpp"}}) {
    SCOPED_TRACE(engine);
    FakeMachine mac;
    mac.tool("brew");
    auto e = fixEngine(mac, engine, host("darwin", 1));
    ASSERT_TRUE(e.status) << e.status.error().message();
    EXPECT_EQ(mac.calls(), (Calls{std::string("brew install ") + formula}));
    EXPECT_TRUE(e.report.contains(std::string("\n\033[1m3. Installing Inference Engine (") +
                                  engine + "):\033[0m\n"));
  }
}

// First a full repair, which stops at the missing Python before it gets to any later step. Then
// the engine step on machines that lack the installer it would use: curl for Ollama on Linux, brew
// on macOS and winget on Windows. The result is a message with manual instructions and an empty
// log.
TEST(FixDependencies, HostWithoutPackageManagerRunsNothing) {
  FakeMachine m;
  auto r = fix(m, "llama.cpp", host("linux", 0));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "failed to auto-install Python: no supported package manager found (apt-get, dnf, "
            "yum). Please install python3 manually");
  EXPECT_EQ(m.calls(), Calls{});

  struct Case {
    std::string engine, os, message;
  };
  for (const auto& c : std::vector<Case>{
           {"ollama", "linux",
            "could not auto-install Ollama. Please download and install it manually from "
            "https://ollama.com/download"},
           {"ollama", "darwin",
            "could not auto-install Ollama. Please download and install it manually from "
            "https://ollama.com/download"},
           {"llamacpp", "windows",
            "could not auto-install llama.cpp. Please download llama-server binary from "
            "https://github.com/ggml-org/llama.cpp/releases"},
       }) {
    SCOPED_TRACE(c.engine + " on " + c.os);
    FakeMachine bare;
    auto e = fixEngine(bare, c.engine, host(c.os, 0));
    ASSERT_FALSE(e.status);
    EXPECT_EQ(e.status.error().message(), c.message);
    EXPECT_EQ(bare.calls(), Calls{});
  }
}

// Checks that the manager's exit status reaches the message and that nothing runs after the failed
// install.
TEST(FixDependencies, FailingPackageManagerStopsTheRepair) {
  struct Case {
    std::string manager, message;
  };
  for (const auto& c : std::vector<Case>{
           {"apt-get",
            "failed to auto-install Python: failed to install Python via apt-get: exit "
            "status 100"},
           {"dnf",
            "failed to auto-install Python: failed to install Python via dnf: exit status "
            "100"},
           {"yum",
            "failed to auto-install Python: failed to install Python via yum: exit status "
            "100"},
       }) {
    SCOPED_TRACE(c.manager);
    FakeMachine m;
    m.sudo();
    // Fails on each call, the apt-get update included. The error still names the install, and the
    // install is the last logged call, so a failed update alone does not end the repair.
    m.failingTool(c.manager, 100);
    auto r = fix(m, "vllm", host("linux", 1));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.message);
    auto calls = m.calls();
    ASSERT_FALSE(calls.empty());
    // The failed install is the last thing that ran.
    EXPECT_TRUE(calls.back().starts_with(c.manager + " install -y python3")) << calls.back();
    EXPECT_FALSE(r.report.contains("Creating virtual environment"));
  }
}

// The refusal comes before the first report line and the first command, even though a working
// Python is present. Mixed case and the sg-lang spelling must not slip past the check.
TEST(FixDependencies, GPULessPythonEngineNeedsConsentBeforeAnything) {
  for (auto engine : {"vllm", "SGLang", "sg-lang"}) {
    SCOPED_TRACE(engine);
    FakeMachine m;
    m.python();
    auto r = fix(m, engine, host("linux", 0));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(),
              "no usable GPU runtime detected; repair the GPU driver/runtime, or explicitly "
              "approve a CPU-only test with --allow-cpu-only");
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(m.calls(), Calls{});
  }
  FakeMachine m;
  m.python();
  // The last argument is the explicit consent. The CPU-only environment lives in a folder of its
  // own, so it does not mix with the GPU one.
  auto r = fix(m, "vllm", host("linux", 0), "huggingface", true);
  ASSERT_TRUE(r.status) << r.report;
  EXPECT_TRUE(fs::exists(m.home.join(".venv-vllm-cpu/bin/python3")));
}

// Succeeds on a machine with no Python and no installer at all, because this path neither sets up
// an environment nor installs the engine; that is left to fixEngineDependency.
TEST(FixDependencies, OllamaSkipsPython) {
  FakeMachine m;
  auto r = fix(m, "Ollama", host("linux", 1));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.report,
            "\n\033[1m1. Python Environment:\033[0m\n"
            "   \033[32m[✓]\033[0m Skipped: Ollama manages model downloads without Python.\n");
  EXPECT_EQ(m.calls(), Calls{});
}

TEST(FixDependencies, ValidEnvironmentIsKeptAndAnOldOneIsReplaced) {
  FakeMachine m;
  m.python();
  const std::string venv = m.home.join(".venv-model-tools");
  // A valid environment: nothing is created.
  m.createVenv(venv);
  // Two version checks are expected, one for the system Python and one for the interpreter inside
  // the environment. There is no "-m venv" call, since the environment passes.
  auto r = fix(m, "llama.cpp", host("linux", 0));
  ASSERT_TRUE(r.status) << r.report;
  EXPECT_EQ(m.calls(),
            (Calls{"python3 --version", "venv-python3 --version", "pip install huggingface_hub"}));
  EXPECT_TRUE(r.report.contains("Virtual environment already exists and is valid at: " + venv));

  // Python 3.8 inside, and a link to a Python removed since: repaired in place.
  // The folder is also llama.cpp's install root: the releases, a server the
  // user put in bin and any other file stay.
  FakeMachine old;
  old.python();
  const std::string oldVenv = old.home.join(".venv-model-tools");
  // These two scripts do not log, so the check of the old interpreter leaves no trace in the
  // calls. The logged "pip install modelscope" at the end thus also proves that the old pip was
  // replaced.
  old.bin.dir().write("venv/bin/python3", "#!/bin/sh\necho 'Python 3.8.10'\n", 0755);
  old.bin.dir().write("venv/bin/pip", "#!/bin/sh\n", 0755);
  fs::create_directories(oldVenv);
  fs::copy(old.bin.dir().join("venv"), oldVenv, fs::copy_options::recursive);
  fs::create_symlink("/nonexistent/python3.8", oldVenv + "/bin/python3.8");
  old.bin.dir().write("stale", "");
  fs::copy_file(old.bin.dir().join("stale"), oldVenv + "/stale-file");
  old.home.write(".venv-model-tools/bin/llama-server", "my own build", 0755);
  old.home.write(".venv-model-tools/llama.cpp/b4242/build/bin/llama-server", "a release", 0755);
  r = fix(old, "llama.cpp", host("linux", 0), "modelscope");
  ASSERT_TRUE(r.status) << r.report;
  EXPECT_TRUE(r.report.contains(
      "   [→] Outdated, corrupt, or broken virtual environment detected. Repairing "
      "it in place (everything else in the folder is kept): " +
      oldVenv + "...\n"));
  EXPECT_TRUE(fs::exists(oldVenv + "/stale-file"));
  EXPECT_EQ(*core::readFile(oldVenv + "/bin/llama-server"), "my own build");
  EXPECT_EQ(*core::readFile(oldVenv + "/llama.cpp/b4242/build/bin/llama-server"), "a release");
  // Asks about the link itself. fs::exists follows links and would report false for this dangling
  // one even if it were still there.
  EXPECT_FALSE(fs::is_symlink(oldVenv + "/bin/python3.8"));
  EXPECT_EQ(old.calls(), (Calls{"python3 --version", "python3 -m venv $HOME/.venv-model-tools",
                                "pip install modelscope"}));
}

TEST(FixDependencies, VirtualenvFallbackWithTheMirror) {
  FakeMachine m;
  // venv is missing; pip install --user fails; virtualenv works.
  m.tool("python3",
         "case \"$1 $2 $3\" in\n  --version*) echo 'Python 3.10.12';;\n"
         "  '-m venv '*) exit 1;;\n  '-m pip config') exit 1;;\n"
         "  '-m pip install') case \" $* \" in *' --user '*) exit 1;; esac;;\n"
         "  '-m virtualenv '*) " +
             m.makeVenv("$3") + ";;\nesac\n");
  // Without a terminal nothing is asked, and the mirror is used by default.
  m.china = true;
  auto r = fix(m, "llama.cpp", host("linux", 0));
  ASSERT_TRUE(r.status) << r.report;
  const std::string index = "https://pypi.tuna.tsinghua.edu.cn/simple";
  // Asking for the host's index fails, so the mirror is chosen. While the environment has no pip
  // of its own, virtualenv is installed with the mirror passed by -i, first with --user and then,
  // as that fails, without it. Once the environment exists, the mirror is written to its pip
  // configuration, so the last install needs no -i.
  EXPECT_EQ(m.calls(), (Calls{
                           "python3 --version",
                           "python3 -m pip config get global.index-url",
                           "python3 --version",
                           "python3 -m venv $HOME/.venv-model-tools",
                           "python3 -m pip install -i " + index + " --user virtualenv",
                           "python3 -m pip install -i " + index + " virtualenv",
                           "python3 -m virtualenv $HOME/.venv-model-tools",
                           "pip config set global.index-url " + index,
                           "pip install huggingface_hub",
                       }));
  EXPECT_TRUE(
      r.report.contains("   [→] python3-venv module is not available. Attempting to install and "
                        "use 'virtualenv' as a fallback...\n"));
  EXPECT_TRUE(r.report.contains("   [→] Configuring virtualenv pip to use Tsinghua mirror...\n"));

  FakeMachine broken;
  // Answers the version question and fails everything else, so venv and the virtualenv fallback
  // both fail. The final error carries the exit status and a hint about python3-venv.
  broken.tool("python3", "case \"$1\" in --version) echo 'Python 3.10.12';; *) exit 1;; esac\n");
  r = fix(broken, "llama.cpp", host("linux", 0));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "failed to create virtual environment: exit status 1 (ensure python3-venv is installed "
            "on Linux)");
}

// The two questions have opposite defaults: yes for the pip mirror, which affects the new
// environment, and no for the APT sources, which belong to the system. Without a terminal the same
// defaults apply silently.
TEST(FixDependencies, PromptsOnlyOnATerminalWithTheirDefaults) {
  struct Case {
    std::string name;
    bool terminal;
    std::string answers;
    bool pipMirror;  // pip config set with the mirror ran
    bool aptSwitch;  // APT sources were rewritten
  };
  // Answers are read one line per question, pip first. "n\nYES\n" therefore declines the pip
  // mirror and accepts the APT change, which also shows that an upper-case yes counts. End of
  // input acts like an empty line.
  for (const auto& c : std::vector<Case>{
           {"no terminal: pip mirror, no APT change", false, "", true, false},
           {"empty answers: pip yes, APT no", true, "\n\n", true, false},
           {"pip no, APT yes", true, "n\nYES\n", false, true},
           {"end of input: pip yes, APT no", true, "", true, false},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.sudo();
    m.tool("apt-get");
    m.python();
    m.china = true;
    m.terminal = c.terminal;
    // The repair reads from this stream, so it must be filled before fix is called.
    m.answers.str(c.answers);
    const std::string sources =
        m.root.write("etc/apt/sources.list", "deb http://archive.ubuntu.com/ubuntu jammy main\n");
    auto r = fix(m, "llama.cpp", host("linux", 0));
    ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.report;
    const auto calls = m.calls();
    const bool setMirror =
        std::find(calls.begin(), calls.end(),
                  "pip config set global.index-url https://pypi.tuna.tsinghua.edu.cn/simple") !=
        calls.end();
    EXPECT_EQ(setMirror, c.pipMirror);
    // The backup beside the sources file is the sign that the sources were rewritten. The file
    // lives below the machine's root folder, so the system's own /etc is not touched.
    EXPECT_EQ(fs::exists(sources + ".bak"), c.aptSwitch);
    EXPECT_EQ(r.report.contains("Would you like to use Tsinghua PyPI mirror"), c.terminal);
    EXPECT_EQ(r.report.contains("[?] Detect you are on Linux and in China Mainland. Would you like "
                                "to change system package sources to use a China Mainland mirror "
                                "(Tsinghua APT mirror)? [y/N]: "),
              c.terminal);
  }
}

// With a terminal the Python install needs a yes; the Debian test shows that it goes ahead unasked
// without one. The report has to end at the question, so nothing was attempted after the answer.
TEST(FixDependencies, DeclinedPythonInstallFailsWithoutInstalling) {
  FakeMachine m;
  m.sudo();
  m.tool("apt-get");
  m.terminal = true;
  m.answers.str("no\n");
  auto r = fix(m, "llama.cpp", host("linux", 0));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "Python installation was declined by the user. Please install Python (>= 3.9) "
            "manually");
  EXPECT_TRUE(
      r.report.ends_with("   [?] Do you want to automatically install/upgrade Python? "
                         "[y/N]: "));
  EXPECT_EQ(m.calls(), Calls{});
}

TEST(FixDependencies, InstalledPythonThatCannotBeFoundFails) {
  FakeMachine m;
  m.sudo();
  m.tool("apt-get");  // "installs" without providing python3
  // The manager exits with zero, yet the search is repeated afterwards and still finds nothing.
  // The message joins both facts: the install ran, and the interpreter is missing.
  auto r = fix(m, "llama.cpp", host("linux", 0));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "Python was installed but could not be located on PATH or common directories: python "
            "executable (>=3.9) not found on PATH or common directories");
}

TEST(FixDependencies, EngineInstallFailuresNameTheEngine) {
  struct Case {
    std::string engine, os, message;
    Calls installs;
  };
  // vLLM gets a second attempt with --force-reinstall and fails when that one fails too, whereas
  // SGLang is tried once. On Windows the vLLM message also explains the platform limits before
  // giving the root cause.
  for (const auto& c : std::vector<Case>{
           {"vllm",
            "linux",
            "failed to install vllm: exit status 1",
            {"pip install --upgrade vllm", "pip install --force-reinstall --upgrade vllm"}},
           {"vllm",
            "windows",
            "failed to install vllm on Windows. Note: vLLM requires Linux/macOS or WSL2. Root "
            "cause: exit status 1",
            {"pip install --upgrade vllm", "pip install --force-reinstall --upgrade vllm"}},
           {"sglang",
            "linux",
            "failed to install sglang: exit status 1",
            {"pip install --upgrade openai>=1.66.0 sglang[all]"}},
       }) {
    SCOPED_TRACE(c.engine + " on " + c.os);
    FakeMachine m;
    m.python();
    m.cudaHome = "/opt/cuda";
    // Windows keeps its environment tools under Scripts; the fake makes both.
    m.bin.dir().write(
        "pip-fails",
        "#!/bin/sh\n" + m.logLine("pip") +
            "case \"$1 $2\" in 'install ninja'|'install huggingface_hub') exit 0;; esac\nexit 1\n",
        0755);
    // Creates an environment whose pip accepts ninja and huggingface_hub and rejects everything
    // else, so the repair gets as far as the engine and fails there.
    m.tool("python3",
           "case \"$1\" in --version) echo 'Python 3.11.4';; -m) /bin/mkdir -p \"$3/bin\" "
           "\"$3/Scripts\"; /bin/cp " +
               m.bin.dir().join("pip-fails") + " \"$3/bin/pip\"; /bin/cp " +
               m.bin.dir().join("pip-fails") + " \"$3/Scripts/pip.exe\";; esac\n");
    auto r = fix(m, c.engine, host(c.os, 1));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.message);
    Calls calls = m.calls();
    // The earlier steps are not the subject here, so just the last calls are compared, as many as
    // the case lists. For vLLM these are two, the plain upgrade and the forced one.
    Calls tail(calls.end() - static_cast<long>(c.installs.size()), calls.end());
    EXPECT_EQ(tail, c.installs);
    if (c.os == "windows") {
      EXPECT_TRUE(
          r.report.contains("   \033[33m[!] Warning: vLLM does not officially support native "
                            "Windows.\033[0m\n       We will attempt to install it, but we highly "
                            "recommend using WSL2 (Windows Subsystem for Linux) or Docker.\n"));
    }
  }
}

// A TorchCodec that is installed but cannot load leads to one FFmpeg install and then, if that
// worked, to a second check. The three cases cover a repaired runtime, an install that changes
// nothing and an install that fails.
TEST(FixDependencies, TorchCodecRuntimeIsRepairedWithFFmpeg) {
  struct Case {
    std::string name;
    std::string ffmpegBody;  // apt-get's answer to "install -y ffmpeg"
    std::string expected;
  };
  // The text the fake environment Python prints when its import fails; the warning has to quote
  // it.
  const std::string summary =
      "RuntimeError: Could not load libtorchcodec: libavutil.so.58: cannot open shared object file";
  for (const auto& c : std::vector<Case>{
           {"repaired", "echo 0 > CODEC\n",
            "   \033[32m[✓]\033[0m TorchCodec/FFmpeg runtime repaired successfully!\n"},
           {"still failing", "",
            "   \033[1m\033[33m[!] Warning: TorchCodec still cannot load after FFmpeg "
            "installation: " +
                summary + "\033[0m\n"},
           {"install fails", "exit 100\n",
            "   \033[1m\033[33m[!] Warning: Could not install FFmpeg: exit status 100\033[0m\n"},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.python();
    m.sudo();
    m.cudaHome = "/opt/cuda";
    // The file's content is the exit code of the import check, so 1 means present but broken. The
    // "repaired" case has apt-get overwrite it with 0, which the second check then reads.
    m.bin.dir().write("codec", "1\n");
    // The body runs just for "install -y ffmpeg", where ffmpeg is the third argument. The closing
    // colon keeps the braces valid when the body is empty and makes the install succeed; a body
    // with its own exit leaves before reaching it.
    m.tool("apt-get", "[ \"$3\" = ffmpeg ] && { " +
                          core::replaceAll(c.ffmpegBody, "CODEC", m.bin.dir().join("codec")) +
                          ":; }\n");
    auto r = fix(m, "vllm", host("linux", 1));
    // A codec that stays broken is reported as a warning, so the overall repair succeeds in all
    // three cases.
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_TRUE(
        r.report.contains("   [→] TorchCodec cannot load its FFmpeg runtime. Attempting system "
                          "FFmpeg installation...\n"))
        << r.report;
    EXPECT_TRUE(r.report.contains(c.expected)) << r.report;
    auto calls = m.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "sudo $BIN/apt-get install -y ffmpeg"),
              calls.end());
  }
}

// Download and run are separate steps, each with its own error. An empty file counts as a failed
// download even when curl exits with zero, because running it would look like success.
TEST(FixEngineDependency, OllamaInstallerIsDownloadedThenRunAndBothAreChecked) {
  struct Case {
    std::string name;
    std::string served;  // what curl writes to its -o file
    int curlExit;
    std::string message;  // "" = success
  };
  for (const auto& c : std::vector<Case>{
           {"installs", "echo ollama installer ran\n", 0, ""},
           // Piped into sh, this failure was the success of an empty script.
           {"download fails", "", 22, "download the Ollama installer: exit status 22"},
           {"nothing downloaded", "", 0, "download the Ollama installer: nothing was downloaded"},
           {"installer fails", "echo no systemd; exit 3\n", 0,
            "run the Ollama installer: exit status 3"},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.bin.dir().write("served", c.served);
    // Walks the arguments to find the path after -o and copies the prepared script there, then
    // exits with the case's code. The call has already been logged by then, so the shifting does
    // not affect the log.
    m.tool("curl",
           "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
           "/bin/cp " +
               m.bin.dir().join("served") + " \"$out\"\nexit " + std::to_string(c.curlExit) + "\n");
    auto r = fixEngine(m, "ollama", host("linux", 1));
    const auto calls = m.calls();
    // Running the downloaded script leaves no entry, because the machine's sh is a plain helper
    // that does not log. curl is thus the single call in all cases.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].starts_with("curl -fsSL --proto =https -o /"));
    EXPECT_TRUE(calls[0].ends_with("/install.sh https://ollama.com/install.sh"));
    EXPECT_TRUE(r.report.contains("   [→] Installing Ollama via official installer script...\n"));
    if (c.message.empty()) {
      ASSERT_TRUE(r.status) << r.status.error().message();
      EXPECT_TRUE(r.report.contains("ollama installer ran\n"));
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), c.message);
    }
    // The report shows the sh command just when curl succeeded and delivered some content, so
    // neither failed download may reach the run step.
    EXPECT_EQ(r.report.contains("   $ sh /"), c.curlExit == 0 && !c.served.empty());
    // The downloaded installer does not outlive the repair.
    const std::string script = calls[0].substr(
        std::string("curl -fsSL --proto =https -o ").size(),
        calls[0].find(" https://") - std::string("curl -fsSL --proto =https -o ").size());
    // The path was cut out of the logged curl call, between the -o switch and the URL. Its parent
    // folder must be gone too, after failures as well as after success.
    EXPECT_FALSE(fs::exists(fs::path(script).parent_path()));
  }
}

// Python engines are installed by pip in fixDependencies, so this step has neither a command nor a
// heading for them.
TEST(FixEngineDependency, WindowsUsesWingetAndPythonEnginesNeedNothing) {
  struct Case {
    std::string engine;
    Calls calls;
  };
  for (const auto& c : std::vector<Case>{
           {"ollama", {"winget install Ollama.Ollama --silent"}},
           {"llama_cpp", {"winget install ggml.llamacpp"}},
           {"vLLM", {}},
           {"sg-lang", {}},
           {"custom", {}},
       }) {
    SCOPED_TRACE(c.engine);
    FakeMachine m;
    m.tool("winget");
    auto r = fixEngine(m, c.engine, host("windows", 1));
    ASSERT_TRUE(r.status);
    EXPECT_EQ(m.calls(), c.calls);
    // An unknown engine such as "custom" still gets the heading and a successful status, although
    // no command runs for it.
    EXPECT_EQ(r.report.contains("Installing Inference Engine"),
              c.engine != "vLLM" && c.engine != "sg-lang");
  }
}

}  // namespace
}  // namespace korvanta::doctor
