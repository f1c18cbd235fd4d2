// The manager's single steps: platform checks, lookups, the client install, the
// configuration file, and the branches of activation, logs, upgrade, status,
// uninstall and the client passthrough.
#include "vornex/manager/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scripted_manager.h"
#include "support/temp_dir.h"

namespace korvanta::vornex {
namespace {

namespace fs = std::filesystem;
using korvanta::testing::TempDir;
using testing::ScriptedManager;

using testing::kConfig;

// Checks the manager's behaviour one step at a time, mostly through tables whose rows script tool
// replies and then compare the recorded commands, the error text and the printed output. Machine
// supplies a simulated computer under its own temporary root, so rows share neither files nor
// replies. A row has to script its replies and plant its files before it calls the manager, and it
// reads the recorded calls afterwards. Expected text uses tokens such as @E or @C that each test
// replaces itself once the paths are known. The last test is different: it builds a default
// manager and runs a real shell.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A Debian machine under a temporary root.
struct Machine {
  // Must stay declared before the scripted manager: members are initialised in declaration order,
  // and the manager's constructor needs this path.
  TempDir dir;
  ScriptedManager s;
  // The release file is written for any goos, so Machine("darwin") has a Debian one too. That has
  // no effect, as the platform test shows darwin passing without such a file.
  explicit Machine(std::string goos = "linux", std::string osRelease = "ID=debian\n")
      : s(std::move(goos), dir.path()) {
    dir.write("etc/os-release", osRelease);
  }
  // The key is the complete command line as the manager issues it, and a command that differs by
  // one space would not pick up the reply. Without another exit code the failure reads "exit
  // status 1".
  void fail(const std::string& call, std::string output = "") {
    s.tools->replies[call] = {std::move(output), true};
  }
  // Writes to the same map as fail, so the later of the two calls for one command wins.
  void reply(const std::string& call, std::string output) {
    s.tools->replies[call] = {std::move(output), false};
  }
  // The presence of this file is what makes the manager treat the model service as managed; its
  // content is never looked at in these tests.
  void modelService() const { dir.write("etc/systemd/system/vorn-model.service", "old"); }
  // Puts the client where the Linux lookup tries first, the environment's bin folder, so
  // operations can use it without an install.
  void client() const { dir.write("home/.vorn/venv/bin/vorn", "#!/bin/sh\n", 0755); }
};

// The rows fix the matching rules: quotes, blanks and letter case are ignored, and ID_LIKE is
// split into words, so ID=pop with 'Ubuntu Debian' passes. Whole words are compared, so
// "debian-like" fails, and a NAME line does not count.
TEST(ConnectorPlatform, RecognisesDebianFamilyReleases) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"ID=debian\n", true},
      {"ID=ubuntu\n", true},
      {"ID=\"Ubuntu\"\n", true},
      {" ID = debian \n", true},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", true},
      {"ID=pop\nID_LIKE='Ubuntu Debian'\n", true},
      {"ID=fedora\n", false},
      {"ID=rocky\nID_LIKE=\"rhel centos fedora\"\n", false},
      {"NAME=debian\n", false},
      {"ID=debian-like\n", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(isDebianOSRelease(tc.text), tc.want);
  }
}

// The result is the path of the platform's service tool. Only Linux consults the release file; the
// darwin and windows rows have none and still succeed.
TEST(ConnectorPlatform, CheckEnvironmentFindsTheServiceTool) {
  struct Case {
    const char* name;
    std::string goos;
    std::string osRelease;  // "-" = no file
    std::string dropTool;
    // Holds the tool path when ok is true and the complete error message otherwise, which lets one
    // comparison serve both outcomes.
    std::string want;  // tool path or error
    bool ok;
  } cases[] = {
      {"debian", "linux", "ID=debian\n", "", "/bin/systemctl", true},
      {"no os-release", "linux", "-", "",
       "cannot verify Debian environment from @R/etc/os-release: open @R/etc/os-release: no such "
       "file or directory",
       false},
      {"fedora", "linux", "ID=fedora\n", "",
       "Vornex service management supports Debian-based Linux, macOS, and Windows", false},
      {"no systemctl", "linux", "ID=debian\n", "systemctl",
       "systemctl is required for Vornex service management but was not found", false},
      {"darwin", "darwin", "-", "", "/bin/launchctl", true},
      {"no launchctl", "darwin", "-", "launchctl",
       "launchctl is required for Vornex service management but was not found", false},
      {"windows", "windows", "-", "", "/win/schtasks.exe", true},
      {"other system", "plan9", "-", "", "Vornex service management does not support plan9", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    ScriptedManager s(tc.goos, dir.path());
    // The dash leaves the file out altogether, which differs from an empty file: a missing one
    // gives the "cannot verify" error with its open failure.
    if (tc.osRelease != "-") dir.write("etc/os-release", tc.osRelease);
    // Erasing an empty name matches no tool, so rows that drop nothing need no condition.
    s.tools->paths.erase(tc.dropTool);
    std::string want = tc.want;
    // The open error names the release file twice, so up to two tokens are replaced. The second
    // search can start from the beginning because the first token is already gone.
    if (auto at = want.find("@R"); at != std::string::npos) {
      want = std::string(want).replace(at, 2, dir.path());
      if (auto again = want.find("@R"); again != std::string::npos) {
        want.replace(again, 2, dir.path());
      }
    }
    auto got = s.m.checkEnvironment();
    // Asserted first so that the next line picks the right side; reading the error of a successful
    // result would be invalid.
    ASSERT_EQ(got.has_value(), tc.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), want);
  }
}

// Two independent platform rules are covered: only Linux demands root, and the launchd domain is
// made from the user ID, so 501 becomes gui/501.
TEST(ConnectorPlatform, RootOnlyOnLinuxAndDomainFromUserID) {
  TempDir dir;
  ScriptedManager linux("linux", dir.path());
  linux.m.isRoot = [] { return false; };
  ASSERT_FALSE(linux.m.requireRoot());
  EXPECT_EQ(linux.m.requireRoot().error().message(),
            "this operation requires root privileges; rerun with sudo");
  // With no root check installed the manager refuses, so a missing callback counts as not being
  // root.
  linux.m.isRoot = nullptr;
  EXPECT_FALSE(linux.m.requireRoot());
  // The callback answers no here as well, yet the call succeeds, which shows that these platforms
  // do not depend on it.
  for (std::string goos : {"darwin", "windows"}) {
    ScriptedManager other(goos, dir.path());
    other.m.isRoot = [] { return false; };
    EXPECT_TRUE(other.m.requireRoot()) << goos;
  }
  ScriptedManager mac("darwin", dir.path());
  EXPECT_EQ(*mac.m.launchdDomain(), "gui/501");
  // A blank ID is treated like a missing one; otherwise the domain would come out as "gui/ ".
  mac.m.uid = " ";
  EXPECT_EQ(mac.m.launchdDomain().error().message(), "cannot determine the current macOS user ID");
}

