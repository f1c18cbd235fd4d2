/*
 * Runs the doctor command on a machine made of shell scripts, a temporary home directory and
 * addresses where nothing answers. Doctor::run goes through normal dispatch, or calls runDoctor
 * directly when a test brings its own repairs. The tests then read the report text and look for
 * the files that the repairs left in the home directory. One test builds a larger machine of its
 * own, with a package manager and a local releases server, and follows a whole repair from missing
 * Python to a working engine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/doctor_cmd.h"
#include "cli/runner.h"
#include "core/strings.h"
#include "doctor/probes.h"
#include "doctor/repair/repair_env.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/fake_releases.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

using testing::EnvGuard;
using testing::FakeBin;
using testing::TempDir;

// Used on the report's heading: two matches mean that the diagnosis ran again after the repairs.
// The search resumes one character after each match, so overlapping matches count too.
size_t count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// One fake machine per test. Members are destroyed in reverse order, so the directory behind HOME
// is still there while env is being destroyed.
struct Doctor {
  TempDir home;
  EnvGuard env;
  FakeBin bin{true};
  std::string closed = testing::closedPortURL();

  Doctor() {
    env.set("HOME", home.path()).unset("VIRTUAL_ENV");
    // The script answers the version question and, for -m, takes the third argument as the
    // environment directory, whatever the module is called. It puts an executable python3 there,
    // so tests can tell from that file whether an environment was created. The tools are called by
    // absolute path and need no search path.
    bin.add("python3", R"(case "$1" in
  --version) echo "Python 3.11.4";;
  -m) /bin/mkdir -p "$3/bin" && printf '#!/bin/sh\n' > "$3/bin/python3" && /bin/chmod +x "$3/bin/python3";;
esac
)");
  }

  struct Out {
    int code;
    std::string out, err;
  };
  // The hubs and the results service do not answer; repairs must not ask a
  // geolocation service or the public releases API.
  Out run(Runner r, std::vector<std::string> args, const DoctorRepairs* repairs = nullptr) {
    r.Settings.huggingFaceEndpoint = closed;
    r.Settings.modelScopeEndpoint = closed;
    r.Settings.resultsServiceURL = closed;
    r.Settings.region = "global";
    r.Settings.githubAPIURL = closed;
    std::ostringstream out, err;
    int code;
    // runDoctor takes the arguments without the command word, while RunContext needs it in front.
    // The Runner was passed by value, so the settings changed above do not reach the caller's
    // copy.
    if (repairs) {
      code = runDoctor(r, core::Context::background(), args, out, err, *repairs);
    } else {
      args.insert(args.begin(), "doctor");
      code = r.RunContext(core::Context::background(), args, out, err);
    }
    return {code, out.str(), err.str()};
  }
};

// Leaves the GPU fields at their defaults and reports no terminal, so the CPU-only question is not
// asked unless a test changes IsTerminal.
Runner cpuRunner() {
  Runner r;
  r.ScanHost = [] {
    hardware::Host h;
    h.OS = "linux";
    h.CPUModel = "Test CPU";
    h.CPUCores = 4;
    return core::Result<hardware::Host>(h);
  };
  r.IsTerminal = [] { return false; };
  return r;
}

TEST(Doctor, FailedDiagnosisStillExitsZeroWithTip) {
  Doctor d;
  auto r = d.run(cpuRunner(), {});
  // Finding problems is a result of the command, not a failure of it, so the exit code stays 0.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.contains("🚨 Status: Environment check failed!"));
  EXPECT_TRUE(r.out.ends_with(
      "\n\033[1m\033[33m💡 Tip: Use 'korvanta doctor --auto-fix-deps --engine-type=vllm' to "
      "automatically install missing packages.\033[0m\n\n"))
      << r.out;
  // The results service comes from the environment, like the hubs.
  EXPECT_TRUE(r.out.contains("Korvanta Server: Connection failed"));
}

TEST(Doctor, CheckEnvIsTheSameCommandAndFlagsAreParsed) {
  Doctor d;
  std::ostringstream out, err;
  // Calls RunContext directly because Doctor::run would put "doctor" in front and the alias would
  // not be tested.
  int code =
      cpuRunner().RunContext(core::Context::background(), {"check-env", "--bogus"}, out, err);
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(err.str().contains("Usage of doctor:"));
  EXPECT_TRUE(
      err.str().contains("allow creating and installing a CPU-only vLLM/SGLang environment"));
}

TEST(Doctor, FailedScanFallsBackToThisMachine) {
  Doctor d;
  Runner r = cpuRunner();
  // The scan delivers no host at all, yet the report still names a CPU line and the system, and
  // the exit code stays 0. The expected "OS: linux" ties this test to a Linux machine.
  r.ScanHost = [] { return core::Result<hardware::Host>(core::fail(core::Error("no scan"))); };
  auto out = d.run(r, {"--engine-type", "ollama"});
  EXPECT_EQ(out.code, 0);
  EXPECT_TRUE(out.out.contains("CPU: unknown ("));
  EXPECT_TRUE(out.out.contains("OS: linux"));
}

TEST(Doctor, AutoFixRunsTheRepairsOfThisMachine) {
  Doctor d;
  auto r = d.run(cpuRunner(), {"--auto-fix-deps", "--engine-type", "ollama"});
  EXPECT_EQ(r.code, 0);
  // Ollama needs no Python; without curl on the search path it cannot be
  // installed, which is a warning before the check runs again.
  EXPECT_TRUE(
      r.out.contains("\n\033[1m\033[36m🔧 Starting dependency auto-fix...\033[0m\n"
                     "\n\033[1m1. Python Environment:\033[0m\n"
                     "   \033[32m[✓]\033[0m Skipped: Ollama manages model downloads without "
                     "Python.\n"
                     "\n\033[1m3. Installing Inference Engine (ollama):\033[0m\n"
                     "\n\033[1m\033[33m🚨 Engine setup warning: could not auto-install Ollama. "
                     "Please download and install it manually from "
                     "https://ollama.com/download\033[0m\n"))
      << r.out;
  // Once before the repairs and once after them, even though the engine could not be installed.
  EXPECT_EQ(count(r.out, "Korvanta Environment Diagnostic Check"), 2u);
}

// A Debian-like machine of fake tools: the doctor installs Python with apt-get,
// builds the llama.cpp environment with pip, and installs llama.cpp from a
// loopback releases API; the check that follows finds the server.
TEST(Doctor, AutoFixOnADebianHostInstallsPythonAndLlamaCpp) {
  TempDir home;
  FakeBin bin{true};
  testing::FakeReleases releases;
  // The final diagnosis runs this script and prints its 1.0.4242 as the found version. The b4242
  // in the download line is a separate text.
  const std::string server = "#!/bin/sh\necho 'llama.cpp 1.0.4242'\n";
  releases.asset = testing::tarGz({testing::archiveFile("build/bin/llama-server", server, 0755),
                                   testing::archiveFile("build/bin/libllama.so", "lib", 0644)});
  // Computed over the finished archive, so it has to be set after the asset.
  releases.digest = "sha256:" + testing::sha256Hex(releases.asset);
  EnvGuard env;
  const std::string closed = testing::closedPortURL();
  env.set("HOME", home.path()).unset("VIRTUAL_ENV");
  const std::string log = bin.dir().join("calls.log");
  // Builds a shell line that appends the tool's name and its arguments to one shared log. The fake
  // tools that use it write there, so the file keeps the order of calls across them.
  auto logged = [&](const std::string& name) {
    return "printf '%s' '" + name + "' >> " + log +
           "; for a in \"$@\"; do printf ' %s' \"$a\" >> " + log + "; done; printf '\\n' >> " +
           log + "\n";
  };
  // The staging folder is not itself the search path, so Python counts as missing until the fake
  // apt-get copies it into place.
  bin.dir().write("staging/pip", "#!/bin/sh\n" + logged("pip"), 0755);
  bin.dir().write("staging/venv-python3", "#!/bin/sh\necho 'Python 3.11.2'\n", 0755);
  // The -m branch fills the new environment with the staged pip and python3. That pip logs its
  // calls, which is how the package install becomes visible.
  bin.dir().write("staging/python3",
                  "#!/bin/sh\n" + logged("python3") +
                      "case \"$1\" in --version) echo 'Python 3.11.2';;\n"
                      "  -m) /bin/mkdir -p \"$3/bin\" && /bin/cp " +
                      bin.dir().join("staging/pip") + " \"$3/bin/pip\" && /bin/cp " +
                      bin.dir().join("staging/venv-python3") + " \"$3/bin/python3\";;\nesac\n",
                  0755);
  // Logs itself and then runs the real arguments, so each command under sudo leaves two lines:
  // "sudo $BIN/apt-get update" and "apt-get update".
  bin.add("sudo", logged("sudo") + "exec \"$@\"\n");
  // The spaces around the pattern make it match python3 as a whole argument and not as part of
  // python3-pip. "apt-get update" therefore installs nothing.
  bin.add("apt-get", logged("apt-get") + "case \" $* \" in *' python3 '*) /bin/cp " +
                         bin.dir().join("staging/python3") + " " + bin.path() +
                         "/python3;; esac\n");

  std::ostringstream out, err;
  Runner r = cpuRunner();
  r.Settings.huggingFaceEndpoint = closed;
  r.Settings.modelScopeEndpoint = closed;
  r.Settings.region = "global";
  r.Settings.githubAPIURL = releases.url();
  int code = r.RunContext(core::Context::background(),
                          {"doctor", "--auto-fix-deps", "--engine-type=llama.cpp",
                           "--model-source=huggingface", "--korvanta-server="},
                          out, err);
  EXPECT_EQ(code, 0) << err.str();
  std::ifstream in(log);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    // Temporary paths differ from run to run, so they are replaced by fixed names before
    // comparing.
    calls.push_back(
        core::replaceAll(core::replaceAll(line, bin.path(), "$BIN"), home.path(), "$HOME"));
  }
  // Must stop the test here, since the next line would otherwise step past the end of a shorter
  // list. Only the first seven calls are compared, so later ones are allowed.
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 7),
            (std::vector<std::string>{
                "sudo $BIN/apt-get update",
                "apt-get update",
                "sudo $BIN/apt-get install -y python3 python3-pip python3-venv",
                "apt-get install -y python3 python3-pip python3-venv",
                "python3 --version",
                "python3 -m venv $HOME/.venv-model-tools",
                "pip install huggingface_hub",
            }));
  const std::string link = home.join(".venv-model-tools/bin/llama-server");
  const std::string report = core::replaceAll(out.str(), bin.path(), "$BIN");
  // Each text is searched for separately, so the order between them is not checked, but the lines
  // inside one text must follow each other directly.
  for (const std::string& line : std::vector<std::string>{
           "   [→] Python not found on system. Attempting to install Python...\n"
           "   [→] Installing Python via apt-get...\n"
           "   $ sudo $BIN/apt-get update\n",
           "   $ sudo $BIN/apt-get install -y python3 python3-pip python3-venv\n",
           "   \033[32m[✓]\033[0m Python installed successfully!\n",
           "   \033[32m[✓]\033[0m Virtual environment created successfully!\n",
           "   \033[32m[✓]\033[0m HuggingFace Hub installed successfully!\n",
           "\n\033[1m3. Installing Inference Engine (llama.cpp):\033[0m\n"
           "   [→] Downloading llama.cpp b4242 for Linux " +
               doctor::runtimeArch() + "...\n",
           "   \033[32m[✓]\033[0m llama.cpp installed successfully with CPU support (" + link +
               ")\n",
           "\n\033[1m\033[32m🎉 Auto-fix complete! Re-running diagnostics...\033[0m\n",
           "Found version 1.0.4242 (" + link + ") [selected]\n",
       }) {
    EXPECT_TRUE(report.contains(line)) << line << "\n--- report:\n" << report;
  }
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  // The benchmark's engine lookup finds the published server.
  auto found = doctor::lookUpEngineExecutable("llama-server");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, link);
  // The archive is fetched once; running the diagnosis again must not download it a second time.
  EXPECT_EQ(releases.assetHits.load(), 1);
}

// The answer is trimmed and its case ignored, so " Y " counts as consent. End of input counts as a
// refusal, like "n".
TEST(Doctor, CPUOnlyConsentIsAskedOnATerminal) {
  struct Case {
    std::string answer;
    bool created;
  } cases[] = {{"yes\n", true}, {" Y \n", true}, {"n\n", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new machine for each answer, otherwise the environment created after "yes" would still
    // exist when "n" is checked.
    Doctor d;
    std::istringstream in(c.answer);
    Runner r = cpuRunner();
    r.IsTerminal = [] { return true; };
    r.In = &in;
    auto out = d.run(r, {"--auto-fix-deps"});
    // The question must come before any other output, so nothing is repaired or reported ahead of
    // the answer.
    EXPECT_TRUE(out.out.starts_with(
        "\nNo usable GPU runtime was detected. Continue with a CPU-only engine environment? "
        "[y/N]: "))
        << out.out;
    EXPECT_EQ(std::filesystem::exists(d.home.join(".venv-vllm-cpu/bin/python3")), c.created);
  }
}

// Without a terminal there is nobody to ask, so consent counts as not given and no environment
// appears. The second run shows that --allow-cpu-only creates it without --auto-fix-deps and
// without a question.
TEST(Doctor, NoConsentPromptWithoutTerminalOrWhenAllowed) {
  Doctor d;
  auto out = d.run(cpuRunner(), {"--auto-fix-deps"});
  EXPECT_FALSE(out.out.contains("[y/N]"));
  EXPECT_FALSE(std::filesystem::exists(d.home.join(".venv-vllm-cpu")));

  out = d.run(cpuRunner(), {"--allow-cpu-only"});
  EXPECT_FALSE(out.out.contains("[y/N]"));
  EXPECT_TRUE(std::filesystem::exists(d.home.join(".venv-vllm-cpu/bin/python3")));
}

// Replaces both repairs to see what they are given and how a failure is handled. The dependency
// repair runs first, and the source arrives as typed, "hf", next to the default engine vllm.
TEST(Doctor, RepairsRunThenDiagnosisRunsAgain) {
  Doctor d;
  std::vector<std::string> calls;
  DoctorRepairs repairs;
  repairs.fixDependencies = [&](std::ostream&, std::string_view source, std::string_view engine,
                                bool cpuOnly, const hardware::Host&) -> core::Status {
    calls.push_back(fmt::format("deps {} {} {}", source, engine, cpuOnly));
    return {};
  };
  repairs.fixEngineDependency = [&](std::ostream&, std::string_view engine,
                                    const hardware::Host&) -> core::Status {
    calls.push_back(fmt::format("engine {}", engine));
    // A failed engine repair becomes a warning: the exit code stays 0 and the diagnosis still runs
    // a second time.
    return core::fail(core::Error("no wheel"));
  };
  auto out =
      d.run(cpuRunner(), {"--auto-fix-deps", "--allow-cpu-only", "--model-source=hf"}, &repairs);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"deps hf vllm true", "engine vllm"}));
  EXPECT_TRUE(out.out.contains("\n\033[1m\033[33m🚨 Engine setup warning: no wheel\033[0m\n"));
  EXPECT_EQ(count(out.out, "Korvanta Environment Diagnostic Check"), 2u);

  // With both repairs succeeding, the completion line is printed.
  repairs.fixEngineDependency = [](std::ostream&, std::string_view,
                                   const hardware::Host&) -> core::Status { return {}; };
  out = d.run(cpuRunner(), {"--auto-fix-deps"}, &repairs);
  EXPECT_TRUE(out.out.contains("🎉 Auto-fix complete! Re-running diagnostics..."));
}

}  // namespace
}  // namespace korvanta::cli
