// The probes behind the environment check, each against a private home and
// fake tools on an isolated PATH.
#include "doctor/probes.h"

#include <gtest/gtest.h>

#include "doctor/diagnose.h"
#include "doctor/python_env.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::doctor {
namespace {

using korvanta::testing::EnvGuard;
using korvanta::testing::FakeBin;
using korvanta::testing::FakeService;
using korvanta::testing::TempDir;

// A machine with nothing installed: a private home and only fake tools on PATH.
struct Machine {
  // Declared before env, so the folder outlives the guard when the machine is destroyed in reverse
  // order.
  TempDir home;
  EnvGuard env;
  FakeBin bin{true};

  Machine() { env.set("HOME", home.path()).unset("VIRTUAL_ENV"); }
};

// An unbroken ascending run collapses to its ends, so 0,1,2,3 becomes "0..3". Gaps or a descending
// order keep the plain list, as with 0,2,5 and 2,1.
TEST(Diagnose, FormatIndexRange) {
  struct Case {
    std::vector<int> in;
    std::string want;
  } cases[] = {{{}, ""}, {{3}, "3"}, {{0, 1, 2, 3}, "0..3"}, {{0, 2, 5}, "0,2,5"}, {{2, 1}, "2,1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatIndexRange(c.in), c.want);
  }
}

// The parts compare as numbers: 3.10 passes although it would sort below 3.9 as text or as a
// decimal. A missing patch number is accepted, and text without a version gets its own reason
// instead of "too old".
TEST(Diagnose, PythonVersionMinimum) {
  const std::string tooOld =
      "Too old! Korvanta requires Python >= 3.9. Please upgrade or reinstall Python.";
  struct Case {
    std::string in;
    bool ok;
    std::string reason;
  } cases[] = {
      {"Python 3.8.10", false, tooOld},
      {"Python 2.7.18", false, tooOld},
      {"Python 3.10.12", true, ""},
      {"Python 3.9", true, ""},
      {"Python 4.0.0", true, ""},
      {"Python", false, "could not parse Python version (requires >= 3.9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [ok, reason] = checkPythonVersionMin(c.in);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(reason, c.reason);
  }
}

// An explicit port wins over the scheme's default, an IPv6 host keeps its brackets, and text
// without a host gives an empty address.
TEST(Diagnose, ProbeAddressDefaultsPortByScheme) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://korvanta.example", "korvanta.example:443"},
      {"http://korvanta.example/api", "korvanta.example:80"},
      {"https://korvanta.example:8443/x", "korvanta.example:8443"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(probeAddress(c.url), c.want);
  }
}

TEST(Diagnose, ConnectivityReportsLatencyOnlyWhenReachable) {
  FakeService up;
  auto ok = checkHostConnectivity(core::Context::background(), probeAddress(up.url()));
  EXPECT_TRUE(ok.reachable);
  EXPECT_GE(ok.latency.count(), 0);
  auto down =
      checkHostConnectivity(core::Context::background(), probeAddress(testing::closedPortURL()));
  EXPECT_FALSE(down.reachable);
  EXPECT_EQ(down.latency.count(), 0);
  // An empty address is what probeAddress returns for a malformed URL, so it must count as
  // unreachable.
  EXPECT_FALSE(checkHostConnectivity(core::Context::background(), "").reachable);
}

// A combined vendor such as NVIDIA/Intel gets the NVIDIA advice. Pairs of system and vendor
// without specific steps fall back to the general driver message, as macOS does here.
TEST(Diagnose, GPURuntimeGuidanceByOSAndVendor) {
  struct Case {
    std::string os, vendor, want;
  } cases[] = {
      {"linux", "NVIDIA", "sudo ubuntu-drivers install"},
      {"linux", "NVIDIA/Intel", "sudo ubuntu-drivers install"},
      {"linux", "AMD", "ROCm release"},
      {"windows", "NVIDIA", "WSL2 or Docker"},
      {"windows", "AMD", "install the GPU vendor driver/runtime"},
      {"darwin", "NVIDIA", "install the GPU vendor driver/runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + c.vendor);
    hardware::Host h;
    h.OS = c.os;
    h.PhysicalGPUVendor = c.vendor;
    const std::string fix = gpuRuntimeGuidance(h);
    EXPECT_TRUE(fix.starts_with("Fix: ")) << fix;
    EXPECT_TRUE(fix.contains(c.want)) << fix;
  }
}

// The printed version decides, not the file name: python3.10 reports 3.8.2 and is refused. The
// error describes that outdated interpreter rather than python3.12, which does not run at all.
TEST(Diagnose, ResolveWorkingPythonSkipsBrokenAndOldInterpreters) {
  Machine m;
  m.bin.add("python3.12", "exit 1\n");
  m.bin.add("python3.10", "echo 'Python 3.8.2'\n");
  auto err = resolveWorkingPython("linux");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "found Python at " + m.bin.path() +
                                       "/python3.10 but its version is too old: Python 3.8.2");

  // The two unusable interpreters are still on PATH, so this shows that the search goes on past
  // them to a working one.
  auto good = m.bin.add("python3", "echo 'Python 3.12.1'\n");
  auto found = resolveWorkingPython("linux");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, good);
}

TEST(Diagnose, ResolveWorkingPythonWithNoCandidate) {
  Machine m;
  auto err = resolveWorkingPython("linux");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "python executable (>=3.9) not found on PATH or common directories");
}

// The fake interpreter ignores its arguments and prints the include folder; the header path is
// that folder plus Python.h. An empty interpreter path finds nothing.
TEST(Diagnose, PythonHeadersFromTheInterpretersIncludeDir) {
  Machine m;
  EXPECT_FALSE(checkPythonDevHeaders("").first);
  TempDir inc;
  auto header = inc.write("Python.h", "");
  auto py = m.bin.add("py", "echo '" + inc.path() + "'\n");
  auto [found, path] = checkPythonDevHeaders(py);
  EXPECT_TRUE(found);
  EXPECT_EQ(path, header);
}

// PATH takes precedence over the managed environment. The environment's ninja is returned while
// PATH has none, and the same call switches to the other one as soon as it is added.
TEST(Diagnose, NinjaFromPathOrManagedEnvironment) {
  Machine m;
  EXPECT_FALSE(detectNinjaPath("", "linux").second);
  auto venvNinja = m.home.write("venv/bin/ninja", "", 0755);
  EXPECT_EQ(detectNinjaPath(m.home.join("venv"), "linux"), std::make_pair(venvNinja, true));
  auto onPath = m.bin.add("ninja", "");
  EXPECT_EQ(detectNinjaPath(m.home.join("venv"), "linux"), std::make_pair(onPath, true));
}

}  // namespace
}  // namespace korvanta::doctor