// The lookup tries vorn and then vornex inside the environment, and only then the search path. The
// first four rows also have a client on the search path, so they prove that the environment wins.
TEST(ConnectorLookup, PrefersTheClientEnvironment) {
  struct Case {
    const char* name;
    std::string goos;
    std::vector<std::string> files;  // relative to the environment; a trailing "/" makes a folder
    bool onPath;
    std::string want;  // "@E" = the environment, "" = not found
  } cases[] = {
      {"vorn in environment", "linux", {"bin/vorn", "bin/vornex"}, true, "@E/bin/vorn"},
      {"vornex only", "linux", {"bin/vornex"}, true, "@E/bin/vornex"},
      {"vorn is a folder", "linux", {"bin/vorn/", "bin/vornex"}, true, "@E/bin/vornex"},
      {"windows scripts", "windows", {"Scripts\\vorn.exe"}, true, "@E\\Scripts\\vorn.exe"},
      {"search path", "linux", {}, true, "/usr/local/bin/vorn"},
      {"nowhere", "linux", {}, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    ScriptedManager s(tc.goos, dir.path());
    for (const auto& f : tc.files) {
      // Windows names are single file names here: the manager joins with "\".
      std::string path = s.m.venvDir + (tc.goos == "windows" ? "\\" : "/") + f;
      // Creates a folder named like the client, which the lookup must pass over in favour of the
      // real vornex file beside it.
      if (f.ends_with('/')) {
        fs::create_directories(path);
      } else {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
      }
    }
    if (tc.onPath) s.tools->paths["vorn"] = "/usr/local/bin/vorn";
    auto got = s.m.findVornexExecutable();
    if (tc.want.empty()) {
      ASSERT_FALSE(got);
      // The message lists the names in the order they were tried, and it does not mention the
      // environment.
      EXPECT_EQ(got.error().message(), "none of vorn, vornex were found on PATH");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      std::string want = tc.want;
      // Dropping the two characters of the token keeps the rest, so "@E/bin/vorn" becomes the
      // environment folder plus "/bin/vorn".
      if (want.starts_with("@E")) want = s.m.venvDir + want.substr(2);
      EXPECT_EQ(*got, want);
    }
  }
}

// Each row follows the install up to the point where it ends: find Python, create the environment,
// run pip, locate the client. Without an environment folder the first two steps fall away and a
// pip from the search path is used, pip3 being preferred over pip.
TEST(ConnectorInstall, InstallsThePinnedClient) {
  struct Case {
    const char* name;
    // False blanks the environment folder, which switches the manager to the system's pip.
    bool venv = true;
    std::vector<std::string> dropTools = {};
    // Commands that are to fail, written with the same token as the expected calls.
    std::vector<std::string> failCalls = {};
    std::map<std::string, std::string> extraPaths = {};
    // False means that nothing creates bin/vorn during the install. The isolated install is then
    // expected to answer with the bin/vornex path.
    bool createsClient = true;
    std::vector<std::string> calls = {};
    std::string result = {};  // "@E" replaced; error text when it starts with "!"
  } cases[] = {
      {.name = "isolated environment",
       .calls = {"/usr/bin/python3 -m venv @E", "@E/bin/pip install --upgrade vorn-client==0.1.2"},
       .result = "@E/bin/vorn"},
      {.name = "client named vornex",
       .createsClient = false,
       .calls = {"/usr/bin/python3 -m venv @E", "@E/bin/pip install --upgrade vorn-client==0.1.2"},
       .result = "@E/bin/vornex"},
      {.name = "no python",
       .dropTools = {"python3"},
       .result =
           "!Python 3 is required to install vorn-client: none of python3 were found on PATH"},
      {.name = "venv fails",
       .failCalls = {"/usr/bin/python3 -m venv @E"},
       .calls = {"/usr/bin/python3 -m venv @E"},
       .result = "!create Vorn client environment (install python3-venv if needed): "
                 "/usr/bin/python3 -m venv @E failed: exit status 1"},
      {.name = "pip fails",
       .failCalls = {"@E/bin/pip install --upgrade vorn-client==0.1.2"},
       .calls = {"/usr/bin/python3 -m venv @E", "@E/bin/pip install --upgrade vorn-client==0.1.2"},
       .result = "!vorn-client installation failed: @E/bin/pip install --upgrade "
                 "vorn-client==0.1.2 failed: exit status 1"},
      {.name = "system pip",
       .venv = false,
       .extraPaths = {{"pip", "/usr/bin/pip"}, {"vornex", "/usr/local/bin/vornex"}},
       .calls = {"/usr/bin/pip install --upgrade vorn-client==0.1.2"},
       .result = "/usr/local/bin/vornex"},
      {.name = "no pip",
       .venv = false,
       .result = "!Python pip is required to install vorn-client: none of pip3, pip were found on "
                 "PATH"},
      {.name = "client missing after pip",
       .venv = false,
       .extraPaths = {{"pip3", "/usr/bin/pip3"}},
       .calls = {"/usr/bin/pip3 install --upgrade vorn-client==0.1.2"},
       .result = "!vorn-client installed but the vorn executable was not found: none of vorn, "
                 "vornex were found on PATH"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Machine mc;
    auto& s = mc.s;
    // A single space rather than an empty string, so the row also covers the trimming of the
    // folder name.
    if (!tc.venv) s.m.venvDir = " ";
    auto expand = [&](std::string t) {
      // Each search starts again from the beginning. That ends only because the inserted folder
      // does not contain the token itself.
      for (size_t at = t.find("@E"); at != std::string::npos; at = t.find("@E")) {
        t.replace(at, 2, s.m.venvDir);
      }
      return t;
    };
    for (const auto& t : tc.dropTools) s.tools->paths.erase(t);
    for (const auto& [k, v] : tc.extraPaths) s.tools->paths[k] = v;
    for (const auto& c : tc.failCalls) mc.fail(expand(c));
    std::string client = s.venvClient();
    // Without an environment there is no place for the scripted client, so those rows have to find
    // it on the search path or fail.
    bool creates = tc.createsClient && tc.venv;
    // Captures by value, so the stored callback depends on no local variable. The file appears
    // during the pip call, as it would in a real install, and not before it.
    s.tools->effect = [client, creates](const std::string& call) {
      if (creates && call.ends_with("pip install --upgrade vorn-client==0.1.2")) {
        fs::create_directories(fs::path(client).parent_path());
        std::ofstream(client) << "x";
      }
    };
    std::ostringstream out;
    auto got = s.m.installClient(out);
    std::vector<std::string> calls;
    for (const auto& c : tc.calls) calls.push_back(expand(c));
    // Checked for failing rows too, which proves that nothing runs after the failed command: when
    // the venv step fails, no pip call is recorded.
    EXPECT_EQ(s.tools->calls, calls);
    if (tc.result.starts_with("!")) {
      ASSERT_FALSE(got);
      // The leading "!" only marks the row as a failure and is cut off before comparing.
      EXPECT_EQ(got.error().message(), expand(tc.result.substr(1)));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, expand(tc.result));
    }
  }
  // A plain run on a new machine, used to compare the progress text: one line for each step, in
  // order.
  Machine mc;
  std::ostringstream out;
  ASSERT_TRUE(mc.s.m.installClient(out));
  EXPECT_EQ(out.str(),
            "Creating the isolated Vorn client environment...\nInstalling vorn-client...\n");
}

// A full round trip: the configuration is written, its bytes and modes are inspected, and reading
// it back must give an equal value.
TEST(ConnectorConfig, WritesOwnerOnlyAndReadsBack) {
  Machine mc;
  auto& m = mc.s.m;
  ASSERT_TRUE(m.writeConfig(kConfig));
  EXPECT_EQ(readAll(m.configPath), *kConfig.JSON() + "\n");
  // The file holds the API key, so only the owner may read or write it. The folder around it keeps
  // the usual 0755.
  EXPECT_EQ(fs::status(m.configPath).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(fs::path(m.configPath).parent_path()).permissions(), fs::perms(0755));
  auto back = m.readConfig();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, kConfig);

  vornex::Config bad = kConfig;
  // A blank key has to count as missing, so validation cannot simply test for an empty string.
  bad.APIKey = " ";
  auto st = m.writeConfig(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid Vornex configuration: API key is required");
}

// The rows differ in how a failed command is treated. On Linux the model's journal is fetched only
// if a model service takes part and the enable step itself failed; a failed daemon-reload ends at
// once. On darwin a failed bootout is ignored, since the service may not have been loaded, while a
// failed bootstrap stops the sequence.
TEST(ConnectorActivate, FailedModelServiceShowsItsJournal) {
  struct Case {
    const char* name;
    std::string goos;
    bool withModel;
    // The one command that fails in this row; the rest succeed.
    std::string failCall;
    std::vector<std::string> calls;
    std::string error;
    std::string output;
  } cases[] = {
      {"linux with model",
       "linux",
       true,
       "/bin/systemctl enable --now vorn-model.service vorn.service",
       {"/bin/systemctl daemon-reload",
        "/bin/systemctl enable --now vorn-model.service vorn.service",
        "journalctl -u vorn-model.service -n 200 --no-pager"},
       "/bin/systemctl enable --now vorn-model.service vorn.service failed: exit status 1\n"
       "Inspect vLLM logs: journalctl -u vorn-model.service -n 200 --no-pager\n"
       "Inspect service state: systemctl status vorn-model.service vorn.service --no-pager --full",
       "enable output\n\n[!] Managed vLLM service failed. Recent model-service logs:\n"},
      {"linux without model",
       "linux",
       false,
       "/bin/systemctl enable --now vorn.service",
       {"/bin/systemctl daemon-reload", "/bin/systemctl enable --now vorn.service"},
       "/bin/systemctl enable --now vorn.service failed: exit status 1",
       "enable output\n"},
      {"linux reload fails",
       "linux",
       true,
       "/bin/systemctl daemon-reload",
       {"/bin/systemctl daemon-reload"},
       "/bin/systemctl daemon-reload failed: exit status 1",
       "enable output\n"},
      {"darwin ignores bootout",
       "darwin",
       true,
       "/bin/launchctl bootout gui/501 @C",
       {"/bin/launchctl bootout gui/501 @C", "/bin/launchctl bootout gui/501 @M",
        "/bin/launchctl bootstrap gui/501 @M", "/bin/launchctl bootstrap gui/501 @C"},
       "",
       ""},
      {"darwin model bootstrap fails",
       "darwin",
       true,
       "/bin/launchctl bootstrap gui/501 @M",
       {"/bin/launchctl bootout gui/501 @C", "/bin/launchctl bootout gui/501 @M",
        "/bin/launchctl bootstrap gui/501 @M"},
       "/bin/launchctl bootstrap gui/501 @M failed: exit status 1",
       "enable output\n"},
      {"windows stops at first failure",
       "windows",
       true,
       "/win/schtasks.exe /Create /F /SC ONLOGON /TN Korvanta Vorn /TR \"@C\" /RL LIMITED",
       {"/win/schtasks.exe /Create /F /SC ONLOGON /TN Korvanta Vorn vLLM /TR \"@M\" /RL LIMITED",
        "/win/schtasks.exe /Create /F /SC ONLOGON /TN Korvanta Vorn /TR \"@C\" /RL LIMITED"},
       "/win/schtasks.exe /Create /F /SC ONLOGON /TN Korvanta Vorn /TR \"@C\" /RL LIMITED failed: "
       "exit "
       "status 1",
       "enable output\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Machine mc(tc.goos);
    auto& m = mc.s.m;
    auto expand = [&](std::string t) {
      // The entries are temporaries, so each pair is copied into from and to. Both tokens have two
      // characters, which the replace below relies on.
      for (auto [from, to] : {std::pair<std::string, std::string>{"@C", m.connectorServicePath},
                              {"@M", m.modelServicePath}}) {
        for (size_t at = t.find(from); at != std::string::npos; at = t.find(from)) {
          t.replace(at, 2, to);
        }
      }
      return t;
    };
    // The failing command also prints a line. It has to reach the writer when the failure is
    // reported, while the row with the ignored bootout expects empty output, so there the text is
    // dropped.
    mc.fail(expand(tc.failCall), "enable output\n");
    // The activation receives the tool path from its caller, so the test must supply the same path
    // that the expected commands begin with.
    std::string tool = tc.goos == "linux"    ? "/bin/systemctl"
                       : tc.goos == "darwin" ? "/bin/launchctl"
                                             : "/win/schtasks.exe";
    std::ostringstream out;
    auto st = m.activateServices(out, tool, false, tc.withModel);
    std::vector<std::string> calls;
    for (const auto& c : tc.calls) calls.push_back(expand(c));
    EXPECT_EQ(mc.s.tools->calls, calls);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), expand(tc.error));
    }
    // Compared as a whole, so text that should have been suppressed fails the row as well. When
    // the enable step fails, the journal heading follows the tool's own output after a blank line.
    EXPECT_EQ(out.str(), tc.output);
  }
}

