/*
 * Checks how official Ubuntu and Debian package hosts are swapped for the Tsinghua mirror, and how
 * mirrors already in use are recognised. The first test feeds text straight to the replacement
 * function; the others build a FakeMachine, write source files below its root, install fake
 * commands and pass the resulting environment to the repair code. Results are then judged from the
 * files on disk, the text written to the stream, and the recorded command lines. The recorded
 * commands are compared in order in the switching tests, so adding or reordering a command there
 * breaks them even when the files come out right.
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

// Each input differs from its output only in the host name. The scheme, the path and the rest of
// the text must survive: the Debian case keeps https, the ports case keeps /ubuntu-ports/, and
// ubuntu-archive-keyring.gpg in the Signed-By path is untouched although it resembles a host name.
TEST(Mirrors, OfficialHostsAreReplacedWholeAndNothingElse) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"deb http://archive.ubuntu.com/ubuntu jammy main\n",
            "deb http://mirrors.tuna.tsinghua.edu.cn/ubuntu jammy main\n"},
           // A country mirror is one host, not a prefix glued to the mirror's name.
           {"deb http://us.archive.ubuntu.com/ubuntu/ jammy-updates main",
            "deb http://mirrors.tuna.tsinghua.edu.cn/ubuntu/ jammy-updates main"},
           {"deb http://security.ubuntu.com/ubuntu jammy-security main",
            "deb http://mirrors.tuna.tsinghua.edu.cn/ubuntu jammy-security main"},
           {"URIs: http://ports.ubuntu.com/ubuntu-ports/\nSigned-By: "
            "/usr/share/keyrings/ubuntu-archive-keyring.gpg\n",
            "URIs: http://mirrors.tuna.tsinghua.edu.cn/ubuntu-ports/\nSigned-By: "
            "/usr/share/keyrings/ubuntu-archive-keyring.gpg\n"},
           {"deb https://deb.debian.org/debian bookworm main\n",
            "deb https://mirrors.tuna.tsinghua.edu.cn/debian bookworm main\n"},
           // Hosts that merely contain an official name stay.
           {"deb http://notarchive.ubuntu.com.example/x y\n",
            "deb http://notarchive.ubuntu.com.example/x y\n"},
           {"deb http://esm.example.org/ubuntu jammy main\n",
            "deb http://esm.example.org/ubuntu jammy main\n"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(replaceOfficialAPTHosts(c.in), c.out);
  }
}

// Covers both apt formats in one run: the one-line sources.list and the Types/URIs layout of a
// .sources file in sources.list.d.
TEST(Mirrors, SourcesAreBackedUpAndRewrittenBelowTheRoot) {
  FakeMachine m;
  m.sudo();
  m.tool("apt-get");
  const std::string list = "deb http://archive.ubuntu.com/ubuntu jammy main\n";
  const std::string sources = "Types: deb\nURIs: http://archive.ubuntu.com/ubuntu/\n";
  const auto listPath = m.root.write("etc/apt/sources.list", list);
  const auto sourcesPath = m.root.write("etc/apt/sources.list.d/ubuntu.sources", sources);
  std::ostringstream w;
  auto env = m.repairEnv();
  ASSERT_TRUE(changeLinuxSourcesToChina(env, w)) << w.str();
  EXPECT_EQ(*core::readFile(listPath),
            "deb http://mirrors.tuna.tsinghua.edu.cn/ubuntu jammy main\n");
  EXPECT_EQ(*core::readFile(sourcesPath),
            "Types: deb\nURIs: http://mirrors.tuna.tsinghua.edu.cn/ubuntu/\n");
  // A backup equal to the old text shows that the copy was taken before the rewrite; the other
  // order would save the mirror text and lose the original.
  EXPECT_EQ(*core::readFile(listPath + ".bak"), list);
  EXPECT_EQ(*core::readFile(sourcesPath + ".bak"), sources);
  // Pins the order: each file is copied and then written before the next is touched, and one
  // refresh follows them all. The refresh appears twice because the fake sudo and the fake apt-get
  // it runs are both recorded, while cp and tee are not faked here and show up only as arguments
  // of sudo.
  EXPECT_EQ(m.calls(), (Calls{
                           "sudo cp $ROOT/etc/apt/sources.list $ROOT/etc/apt/sources.list.bak",
                           "sudo tee $ROOT/etc/apt/sources.list",
                           "sudo cp $ROOT/etc/apt/sources.list.d/ubuntu.sources "
                           "$ROOT/etc/apt/sources.list.d/ubuntu.sources.bak",
                           "sudo tee $ROOT/etc/apt/sources.list.d/ubuntu.sources",
                           "sudo apt-get update",
                           "apt-get update",
                       }));
  const std::string report = w.str();
  EXPECT_TRUE(report.starts_with(
      "   [→] Backing up and updating Linux package sources to Tsinghua mirror...\n"));
  EXPECT_NE(report.find("   [✓] Updated " + listPath + " to Tsinghua mirror!\n"),
            std::string::npos);
  // Matching the end of the report means that nothing may be printed after the echoed refresh
  // command when it succeeds.
  EXPECT_TRUE(
      report.ends_with("   [→] Running apt-get update to refresh mirrors...\n"
                       "   $ sudo apt-get update\n"));
  // tee's echo of the new text stays out of the report.
  EXPECT_EQ(report.find("Types: deb"), std::string::npos);
  EXPECT_TRUE(isAptUsingChinaMirror(env));
}

// A mirror other than Tsinghua is not an official host, so it is kept. The call still succeeds,
// but makes no backup and runs no command, not even the refresh.
TEST(Mirrors, FilesWithoutOfficialHostsAreLeftAlone) {
  FakeMachine m;
  m.sudo();
  m.tool("apt-get");
  const std::string text = "deb http://mirrors.aliyun.com/ubuntu jammy main\n";
  const auto listPath = m.root.write("etc/apt/sources.list", text);
  std::ostringstream w;
  auto env = m.repairEnv();
  ASSERT_TRUE(changeLinuxSourcesToChina(env, w));
  EXPECT_EQ(*core::readFile(listPath), text);
  EXPECT_FALSE(fs::exists(listPath + ".bak"));
  // Nothing to switch is said, not hidden behind a refresh.
  EXPECT_EQ(m.calls(), Calls{});
  EXPECT_TRUE(w.str().ends_with(
      "   [!] No package source names an official Ubuntu or Debian archive host; nothing was "
      "changed.\n"));
}

// With no sudo installed on the fake machine, the same steps must run as plain commands.
TEST(Mirrors, Deb822SourcesOfDebian12AreSwitchedAsRootWithoutSudo) {
  FakeMachine m;
  m.tool("cp", "exec /bin/cp \"$@\"\n");
  m.tool("tee", "exec /usr/bin/tee \"$@\"\n");
  m.tool("apt-get");
  const std::string debian =
      "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\n";
  // The path contains "debian" but the host is not an official archive, so this file must be
  // neither copied nor rewritten.
  const std::string docker = "deb https://download.docker.com/linux/debian bookworm stable\n";
  const auto debianPath = m.root.write("etc/apt/sources.list.d/debian.sources", debian);
  const auto dockerPath = m.root.write("etc/apt/sources.list.d/docker.list", docker);
  // Names an official host, but has neither the .list nor the .sources extension. The exact
  // command list below proves it is skipped.
  m.root.write("etc/apt/sources.list.d/notes.txt", "http://deb.debian.org/ stays");
  std::ostringstream w;
  auto env = m.repairEnv();
  EXPECT_FALSE(isAptUsingChinaMirror(env));
  ASSERT_TRUE(changeLinuxSourcesToChina(env, w)) << w.str();
  EXPECT_EQ(*core::readFile(debianPath),
            "Types: deb\nURIs: http://mirrors.tuna.tsinghua.edu.cn/debian\nSuites: bookworm "
            "bookworm-updates\n");
  EXPECT_EQ(*core::readFile(debianPath + ".bak"), debian);
  EXPECT_EQ(*core::readFile(dockerPath), docker);
  EXPECT_EQ(m.calls(), (Calls{
                           "cp $ROOT/etc/apt/sources.list.d/debian.sources "
                           "$ROOT/etc/apt/sources.list.d/debian.sources.bak",
                           "tee $ROOT/etc/apt/sources.list.d/debian.sources",
                           "apt-get update",
                       }));
  // The same environment gave false before the switch, so detection has to read the files afresh
  // on each call and not keep an earlier answer.
  EXPECT_TRUE(isAptUsingChinaMirror(env));
}

// Each case lets sudo fail at one step. The expected calls end with the failing command, which
// shows that no later step is attempted.
TEST(Mirrors, FailuresNameTheFileAndStop) {
  struct Case {
    std::string name, sudoBody, message;
    Calls calls;
  };
  // The script bodies pick the failing step by sudo's first argument. In "update", cp and tee exec
  // the real programs and so never reach the last line, while apt-get matches no branch and falls
  // through to exit 1. The fake apt-get is therefore never started and is missing from the calls.
  for (const auto& c : std::vector<Case>{
           {"backup",
            "[ \"$1\" = cp ] && exit 1\nexec \"$@\"\n",
            "failed to backup source list $ROOT/etc/apt/sources.list (sudo privilege might be "
            "required): exit status 1",
            {"sudo cp $ROOT/etc/apt/sources.list $ROOT/etc/apt/sources.list.bak"}},
           {"write",
            "case \"$1\" in cp) shift; exec /bin/cp \"$@\";; tee) exit 1;; esac\n",
            "failed to write updated source list $ROOT/etc/apt/sources.list (sudo privilege "
            "might be required): exit status 1",
            {"sudo cp $ROOT/etc/apt/sources.list $ROOT/etc/apt/sources.list.bak",
             "sudo tee $ROOT/etc/apt/sources.list"}},
           {"update",
            "case \"$1\" in cp) shift; exec /bin/cp \"$@\";; tee) shift; exec /usr/bin/tee "
            "\"$@\";; esac\nexit 1\n",
            "apt-get update failed: exit status 1",
            {"sudo cp $ROOT/etc/apt/sources.list $ROOT/etc/apt/sources.list.bak",
             "sudo tee $ROOT/etc/apt/sources.list", "sudo apt-get update"}},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.tool("sudo", c.sudoBody);
    m.tool("apt-get");
    m.root.write("etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
    std::ostringstream w;
    auto env = m.repairEnv();
    auto st = changeLinuxSourcesToChina(env, w);
    ASSERT_FALSE(st);
    // The root differs between machines, so its path is folded back to $ROOT before the message is
    // compared.
    EXPECT_EQ(core::replaceAll(st.error().message(), m.root.path(), "$ROOT"), c.message);
    EXPECT_EQ(m.calls(), c.calls);
  }
}

TEST(Mirrors, DetectionOfPipAndAptMirrors) {
  FakeMachine m;
  auto env = m.repairEnv();
  EXPECT_FALSE(isAptUsingChinaMirror(env));  // no sources at all
  m.root.write("etc/apt/sources.list.d/ubuntu.sources",
               "URIs: https://mirrors.ustc.edu.cn/ubuntu\n");
  EXPECT_TRUE(isAptUsingChinaMirror(env));

  struct Case {
    std::string body;
    bool mirror;
  };
  // The first case has spaces around the address, which must not hide the mirror. The last prints
  // a mirror address but exits with 1, and a failed query counts as no mirror whatever it printed.
  for (const auto& c : std::vector<Case>{
           {"echo ' https://pypi.tuna.tsinghua.edu.cn/simple '", true},
           {"echo https://mirrors.aliyun.com/pypi/simple/", true},
           {"echo https://pypi.org/simple", false},
           {"echo https://mirrors.aliyun.com/pypi/simple/; exit 1", false},
       }) {
    SCOPED_TRACE(c.body);
    const auto pip = m.tool("pip", c.body + "\n");
    const auto python = m.tool("python3", c.body + "\n");
    EXPECT_EQ(isPipUsingChinaMirror(env, pip), c.mirror);
    EXPECT_EQ(isPipUsingChinaHostMirror(env, python), c.mirror);
  }
  // Calls accumulate over the loop, so the first two entries come from the first case: one query
  // through pip itself, one through python3 -m pip. The size is asserted first because the
  // indexing below would otherwise run past the end.
  auto calls = m.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "pip config get global.index-url");
  EXPECT_EQ(calls[1], "python3 -m pip config get global.index-url");
}

TEST(Mirrors, KnownMirrorAlreadyInUseIsNotOfferedAgain) {
  FakeMachine m;
  m.sudo();
  m.tool("apt-get");
  m.python();
  m.bin.dir().write("host-index", "https://mirrors.cloud.tencent.com/pypi/simple\n");
  m.root.write("etc/apt/sources.list", "deb http://mirrors.163.com/debian bookworm main\n");
  m.china = true;
  m.terminal = true;  // no answers are given: nothing may be asked
  std::ostringstream w;
  auto env = m.repairEnv();
  hardware::Host h;
  h.OS = "linux";
  ASSERT_TRUE(fixDependencies(env, w, "hf", "llama.cpp", false, h)) << w.str();
  const std::string report = w.str();
  EXPECT_NE(report.find("   [→] Detected PyPI mirror is already configured to a China Mainland "
                        "source.\n   [→] Detected Linux package sources are already using a China "
                        "Mainland mirror.\n"),
            std::string::npos)
      << report;
  // No question may appear in the report, even though the machine is marked as a terminal and as
  // being in China.
  EXPECT_EQ(report.find("[?]"), std::string::npos);
  auto calls = m.calls();
  // Skipping the question does not skip the pip setting: the Tsinghua index must still be
  // configured. The call is searched for, not matched against a full list, so other commands and
  // their order stay free.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "pip config set global.index-url https://pypi.tuna.tsinghua.edu.cn/simple"),
            calls.end());
}

}  // namespace
}  // namespace korvanta::doctor
