/*
 * Checks which package manager commands the installers run on a simulated machine, what they print
 * and which error they return when they cannot install. A test puts fake tools on a FakeMachine,
 * takes a repair environment from it and calls an installer with an output stream. It then
 * compares the recorded calls, the stream and the returned status. With m.sudo() a privileged
 * command is recorded twice, once by sudo and once by the manager that sudo starts. The last test
 * follows the CUDA settings into a later command and checks that the test process keeps its own
 * environment.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/env.h"
#include "doctor/repair/repair.h"
#include "doctor/repair/steps.h"
#include "fake_machine.h"

namespace korvanta::doctor {
namespace {

using testing::FakeMachine;
using Calls = std::vector<std::string>;

// With apt-get the package lists are refreshed first and the install follows as a second command,
// while dnf, yum and pacman need a single one. The recorded calls are compared as a whole list, so
// an extra, missing or reordered command fails the case.
TEST(Installers, DevHeadersByPackageManager) {
  struct Case {
    std::string manager;
    bool sudo;
    Calls calls;
  };
  for (const auto& c : std::vector<Case>{
           {"apt-get",
            true,
            {"sudo apt-get update -qq", "apt-get update -qq",
             "sudo apt-get install -y python3-dev build-essential",
             "apt-get install -y python3-dev build-essential"}},
           {"apt-get",
            false,
            {"apt-get update -qq", "apt-get install -y python3-dev build-essential"}},
           {"dnf",
            true,
            {"sudo dnf install -y python3-devel gcc gcc-c++",
             "dnf install -y python3-devel gcc gcc-c++"}},
           {"yum", false, {"yum install -y python3-devel gcc gcc-c++"}},
           {"pacman",
            true,
            {"sudo pacman -S --noconfirm python gcc", "pacman -S --noconfirm python gcc"}},
       }) {
    SCOPED_TRACE(c.manager + (c.sudo ? " with sudo" : ""));
    FakeMachine m;
    if (c.sudo) m.sudo();
    m.tool(c.manager);
    std::ostringstream w;
    auto env = m.repairEnv();
    ASSERT_TRUE(installPythonDevHeaders(env, w, "linux"));
    EXPECT_EQ(m.calls(), c.calls);
    // Just the start of the stream is fixed here, because the commands and their output follow the
    // heading.
    EXPECT_TRUE(w.str().starts_with(
        "   [→] Installing Python development headers (python3-dev / python3-devel)...\n"));
  }
  // The same machine without tools serves both calls. On darwin the step succeeds silently
  // although no manager exists, so a missing manager is an error on linux but not there.
  FakeMachine none;
  std::ostringstream w;
  auto env = none.repairEnv();
  ASSERT_TRUE(installPythonDevHeaders(env, w, "darwin"));
  EXPECT_EQ(w.str(), "");
  auto st = installPythonDevHeaders(env, w, "linux");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "no supported package manager found to install python3-dev (please run 'sudo apt-get "
            "install -y python3-dev build-essential')");
}

// Success is decided by whether the toolkit is found afterwards, not by the manager's exit status.
// A failed install with nothing found returns the manager's error, and a clean install with
// nothing found gets a message of its own.
TEST(Installers, CUDAToolkit) {
  struct Case {
    std::string name;
    std::string manager, managerBody;
    bool foundBefore, foundAfter;
    Calls calls;
    std::string message;  // "" = success
  };
  // In the apt case the fake manager looks at its third argument: for "install -y
  // nvidia-cuda-toolkit" that is the package name, so it exits with 100 and the installer goes on
  // to cuda-toolkit. In the last case the second probe would find a toolkit, yet the missing
  // manager is still reported as the error.
  for (const auto& c : std::vector<Case>{
           {"already installed", "apt-get", "", true, true, {}, ""},
           {"apt falls back to cuda-toolkit",
            "apt-get",
            "[ \"$3\" = nvidia-cuda-toolkit ] && exit 100\n",
            false,
            true,
            {"sudo apt-get update -qq", "apt-get update -qq",
             "sudo apt-get install -y nvidia-cuda-toolkit",
             "apt-get install -y nvidia-cuda-toolkit", "sudo apt-get install -y cuda-toolkit",
             "apt-get install -y cuda-toolkit"},
            ""},
           // A toolkit that is there afterwards counts even though the install failed.
           {"failed install but toolkit found",
            "dnf",
            "exit 1\n",
            false,
            true,
            {"sudo dnf install -y cuda-toolkit", "dnf install -y cuda-toolkit"},
            ""},
           {"failed install, nothing found",
            "pacman",
            "exit 1\n",
            false,
            false,
            {"sudo pacman -S --noconfirm cuda", "pacman -S --noconfirm cuda"},
            "exit status 1"},
           {"installed but nothing found",
            "dnf",
            "",
            false,
            false,
            {"sudo dnf install -y cuda-toolkit", "dnf install -y cuda-toolkit"},
            "CUDA toolkit installation completed, but nvcc could not be found; set CUDA_HOME and "
            "retry"},
           {"no package manager",
            "",
            "",
            false,
            true,
            {},
            "no supported package manager found to install CUDA toolkit (please install CUDA "
            "Toolkit or set CUDA_HOME)"},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.sudo();
    if (!c.manager.empty()) m.tool(c.manager, c.managerBody);
    // The toolkit has nvcc, so its bin folder goes first on PATH.
    const std::string cuda = m.root.write("cuda/bin/nvcc", "", 0755);
    const std::string home = m.root.join("cuda");
    int probes = 0;
    auto env = m.repairEnv();
    env.detectCUDAHome = [&]() -> std::optional<std::string> {
      // The first probe answers for the time before the install and later ones for the time after
      // it. With foundBefore false and foundAfter true, probe 0 returns nothing and probe 1
      // returns the folder. The counter is captured by reference and lives in the loop body, so
      // each case starts again from 0.
      const bool found = probes++ == 0 ? c.foundBefore : c.foundAfter;
      return found ? std::optional(home) : std::nullopt;
    };
    std::ostringstream w;
    auto st = installCUDAToolkit(env, w);
    EXPECT_EQ(m.calls(), c.calls);
    if (!c.message.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
      // A failed installation must leave the environment for later commands as it was, so neither
      // CUDA_HOME nor PATH may have been set.
      EXPECT_TRUE(m.setVars().empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    // The size is asserted before the two entries are read by index. Their order is part of the
    // expectation: CUDA_HOME first, then PATH with the toolkit's bin folder ahead of the machine's
    // own.
    ASSERT_EQ(m.setVars().size(), 2u);
    EXPECT_EQ(m.setVars()[0], "CUDA_HOME=" + home);
    EXPECT_TRUE(m.setVars()[1].starts_with("PATH=" + home + "/bin:" + m.bin.path()));
    EXPECT_TRUE(w.str().contains(c.foundBefore
                                     ? "   \033[32m[✓]\033[0m Found CUDA Toolkit at " + home +
                                           " (environment variables configured).\033[0m\n"
                                     : "   \033[32m[✓]\033[0m CUDA Toolkit successfully "
                                       "configured: " +
                                           home + "\033[0m\n"))
        << w.str();
  }
}

TEST(Installers, FFmpegByPlatform) {
  struct Case {
    std::string os;
    std::vector<std::string> tools;
    Calls calls;
  };
  // Sudo is handed the manager's full path here, which the log shows as $BIN, whereas the Python
  // header and CUDA installers pass the bare name. When apt-get and dnf are both present, apt-get
  // is chosen and dnf is not called.
  for (const auto& c : std::vector<Case>{
           {"darwin", {"brew"}, {"brew install ffmpeg"}},
           {"windows",
            {"winget"},
            {"winget install --id Gyan.FFmpeg.Shared --exact --silent --accept-source-agreements "
             "--accept-package-agreements"}},
           {"linux", {"sudo", "yum"}, {"sudo $BIN/yum install -y ffmpeg", "yum install -y ffmpeg"}},
           {"linux", {"pacman"}, {"pacman -S --noconfirm ffmpeg"}},
           {"linux", {"apt-get", "dnf"}, {"apt-get install -y ffmpeg"}},
       }) {
    SCOPED_TRACE(c.os + " " + core::join(c.tools, ","));
    FakeMachine m;
    // The fake sudo from m.sudo() also runs the command it is given, so yum logs a line of its
    // own. The cast makes both arms of the conditional void, which the language requires when one
    // of them is.
    for (const auto& t : c.tools) t == "sudo" ? m.sudo() : (void)m.tool(t);
    std::ostringstream w;
    auto env = m.repairEnv();
    ASSERT_TRUE(installFFmpeg(env, w, c.os));
    EXPECT_EQ(m.calls(), c.calls);
  }
  // Without tools the message is the same on the three known systems and on one that has no case
  // above.
  for (auto os : {"linux", "darwin", "windows", "freebsd"}) {
    SCOPED_TRACE(os);
    FakeMachine m;
    std::ostringstream w;
    auto env = m.repairEnv();
    auto st = installFFmpeg(env, w, os);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "no supported package manager found; install FFmpeg shared libraries manually");
  }
}

TEST(Installers, PythonOnEachPlatform) {
  struct Case {
    std::string os;
    std::vector<std::string> tools;
    Calls calls;
    std::string message;  // "" = success
    // Cases that give four values take this text; the linux cases replace it, since their success
    // message is worded differently.
    std::string done = "Latest Python 3 installed successfully!";
  };
  // The plan9 case has brew on the machine and is still refused, so the operating system decides
  // before the available tools do.
  for (const auto& c : std::vector<Case>{
           {"windows",
            {"winget"},
            {"winget install --id Python.Python.3 --exact --silent --accept-source-agreements "
             "--accept-package-agreements"},
            ""},
           {"windows",
            {},
            {},
            "winget not found on PATH. Please download and install Python (>=3.9) from "
            "https://www.python.org/downloads/"},
           {"darwin",
            {},
            {},
            "homebrew not found on PATH. Please download and install Python (>=3.9) from "
            "https://www.python.org/downloads/"},
           {"plan9",
            {"brew"},
            {},
            "unsupported operating system for auto-installing Python: plan9"},
           // As root without sudo (a container) the manager runs alone.
           {"linux",
            {"apt-get"},
            {"apt-get update", "apt-get install -y python3 python3-pip python3-venv"},
            "",
            "Python installed successfully!"},
           {"linux",
            {"sudo", "dnf"},
            {"sudo $BIN/dnf install -y python3 python3-pip"},
            "",
            "Python installed successfully!"},
       }) {
    SCOPED_TRACE(c.os);
    FakeMachine m;
    // Here sudo is an ordinary fake tool that records its call without running the command. That
    // is why the dnf case expects one line and not the pair seen with m.sudo().
    for (const auto& t : c.tools) m.tool(t);
    std::ostringstream w;
    auto env = m.repairEnv();
    auto st = installPython(env, w, c.os);
    // Compared before the status is looked at, so the refused cases also prove that no command was
    // run.
    EXPECT_EQ(m.calls(), c.calls);
    if (c.message.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(w.str().contains(c.done)) << w.str();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

TEST(Installers, EveryCommandIsShownBeforeItRuns) {
  FakeMachine m;
  m.sudo();
  m.tool("apt-get", "echo 'Reading package lists...'\n");
  std::ostringstream w;
  auto env = m.repairEnv();
  ASSERT_TRUE(installFFmpeg(env, w, "linux"));
  // The whole stream is compared, which fixes the order: the command line comes first, then what
  // the command printed. The folder of the fake tools differs between runs, so it is replaced by
  // $BIN.
  EXPECT_EQ(core::replaceAll(w.str(), m.bin.path(), "$BIN"),
            "   $ sudo $BIN/apt-get install -y ffmpeg\nReading package lists...\n");
}

// A configured toolkit reaches the commands the repair runs afterwards, and
// only them: the program's own environment is read by other threads.
TEST(Installers, ConfiguredToolkitReachesLaterCommandsNotTheProgram) {
  FakeMachine m;
  const std::string home = m.root.join("cuda");
  m.root.write("cuda/bin/nvcc", "", 0755);
  m.cudaHome = home;
  auto env = m.repairEnv();
  std::ostringstream setup;
  ASSERT_TRUE(installCUDAToolkit(env, setup));
  std::ostringstream w;
  // The shell expansion ${PATH%%:*} cuts PATH at its first colon. A PATH of "/r/cuda/bin:/usr/bin"
  // gives "/r/cuda/bin", which shows that the toolkit comes first.
  ASSERT_TRUE(repair::runShown(env, w, "sh", {"-c", "echo \"$CUDA_HOME|${PATH%%:*}\""}));
  EXPECT_EQ(w.str(),
            "   $ sh -c 'echo \"$CUDA_HOME|${PATH%%:*}\"'\n" + home + "|" + home + "/bin\n");
  EXPECT_EQ(core::lookupEnv("CUDA_HOME"), std::nullopt);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 would
  // mean that the program's own PATH begins with the toolkit folder.
  EXPECT_NE(core::getEnv("PATH").rfind(home, 0), 0u);
}

}  // namespace
}  // namespace korvanta::doctor