// Separates failures that come before any change from one that comes after. Validation and the
// root check leave nothing behind, whereas a failed start keeps what was already written.
TEST(ConnectorActivate, InstallReportsTheFailedStart) {
  Machine mc;
  // The client is put in place and its path passed below, so the install goes straight to the
  // configuration and the services.
  mc.client();
  mc.fail("/bin/systemctl enable --now vorn.service");
  std::ostringstream out;
  auto st = mc.s.m.finishInstallWithClient(out, mc.s.venvClient(), std::nullopt, kConfig);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Vorn was installed but the service failed to start: /bin/systemctl enable --now "
            "vorn.service failed: exit status 1");
  // Nothing is rolled back.
  EXPECT_TRUE(fs::exists(mc.s.m.configPath));
  // Keeping both files means that the error describes an installed but stopped service, which can
  // be started once the cause is removed.
  EXPECT_TRUE(fs::exists(mc.s.m.connectorServicePath));

  Machine notRoot;
  notRoot.s.m.isRoot = [] { return false; };
  auto refused = notRoot.s.m.finishInstallWithClient(out, "", std::nullopt, kConfig);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this operation requires root privileges; rerun with sudo");
  // No recorded call and no configuration file together show that the root check precedes every
  // change.
  EXPECT_TRUE(notRoot.s.tools->calls.empty());
  EXPECT_FALSE(fs::exists(notRoot.s.m.configPath));

  Machine invalid;
  vornex::Config cfg = kConfig;
  // Port 0 lies just below the accepted range of 1 to 65535. Both entry points reject it, and the
  // errors differ only in the prefix, which is compared exactly.
  cfg.ModelPort = 0;
  EXPECT_EQ(invalid.s.m.finishInstallWithClient(out, "", std::nullopt, cfg).error().message(),
            "invalid Vorn configuration: model port must be between 1 and 65535");
  EXPECT_EQ(invalid.s.m.configureForMode(out, std::nullopt, cfg).error().message(),
            "invalid Vornex configuration: model port must be between 1 and 65535");
  // The configuration is valid here, so the next check is reached: configuring needs an installed
  // client and does not install one itself.
  EXPECT_EQ(invalid.s.m.configureForMode(out, std::nullopt, kConfig).error().message(),
            "vornex executable was not found: none of vorn, vornex were found on PATH");
}

// An install over a running worker restarts what it changed: `enable --now`
// and /Run leave a running service on its old settings.
TEST(ConnectorActivate, InstallRestartsRunningServicesItChanged) {
  // The running state is asked for only when something changed. With a new port the tail is a
  // query, followed by a restart if the service runs; with equal settings there is no tail at all.
  struct Case {
    const char* name;
    std::string goos = "linux";
    vornex::Config cfg = kConfig;
    bool running = true;
    std::vector<std::string> tail;  // calls after the activation
  };
  vornex::Config otherPort = kConfig;
  // Any value other than the one in the shared configuration would do; the point is that the
  // second install finds a difference.
  otherPort.ModelPort = 8001;
  const Case cases[] = {
      {.name = "new port, running",
       .cfg = otherPort,
       .tail = {"/bin/systemctl is-active --quiet vorn.service",
                "/bin/systemctl restart vorn.service"}},
      {.name = "nothing changed", .tail = {}},
      {.name = "new port, stopped",
       .cfg = otherPort,
       .running = false,
       .tail = {"/bin/systemctl is-active --quiet vorn.service"}},
      {.name = "windows task running",
       .goos = "windows",
       .cfg = otherPort,
       .tail = {"/win/schtasks.exe /Query /TN Korvanta Vorn /FO LIST",
                "/win/schtasks.exe /End /TN Korvanta Vorn",
                "/win/schtasks.exe /Run /TN Korvanta Vorn"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Machine mc(tc.goos);
    mc.client();
    std::ostringstream out;
    const std::string client = mc.s.venvClient();
    // The first install writes the files that the second one is compared with. Without it, the
    // "nothing changed" row would meet an empty machine and count everything as new.
    ASSERT_TRUE(mc.s.m.finishInstallWithClient(out, client, std::nullopt, kConfig));
    // An active unit is the default, because an unscripted call succeeds; only the stopped row has
    // to make the query fail.
    if (!tc.running) mc.fail("/bin/systemctl is-active --quiet vorn.service");
    // Scripted for the Linux rows too, where the command is not issued and the reply goes unused.
    mc.reply("/win/schtasks.exe /Query /TN Korvanta Vorn /FO LIST", "Status: Running\n");
    // Forgets the commands of the first install, so the positions counted below belong to the
    // second.
    mc.s.tools->calls.clear();
    auto st = mc.s.m.finishInstallWithClient(out, client, std::nullopt, tc.cfg);
    ASSERT_TRUE(st) << st.error().message();
    const size_t activation = 2;  // daemon-reload and enable, or /Create and /Run
    // Protects the iterator arithmetic below, which would run past the end if fewer than two
    // commands had been recorded.
    ASSERT_GE(mc.s.tools->calls.size(), activation);
    EXPECT_EQ(
        std::vector<std::string>(mc.s.tools->calls.begin() + activation, mc.s.tools->calls.end()),
        tc.tail);
  }
  // A reinstalled client restarts the connector even with the same settings.
  Machine mc;
  mc.dir.write("home/.vorn/venv/bin/vorn", "#!/bin/sh\n", 0755);
  std::ostringstream out;
  ASSERT_TRUE(mc.s.m.finishInstallWithClient(out, mc.s.venvClient(), std::nullopt, kConfig));
  mc.s.tools->calls.clear();
  // The empty client path makes the manager run pip again. The settings equal those of the first
  // install, so the restart can only come from the renewed client.
  ASSERT_TRUE(mc.s.m.finishInstallWithClient(out, "", std::nullopt, kConfig));
  // Calling back() on an empty list is undefined, so this has to stop the test first.
  ASSERT_FALSE(mc.s.tools->calls.empty());
  EXPECT_EQ(mc.s.tools->calls.back(), "/bin/systemctl restart vorn.service");
}

// Covers service actions, running checks and log viewing in one table, since each reduces to a few
// commands and one line of text. For the status action systemctl's exit code matters: 3 reports a
// unit that is not running and is a valid answer, while 4 means the unit is unknown and stays an
// error.
TEST(ConnectorServices, ActionsRunningChecksAndLogs) {
  struct Case {
    const char* name;
    std::string goos = "linux";
    bool model = false;
    bool root = true;
    // Replies are given in full here, because some rows need an exit code as the third value,
    // which the helpers of Machine do not take.
    std::map<std::string, testing::ScriptedTools::Reply> replies = {};
    // Turns whatever the manager method gives back into a string, so results of type status and
    // bool share one comparison.
    std::function<std::string(const vornexManager&, std::ostream&)> op = {};
    std::vector<std::string> calls = {};
    std::string want = {};
  };
  // Maps success to "ok" and a failure to its message. The rows capture it by reference, so it has
  // to stay alive until the loop is done.
  auto status = [](const core::Status& st) {
    return st ? std::string("ok") : st.error().message();
  };
  // An action outside the usual ones is handed to systemctl unchanged on Linux, while darwin and
  // windows reject it without running a tool. A running check on a machine without a managed model
  // service answers yes, so a caller waiting for the model is not held up by one that is not
  // there.
  Case cases[] = {
      {.name = "other action goes to systemctl",
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.service(w, "reload")); },
       .calls = {"/bin/systemctl reload vorn.service"},
       .want = "ok"},
      {.name = "failed action is named",
       .replies = {{"/bin/systemctl stop vorn.service", {"", true}}},
       .op = [&](const vornexManager& m, std::ostream& w) { return status(m.service(w, "stop")); },
       .calls = {"/bin/systemctl stop vorn.service"},
       .want =
           "Vornex service stop failed: /bin/systemctl stop vorn.service failed: exit status 1"},
      {.name = "stopped unit is a status",
       .model = true,
       .replies = {{"/bin/systemctl status --no-pager --full vorn-model.service vorn.service",
                    {"inactive (dead)\n", true, 3}}},
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.service(w, "status")); },
       .calls = {"/bin/systemctl status --no-pager --full vorn-model.service vorn.service"},
       .want = "ok"},
      {.name = "unknown unit is still a failure",
       .replies = {{"/bin/systemctl status --no-pager --full vorn.service", {"", true, 4}}},
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.service(w, "status")); },
       .calls = {"/bin/systemctl status --no-pager --full vorn.service"},
       .want = "Vornex service status failed: /bin/systemctl status --no-pager --full "
               "vorn.service failed: exit status 4"},
      {.name = "status needs no root",
       .root = false,
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.service(w, "status")); },
       .calls = {"/bin/systemctl status --no-pager --full vorn.service"},
       .want = "ok"},
      {.name = "start needs root",
       .root = false,
       .op = [&](const vornexManager& m, std::ostream& w) { return status(m.service(w, "start")); },
       .want = "this operation requires root privileges; rerun with sudo"},
      {.name = "unknown action on darwin",
       .goos = "darwin",
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.service(w, "reload")); },
       .want = "Vornex service reload failed: unsupported service action \"reload\" on darwin"},
      {.name = "unknown action on windows",
       .goos = "windows",
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.service(w, "enable")); },
       .want = "Vornex service enable failed: unsupported service action \"enable\" on windows"},
      {.name = "linux inactive",
       .replies = {{"/bin/systemctl is-active --quiet vorn.service", {"", true}}},
       .op = [](const vornexManager& m,
                std::ostream&) { return m.isServiceRunning() ? "running" : "stopped"; },
       .calls = {"/bin/systemctl is-active --quiet vorn.service"},
       .want = "stopped"},
      {.name = "linux model service active",
       .model = true,
       .op = [](const vornexManager& m,
                std::ostream&) { return m.isModelServiceRunning() ? "running" : "stopped"; },
       .calls = {"/bin/systemctl is-active --quiet vorn-model.service"},
       .want = "running"},
      {.name = "no model service counts as running",
       .op = [](const vornexManager& m,
                std::ostream&) { return m.isModelServiceRunning() ? "running" : "stopped"; },
       .want = "running"},
      {.name = "darwin pid",
       .goos = "darwin",
       .replies = {{"/bin/launchctl print gui/501/korvanta.vorn", {"\tPID = 4242\n", false}}},
       .op = [](const vornexManager& m,
                std::ostream&) { return m.isServiceRunning() ? "running" : "stopped"; },
       .calls = {"/bin/launchctl print gui/501/korvanta.vorn"},
       .want = "running"},
      {.name = "darwin waiting",
       .goos = "darwin",
       .replies = {{"/bin/launchctl print gui/501/korvanta.vorn", {"state = waiting\n", false}}},
       .op = [](const vornexManager& m,
                std::ostream&) { return m.isServiceRunning() ? "running" : "stopped"; },
       .calls = {"/bin/launchctl print gui/501/korvanta.vorn"},
       .want = "stopped"},
      {.name = "windows ready",
       .goos = "windows",
       .replies = {{"/win/schtasks.exe /Query /TN Korvanta Vorn /FO LIST",
                    {"Status: Ready\n", false}}},
       .op = [](const vornexManager& m,
                std::ostream&) { return m.isServiceRunning() ? "running" : "stopped"; },
       .calls = {"/win/schtasks.exe /Query /TN Korvanta Vorn /FO LIST"},
       .want = "stopped"},
      {.name = "logs of the model without one",
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.logs(w, "model", 50, false)); },
       .want = "managed model service is not installed"},
      {.name = "logs of all without a model",
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.logs(w, "all", 50, true)); },
       .calls = {"/bin/journalctl -u vorn.service -n 50 --no-pager --follow"},
       .want = "ok"},
      {.name = "logs of the model",
       .model = true,
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.logs(w, "model", 5, false)); },
       .calls = {"/bin/journalctl -u vorn-model.service -n 5 --no-pager"},
       .want = "ok"},
      {.name = "logs of the connector",
       .model = true,
       .op = [&](const vornexManager& m,
                 std::ostream& w) { return status(m.logs(w, "connector", 7, false)); },
       .calls = {"/bin/journalctl -u vorn.service -n 7 --no-pager"},
       .want = "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Machine mc(tc.goos);
    // Writes the systemd path, so this switch has a meaning only in Linux rows, and only those set
    // it.
    if (tc.model) mc.modelService();
    bool root = tc.root;
    // Most rows leave root granted; the two that do not show that reading the status is allowed
    // while starting is refused before any command.
    mc.s.m.isRoot = [root] { return root; };
    for (const auto& [call, r] : tc.replies) mc.s.tools->replies[call] = r;
    std::ostringstream out;
    EXPECT_EQ(tc.op(mc.s.m, out), tc.want);
    // For rows that leave calls empty this demands that no tool ran, as with an action rejected by
    // name.
    EXPECT_EQ(mc.s.tools->calls, tc.calls);
  }
  Machine noJournal;
  // With the tool gone from the lookup, the request fails by naming journalctl instead of trying
  // to run it.
  noJournal.s.tools->paths.erase("journalctl");
  std::ostringstream out;
  EXPECT_EQ(noJournal.s.m.logs(out, "all", 1, false).error().message(),
            "journalctl is required to view Vornex logs");
}

// An upgrade reinstalls the client, asks whether the service runs and only then decides on a
// restart. The question is skipped if the service is stopped, if --no-restart is given or if yes
// is assumed, so those rows expect no prompt text.
TEST(ConnectorUpgrade, AsksBeforeRestartingARunningService) {
  // An upgrade takes the latest client, not the version an install pins.
  const std::string install[] = {"/usr/bin/python3 -m venv @E",
                                 "@E/bin/pip install --upgrade vorn-client"};
  struct Case {
    const char* name;
    bool running;
    bool assumeYes;
    bool noRestart;
    // The answer is trimmed and letter case is ignored, so " YES" without a final newline still
    // means yes.
    std::string input;
    bool restartFails = false;
    // Commands after the two install lines. A declined or skipped restart ends with the is-active
    // query.
    std::vector<std::string> extraCalls;
    std::string output;  // after the install lines
    std::string error;
  } cases[] = {
      {"not running",
       false,
       false,
       false,
       "",
       false,
       {"/bin/systemctl is-active --quiet vorn.service"},
       "Vorn package upgraded successfully.\n",
       ""},
      {"no restart",
       true,
       false,
       true,
       "",
       false,
       {"/bin/systemctl is-active --quiet vorn.service"},
       "Vorn package upgraded successfully. Service restart skipped (--no-restart).\n",
       ""},
      {"declined",
       true,
       false,
       false,
       "n\n",
       false,
       {"/bin/systemctl is-active --quiet vorn.service"},
       "Vorn service is currently running.\nRestart the running Vorn service to apply the upgrade? "
       "[Y/n]: Skipped Vorn service restart. You can restart it later using 'korvanta vorn "
       "restart'.\n",
       ""},
      {"yes at end of input",
       true,
       false,
       false,
       " YES",
       false,
       {"/bin/systemctl is-active --quiet vorn.service", "/bin/systemctl restart vorn.service"},
       "Vorn service is currently running.\nRestart the running Vorn service to apply the upgrade? "
       "[Y/n]: Restarting Vorn service...\nVorn service restarted successfully.\n",
       ""},
      {"assume yes",
       true,
       true,
       false,
       "",
       false,
       {"/bin/systemctl is-active --quiet vorn.service", "/bin/systemctl restart vorn.service"},
       "Restarting Vorn service...\nVorn service restarted successfully.\n",
       ""},
      {"restart fails",
       true,
       true,
       false,
       "",
       true,
       {"/bin/systemctl is-active --quiet vorn.service", "/bin/systemctl restart vorn.service"},
       "Restarting Vorn service...\n",
       "restart Vorn service failed: Vornex service restart failed: /bin/systemctl restart "
       "vorn.service failed: exit status 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Machine mc;
    auto& m = mc.s.m;
    // The query succeeds unless scripted otherwise, and success means active.
    if (!tc.running) mc.fail("/bin/systemctl is-active --quiet vorn.service");
    if (tc.restartFails) mc.fail("/bin/systemctl restart vorn.service");
    std::istringstream in(tc.input);
    std::ostringstream out;
    auto st = m.upgrade(out, in, tc.assumeYes, tc.noRestart);
    std::vector<std::string> calls;
    // Works on a copy of each line because replace changes it in place. Each install line has to
    // contain the token, since a search that finds nothing would make replace throw.
    for (std::string c : install) calls.push_back(c.replace(c.find("@E"), 2, m.venvDir));
    calls.insert(calls.end(), tc.extraCalls.begin(), tc.extraCalls.end());
    EXPECT_EQ(mc.s.tools->calls, calls);
    // The whole output is compared, so an unexpected prompt fails the row. When the restart fails,
    // the announcement is there but the success line is not.
    EXPECT_EQ(out.str(),
              "Upgrading vorn-client to the latest version...\nCreating the isolated Vorn client "
              "environment...\nInstalling vorn-client...\n" +
                  tc.output);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.error);
    }
  }
  // Yes is assumed in this call, which shows that the flag does not get round the root
  // requirement; no pip command is recorded.
  Machine notRoot;
  notRoot.s.m.isRoot = [] { return false; };
  std::istringstream in;
  std::ostringstream out;
  EXPECT_EQ(notRoot.s.m.upgrade(out, in, true, false).error().message(),
            "this operation requires root privileges; rerun with sudo");
  EXPECT_TRUE(notRoot.s.tools->calls.empty());
  Machine noPython;
  noPython.s.tools->paths.erase("python3");
  // The install error is wrapped, not replaced, so the message still names the interpreter that
  // was looked for.
  EXPECT_EQ(noPython.s.m.upgrade(out, in, true, false).error().message(),
            "upgrade vorn-client failed: Python 3 is required to install vorn-client: none of "
            "python3 were found on PATH");
}

// The version is taken from the client first, then from pip's record, and is "unknown" if neither
// gives one. In the pip case the whole matching line is kept, so the report reads "Version: 0.1.2"
// after its own label.
TEST(ConnectorStatus, VersionFromClientThenPip) {
  struct Case {
    const char* name;
    bool client;
    bool config;
    // Each reply pairs the printed text with a flag that is true for failure. In the second row
    // the text "oops" must not appear as a version, because its command failed.
    std::map<std::string, std::pair<std::string, bool>> replies;  // "@V", "@E" expanded
    std::string header;
  } cases[] = {
      {"pip record",
       true,
       false,
       {{"@V --version", {"", false}},
        {"@E/bin/pip show vorn-client",
         {"Name: vorn-client\nVersion: 0.1.2\nSummary: x\n", false}}},
       "Vorn Executable:  @V\nVorn Config Path: @G (not found)\nVorn Version:     Version: "
       "0.1.2\n\n"},
      {"version fails",
       true,
       true,
       {{"@V --version", {"oops", true}}, {"@E/bin/pip show vorn-client", {"", true}}},
       "Vorn Executable:  @V\nVorn Config Path: @G\nVorn Version:     unknown\n\n"},
      {"no client",
       false,
       false,
       {{"@E/bin/pip show vorn-client", {"version: 0.1.1\n", false}}},
       "Vorn Executable:  not found\nVorn Config Path: @G (not found)\nVorn Version:     version: "
       "0.1.1\n\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Machine mc;
    auto& m = mc.s.m;
    if (tc.client) mc.client();
    // Only the existence of the file affects the header, so an empty object is enough.
    if (tc.config) mc.dir.write("home/.vorn/config.json", "{}");
    auto expand = [&](std::string t) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"@V", mc.s.venvClient()},
                              {"@E", m.venvDir},
                              {"@G", m.configPath}}) {
        for (size_t at = t.find(from); at != std::string::npos; at = t.find(from)) {
          t.replace(at, 2, to);
        }
      }
      return t;
    };
    for (const auto& [call, r] : tc.replies)
      mc.s.tools->replies[expand(call)] = {r.first, r.second};
    std::ostringstream out;
    ASSERT_TRUE(m.status(out));
    // Only the start is compared, because the service status may follow the header in the same
    // output.
    EXPECT_TRUE(out.str().starts_with(expand(tc.header))) << out.str();
  }
}

// Each block isolates one rule of removal: what stops it, which failures are ignored, which
// folders are refused and in what order packages and services go.
TEST(ConnectorUninstall, StopsBeforeRemovingAndGuardsTheConfigFolder) {
  {
    SCOPED_TRACE("linux disable fails");
    Machine mc;
    mc.client();
    mc.dir.write("home/.vorn/config.json", "{}");
    mc.dir.write("etc/systemd/system/vorn.service", "x");
    // No model unit was planted, so the command names only the connector. A script for both units
    // would not match.
    mc.fail("/bin/systemctl disable --now vorn.service");
    std::ostringstream out;
    auto st = mc.s.m.uninstall(out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "stop and disable Vornex service: /bin/systemctl disable --now vorn.service failed: "
              "exit status 1");
    // A failed disable ends the removal before any file is touched, so a service that may still be
    // running keeps its definition and its configuration.
    EXPECT_TRUE(fs::exists(mc.s.m.connectorServicePath));
    EXPECT_TRUE(fs::exists(mc.s.m.configPath));
  }
  for (std::string goos : {"darwin", "windows"}) {
    SCOPED_TRACE(goos + " with services already gone");
    Machine mc(goos);
    mc.dir.write("home/.vorn/config.json", "{}");
    // The failing commands of both platforms are scripted together, and each platform meets only
    // its own. Such failures have to be ignored, otherwise removing services that are already gone
    // could not succeed.
    for (const std::string& call :
         std::vector<std::string>{"/bin/launchctl bootout gui/501 " + mc.s.m.connectorServicePath,
                                  "/win/schtasks.exe /End /TN Korvanta Vorn",
                                  "/win/schtasks.exe /Delete /TN Korvanta Vorn /F"}) {
      mc.fail(call);
    }
    std::ostringstream out;
    auto st = mc.s.m.uninstall(out);
    EXPECT_TRUE(st) << st.error().message();
    // The folder itself is gone, not just the configuration file in it.
    EXPECT_FALSE(fs::exists(mc.dir.join("home/.vorn")));
  }
  // Uninstalling removes the folder around the configuration, so a path that leads to the root or
  // the working directory is refused. "/config.json" yields "/", while "config.json" and the empty
  // path both yield ".".
  for (std::string config : {"config.json", "/config.json", ""}) {
    SCOPED_TRACE("unsafe config path " + config);
    Machine mc("darwin");
    mc.s.m.configPath = config;
    std::ostringstream out;
    auto st = mc.s.m.uninstall(out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "refusing to remove unsafe Vornex config directory \"" +
                                        std::string(config.starts_with("/") ? "/" : ".") + "\"");
  }
  {
    SCOPED_TRACE("system pip");
    Machine mc;
    // Without an environment folder the client cannot be deleted along with it, so the package has
    // to be removed through pip.
    mc.s.m.venvDir = "";
    mc.s.tools->paths["pip3"] = "/usr/bin/pip3";
    // Only the removal of vornex-client fails here, and the uninstall is still expected to succeed
    // and to go on to vorn-client.
    mc.fail("/usr/bin/pip3 uninstall -y vornex-client");
    std::ostringstream out;
    ASSERT_TRUE(mc.s.m.uninstall(out));
    // Fixes the order: the service is stopped before its client package goes, and systemd reloads
    // at the end.
    EXPECT_EQ(
        mc.s.tools->calls,
        (std::vector<std::string>{
            "/bin/systemctl disable --now vorn.service", "/usr/bin/pip3 uninstall -y vornex-client",
            "/usr/bin/pip3 uninstall -y vorn-client", "/bin/systemctl daemon-reload"}));
    Machine failing;
    failing.s.m.venvDir = "";
    // Only pip is offered this time, so the fallback from pip3 is exercised as well.
    failing.s.tools->paths["pip"] = "/usr/bin/pip";
    failing.fail("/usr/bin/pip uninstall -y vorn-client");
    // A failure for vorn-client, unlike one for vornex-client, is reported, and the message says
    // that the service part is already done.
    EXPECT_EQ(failing.s.m.uninstall(out).error().message(),
              "service removed but vorn-client package uninstall failed: /usr/bin/pip uninstall -y "
              "vorn-client failed: exit status 1");
  }
}

// The configuration is appended only if its file exists and the caller gave none, in either
// spelling. The caller's own arguments keep their order, so "--config /x.json -v" passes through
// unchanged.
TEST(ConnectorPassthrough, AddsTheConfigurationOnlyWhenMissing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool config;
    // Starts with a space because it is joined directly to the client path to form the complete
    // command.
    std::string call;  // after the client path
  } cases[] = {
      {"added", {}, true, " check --config @G"},
      {"given with =", {"--config=/x.json"}, true, " check --config=/x.json"},
      {"given apart", {"--config", "/x.json", "-v"}, true, " check --config /x.json -v"},
      {"no configuration file", {"-v"}, false, " check -v"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Machine mc;
    mc.client();
    if (tc.config) mc.dir.write("home/.vorn/config.json", "{}");
    std::ostringstream out;
    ASSERT_TRUE(mc.s.m.runVornPassthrough(out, "check", tc.args));
    std::string call = tc.call;
    if (auto at = call.find("@G"); at != std::string::npos) call.replace(at, 2, mc.s.m.configPath);
    EXPECT_EQ(mc.s.tools->calls, std::vector<std::string>{mc.s.venvClient() + call});
  }
  // A machine without a client gets the lookup error together with the command that installs one.
  Machine none;
  std::ostringstream out;
  EXPECT_EQ(none.s.m.runVornPassthrough(out, "info", {}).error().message(),
            "vorn executable was not found: none of vorn, vornex were found on PATH; run 'korvanta "
            "vorn install' first");
}

// The definition file is what marks the service as managed, so it may be deleted only after the
// unit has been stopped.
TEST(ConnectorModelService, RemovalStopsTheOldUnitFirst) {
  Machine mc;
  mc.modelService();
  mc.fail("/bin/systemctl disable --now vorn-model.service");
  std::ostringstream out;
  auto st = mc.s.m.removeManagedModelService(out, "/bin/systemctl");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "stop old managed model service: /bin/systemctl disable --now vorn-model.service "
            "failed: exit status 1");
  // The stop failed, so the file has to remain; the manager can then still see the service and try
  // the removal again.
  EXPECT_TRUE(mc.s.m.hasManagedModelService());

  Machine gone;
  // Removing a model service that was not there succeeds, so callers need not check for one first.
  EXPECT_TRUE(gone.s.m.removeManagedModelService(out, "/bin/systemctl"));
  EXPECT_FALSE(gone.s.m.hasManagedModelService());
  // A blank path means that no model service is configured, and the answer is no instead of a file
  // check on a blank name.
  gone.s.m.modelServicePath = " ";
  EXPECT_FALSE(gone.s.m.hasManagedModelService());
}

TEST(ConnectorModelService, PullUsesTheReplaceablePuller) {
  Machine mc;
  std::string seen;
  // The callback records into a local by reference, which is valid because pullModel is called
  // while that local is still alive. Together the three checks show that input, writer and result
  // all pass through the manager unchanged.
  mc.s.m.modelPuller = [&seen](std::ostream& w,
                               const bench::Input& in) -> core::Result<std::string> {
    seen = in.Model.ID;
    w << "pulled\n";
    return std::string("/models/qwen");
  };
  bench::Input in;
  in.Model.ID = "qwen3.5-9b";
  std::ostringstream out;
  auto dir = mc.s.m.pullModel(out, in);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "/models/qwen");
  EXPECT_EQ(seen, "qwen3.5-9b");
  EXPECT_EQ(out.str(), "pulled\n");
}

// The answer ends at the first newline and loses the blanks around it, so "  yes " followed by a
// second line gives "yes". End of input is not an error: it returns what was read, possibly
// nothing, which a caller cannot tell from an empty line.
TEST(ConnectorPrompt, ReadsOneTrimmedLine) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {{"  yes \nnext\n", "yes"}, {"partial", "partial"}, {"", ""}, {"\n", ""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    std::istringstream in(tc.input);
    std::ostringstream out;
    auto got = readVornexPrompt(in, out, "Q? ");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tc.want);
    // The prompt must be written even if no input is waiting.
    EXPECT_EQ(out.str(), "Q? ");
  }
}

// Builds the manager with its real callbacks, so the test itself has to run on Linux with /bin/sh
// present. It inspects paths and callbacks without starting or installing a service.
TEST(ConnectorDefaults, NewManagerDescribesThisMachine) {
  settings::Settings s;
  vornexManager m = newVornexManager(s);
  EXPECT_EQ(m.goos, "linux");
  EXPECT_EQ(m.osReleasePath, "/etc/os-release");
  EXPECT_TRUE(m.configPath.ends_with("/.vorn/config.json")) << m.configPath;
  EXPECT_TRUE(m.venvDir.ends_with("/.vorn/venv")) << m.venvDir;
  EXPECT_TRUE(m.logPath.ends_with("/.vorn/vorn.log")) << m.logPath;
  EXPECT_EQ(m.connectorServicePath, "/etc/systemd/system/vorn.service");
  EXPECT_EQ(m.modelServicePath, "/etc/systemd/system/vorn-model.service");
  EXPECT_TRUE(m.selfExecutable.starts_with("/")) << m.selfExecutable;
  // An empty ID would make launchdDomain fail on a macOS machine, so the default has to fill it
  // in.
  EXPECT_FALSE(m.uid.empty());
  // The manager calls these callbacks in nearly every operation, and calling an empty
  // std::function would throw.
  ASSERT_TRUE(m.isRoot && m.lookPath && m.run && m.getenv);
  // Linux lists and ends GPU processes itself.
  EXPECT_TRUE(m.listGPUProcesses && m.terminateGPUProcess);
  // Left empty by default, so an operation can tell whether a replacement was supplied.
  EXPECT_FALSE(m.modelPuller);
  EXPECT_FALSE(m.catalogHTTPClient);
  // The worker-network addresses are settings (empty unless configured).
  EXPECT_EQ(m.catalogURL, s.vornCatalogURL);
  EXPECT_EQ(m.modelsURL, s.vornModelsURL);
  EXPECT_EQ(m.serverURL, s.vornServerURL);
  // Changes the settings after the first manager was built and constructs a second one, showing
  // that the address comes from the settings passed in and is not fixed.
  s.vornCatalogURL = "http://127.0.0.1:9/catalog.json";
  EXPECT_EQ(newVornexManager(s).catalogURL, "http://127.0.0.1:9/catalog.json");
  ASSERT_TRUE(m.hostname && m.prep.scanHost && m.prep.isChinaMainland && m.prep.homeDir &&
              m.prep.discoverHubModel && m.prep.loadDefaultRegistry && m.prep.argsEnv.scanHost);
  // The name must come back already trimmed; a line break left over from reading it would show up
  // as a difference here.
  EXPECT_EQ(*m.hostname(), core::trim(*m.hostname()));
  EXPECT_FALSE(m.hostname()->empty());
  ASSERT_TRUE(m.prep.managedVLLMDir);
  hardware::Host gpuHost;
  gpuHost.OS = "linux";
  gpuHost.GPUCount = 2;
  // The folder is derived from the home directory passed in, not from the home of the user who
  // runs the test.
  EXPECT_EQ(m.prep.managedVLLMDir("/home/u", gpuHost), "/home/u/.venv-vllm");
  // The repair answers prompts from the command's input: the command binds it.
  EXPECT_FALSE(m.prep.fixDependencies);

  // The default runner streams the tool's output and names the command in a failure.
  std::ostringstream out;
  // Standard error has to arrive in the same writer as standard output and in the order it was
  // written.
  ASSERT_TRUE(m.run(out, "/bin/sh", {"-c", "echo out; echo err >&2"}));
  EXPECT_EQ(out.str(), "out\nerr\n");
  auto st = m.run(out, "/bin/sh", {"-c", "exit 3"});
  ASSERT_FALSE(st);
  // The message joins the tool and its arguments with spaces and adds the exit code. The scripted
  // failures in the other tests have the same form, so their expected texts hold for the real
  // runner too.
  EXPECT_EQ(st.error().message(), "/bin/sh -c exit 3 failed: exit status 3");
  // Looks for a tool that should exist nowhere, which pins down the error text of the real search.
  EXPECT_EQ(m.lookPath("korvanta-no-such-tool").error().message(),
            "exec: \"korvanta-no-such-tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace korvanta::vornex
