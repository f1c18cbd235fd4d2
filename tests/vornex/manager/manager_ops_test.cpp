// Every manager operation on every platform with scripted tools: the exact
// command sequence, the error, and the files left under the temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "scripted_manager.h"
#include "support/temp_dir.h"
#include "vornex/manager/manager.h"

namespace korvanta::vornex {
namespace {

namespace fs = std::filesystem;
using korvanta::testing::TempDir;
using testing::ScriptedManager;

using testing::kConfig;
// Runs a table of manager operations against four simulated platforms and compares the commands
// issued, the resulting status, the text written and the files on disk with what each pair
// expects. A case bundles a starting state, a callable operation and expectations keyed by
// platform name. The test at the end gives each pair a new temporary root and scripted manager,
// lets prepare seed them, runs the operation and then compares. Expected text carries placeholders
// such as @C because the real paths depend on that temporary root, so it can be expanded only
// after the manager exists.
const vornexModelService kModel = {
    "/opt/vllm/bin/vllm", {"serve", "/models/qwen", "--port", "8000"}, false};

// The name is the key into a case's expect and files maps, so renaming a platform means renaming
// it in the table too. The goos value selects the manager's platform branch, and osRelease becomes
// the content of etc/os-release under the temporary root.
struct Platform {
  const char* name;
  const char* goos;
  const char* osRelease;
};
// Debian and fedora share the goos "linux", so only the ID line of the release text separates the
// accepted system from the refused one. Darwin and windows get an empty release file, which must
// not matter to them.
const Platform kPlatforms[] = {
    {"debian", "linux", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n"},
    {"fedora", "linux", "NAME=\"Fedora Linux\"\nID=fedora\n"},
    {"darwin", "darwin", ""},
    {"windows", "windows", ""},
};
// Compared for equality with the manager's error, so a change of wording there has to be repeated
// here.
constexpr const char* kNotDebian =
    "Vornex service management supports Debian-based Linux, macOS, and Windows";

// Machine state before the operation.
struct Setup {
  bool services = false;                            // both definition files exist
  bool client = false;                              // the client is installed in its environment
  bool config = false;                              // the configuration file exists
  // The keys pass through expand before they are stored, so a key may hold a placeholder, as "@V
  // --version" does. A call that has no entry here still succeeds, which is why the install cases
  // list none.
  std::map<std::string, std::string> outputs = {};  // call text -> output (success)
  // Text the operation can read as its answers. The upgrade case supplies a single newline, an
  // empty answer; the other cases leave this at immediate end of input.
  std::string input = {};
};

// An empty call list is a real expectation, not a skipped check: it demands that the operation ran
// no tool. Output differs, because there an empty string turns the check off.
struct Expect {
  std::vector<std::string> calls = {};
  // A non-empty text must equal the whole error message; a part of it is not enough.
  std::string error = {};   // "" = success
  std::string output = {};  // text the writer must contain ("" = not checked)
};

// The path may also name a folder, as the darwin install does to check that Library/LaunchAgents
// has mode 0755. Both the path and the contained text may use placeholders.
struct FileExpect {
  std::string path;
  unsigned mode = 0;     // 0 = must not exist
  std::string contains;  // checked when the file exists
};

using Op = std::function<core::Status(const vornexManager&, std::ostream&, std::istream&)>;

// Every platform needs an entry in expect, or the test stops at the lookup. An entry in files is
// optional, and a platform without one has no files checked.
struct Case {
  const char* name;
  Setup setup;
  Op op;
  std::map<std::string, Expect> expect;                  // by platform name
  std::map<std::string, std::vector<FileExpect>> files;  // by platform name
};

// Placeholders: @R root, @V client, @P pip, @G config, @C connector and @M
// model service definitions.
std::string expand(const ScriptedManager& s, std::string text) {
  // @E, used by the venv commands, is the client environment folder. Each token gets its own pass
  // over the text, so "@V connect --config @G" has its client path filled in first and its
  // configuration path in a later pass.
  const std::pair<std::string, std::string> subs[] = {
      {"@V", s.venvClient()},
      {"@P", s.venvPip()},
      {"@G", s.m.configPath},
      {"@C", s.m.connectorServicePath},
      {"@M", s.m.modelServicePath},
      {"@E", s.m.venvDir},
      {"@R", s.root},
  };
  for (const auto& [from, to] : subs) {
    // The search resumes behind the inserted value, so a value that happened to contain its own
    // token could not make this loop endless.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Builds the machine state in the temporary root before the operation runs. It has to follow
// construction of the scripted manager, because the file locations and the expanded reply keys are
// taken from it.
void prepare(ScriptedManager& s, const Platform& p, const Setup& setup, const TempDir& dir) {
  dir.write("etc/os-release", p.osRelease);
  // Copied into a local so that the effect stored below owns its path and needs no reference to
  // the manager.
  std::string client = s.venvClient();
  // Imitates what pip leaves behind: the install command makes the client file appear, so later
  // steps can find it. The match includes the pinned version, so an upgrade, whose command ends in
  // plain "vorn-client", creates nothing.
  s.tools->effect = [client](const std::string& call) {
    if (call.ends_with(" install --upgrade vorn-client==0.1.2")) {
      fs::create_directories(fs::path(client).parent_path());
      std::ofstream(client) << "#!/bin/sh\n";
    }
  };
  // The false marks the reply as a success; the text is what the tool prints.
  for (const auto& [call, out] : setup.outputs) s.tools->replies[expand(s, call)] = {out, false};
  auto write = [](const std::string& path, const std::string& text, fs::perms mode) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the mode is changed. Setting the mode explicitly keeps the umask from influencing the
    // result.
    std::ofstream(path) << text;
    fs::permissions(path, mode);
  };
  if (setup.services) {
    // The recognisable old text lets a file check tell a rewritten definition from an untouched
    // one. On fedora the refused configure case must still find "old connector" and "old model".
    write(s.m.connectorServicePath, "old connector", fs::perms(0644));
    write(s.m.modelServicePath, "old model", fs::perms(0644));
  }
  if (setup.client) write(client, "#!/bin/sh\n", fs::perms(0755));
  if (setup.config) write(s.m.configPath, *kConfig.JSON() + "\n", fs::perms(0600));
}

// An ASSERT failure in here returns from this helper only, so the test goes on to the next listed
// file. The scoped trace adds the expanded path to any failure message.
void checkFile(const ScriptedManager& s, const FileExpect& f) {
  std::string path = expand(s, f.path);
  SCOPED_TRACE(path);
  struct stat st {};
  // Mode 0 reverses the check: a successful stat is the failure, and there is nothing further to
  // inspect.
  if (f.mode == 0) {
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "file should not exist";
    return;
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "file should exist";
  // The mask drops the file type bits, so a regular file with st_mode 0100600 compares as 0600 and
  // a folder can be checked the same way.
  EXPECT_EQ(st.st_mode & 07777, f.mode);
  if (f.contains.empty()) return;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(expand(s, f.contains)), std::string::npos) << text;
}

// Passing an empty client path makes the manager install the client itself, which is why the
// expected lists start with the venv and pip commands. The model is captured by value because the
// operation runs long after this function has returned.
Op finishInstall(std::optional<vornexModelService> model) {
  return [model](const vornexManager& m, std::ostream& w, std::istream&) {
    return m.finishInstallWithClient(w, "", model, kConfig);
  };
}
// Owns a copy of the action name, so the returned operation can outlive the argument it was built
// from.
Op serviceAction(std::string action) {
  return [action](const vornexManager& m, std::ostream& w, std::istream&) {
    return m.service(w, action);
  };
}

// Also used for the darwin rows, where the scripted lookup yields the same python3 path. The
// pinned version must agree with the suffix that prepare watches for.
std::vector<std::string> debianInstall() {
  return {"/usr/bin/python3 -m venv @E", "@P install --upgrade vorn-client==0.1.2"};
}
std::vector<std::string> windowsInstall() {
  return {"/win/python.exe -m venv @E", "@P install --upgrade vorn-client==0.1.2"};
}
// An upgrade takes the client's latest version.
std::vector<std::string> debianUpgrade() {
  return {"/usr/bin/python3 -m venv @E", "@P install --upgrade vorn-client"};
}
std::vector<std::string> windowsUpgrade() {
  return {"/win/python.exe -m venv @E", "@P install --upgrade vorn-client"};
}
// Takes the first list by value and appends to that copy, keeping the order: install commands
// first, then service commands.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// These prefixes are std::string objects so that kS + "daemon-reload" concatenates; two character
// literals could not be added. The trailing space separates the tool from its arguments.
const std::string kS = "/bin/systemctl ";
const std::string kL = "/bin/launchctl ";
const std::string kW = "/win/schtasks.exe ";
// The empty call list matters as much as the message: the platform check has to refuse before any
// tool has run.
const Expect kRefused = {{}, kNotDebian, ""};

// Order carries meaning in these lists. Starting brings up the model service before the connector
// that depends on it, and stopping goes the other way round. Fedora is refused wherever services
// are managed, yet the client passthrough and the package upgrade succeed there, and the status
// report prints the client version before it fails.
std::vector<Case> cases() {
  return {
      {"install without a managed model service",
       {},
       finishInstall(std::nullopt),
       {{"debian",
         {plus(debianInstall(), {kS + "daemon-reload", kS + "enable --now vorn.service"})}},
        {"fedora", kRefused},
        {"darwin",
         {plus(debianInstall(), {kL + "bootout gui/501 @C", kL + "bootstrap gui/501 @C"})}},
        {"windows",
         {plus(windowsInstall(),
               {kW + "/Create /F /SC ONLOGON /TN Korvanta Vorn /TR \"@C\" /RL LIMITED",
                kW + "/Run /TN Korvanta Vorn"})}}},
       {{"debian",
         {{"@G", 0600, "\"model_name\": \"qwen3.5-9b\""},
          {"@C", 0644, "\nExecStart=@V connect --config @G\n"},
          {"@M", 0, ""}}},
        {"fedora", {{"@G", 0, ""}, {"@C", 0, ""}}},
        {"darwin",
         {{"@G", 0600, "\"model_port\": 8000"},
          {"@C", 0644,
           "      <string>run-connector</string>\n      <string>--vornex-path</string>\n"
           "      <string>@V</string>"},
          {"@R/home/Library/LaunchAgents", 0755, ""},
          {"@M", 0, ""}}},
        {"windows",
         {{"@G", 0600, "\"worker_name\": \"worker-1\""},
          {"@C", 0644, "\"run-connector\" \"--vornex-path\" \"@V\" \"--config\" \"@G\""},
          {"@M", 0, ""}}}}},
      {"install with a managed model service",
       {},
       finishInstall(kModel),
       {{"debian",
         {plus(debianInstall(),
               {kS + "daemon-reload", kS + "enable --now vorn-model.service vorn.service"})}},
        {"fedora", kRefused},
        {"darwin",
         {plus(debianInstall(), {kL + "bootout gui/501 @C", kL + "bootout gui/501 @M",
                                 kL + "bootstrap gui/501 @M", kL + "bootstrap gui/501 @C"})}},
        {"windows",
         {plus(windowsInstall(),
               {kW + "/Create /F /SC ONLOGON /TN Korvanta Vorn vLLM /TR \"@M\" /RL LIMITED",
                kW + "/Create /F /SC ONLOGON /TN Korvanta Vorn /TR \"@C\" /RL LIMITED",
                kW + "/Run /TN Korvanta Vorn vLLM", kW + "/Run /TN Korvanta Vorn"})}}},
       {{"debian",
         {{"@M", 0644, "\nExecStart=/opt/vllm/bin/vllm serve /models/qwen --port 8000\n"},
          {"@C", 0644, "\nRequires=vorn-model.service\n"}}},
        {"fedora", {{"@M", 0, ""}}},
        {"darwin",
         {{"@M", 0644, "<string>korvanta.vorn-model</string>"},
          {"@C", 0644, "<string>korvanta.vorn</string>"}}},
        {"windows",
         {{"@M", 0644,
           "\r\n\"/opt/vllm/bin/vllm\" \"serve\" \"/models/qwen\" \"--port\" \"8000\"\r\n"},
          {"@C", 0644, ":korvanta_restart\r\n"}}}}},
      {"configure for an existing model service removes the managed one",
       {.services = true, .client = true},
       [](const vornexManager& m, std::ostream& w, std::istream&) {
         // With no model given, the managed service is stopped before its definition is deleted,
         // and the connector is then rewritten and restarted. No pip call is expected, since this
         // step uses the client already in the environment.
         return m.configureForMode(w, std::nullopt, kConfig);
       },
       {{"debian",
         {{kS + "disable --now vorn-model.service", kS + "daemon-reload",
           kS + "restart vorn.service"}}},
        {"fedora", kRefused},
        {"darwin",
         {{kL + "bootout gui/501 @M", kL + "bootout gui/501 @C", kL + "bootstrap gui/501 @C"}}},
        {"windows",
         {{kW + "/End /TN Korvanta Vorn vLLM", kW + "/Delete /TN Korvanta Vorn vLLM /F",
           kW + "/Create /F /SC ONLOGON /TN Korvanta Vorn /TR \"@C\" /RL LIMITED",
           kW + "/Run /TN Korvanta Vorn"}}}},
       {{"debian",
         {{"@M", 0, ""}, {"@G", 0600, "key-123"}, {"@C", 0644, "\nWants=network-online.target\n"}}},
        {"fedora", {{"@M", 0644, "old model"}, {"@C", 0644, "old connector"}, {"@G", 0, ""}}},
        {"darwin", {{"@M", 0, ""}, {"@C", 0644, "<key>RunAtLoad</key>"}}},
        {"windows", {{"@M", 0, ""}, {"@C", 0644, "goto korvanta_restart\r\n"}}}}},
      {"start",
       {.services = true},
       serviceAction("start"),
       {{"debian", {{kS + "start vorn.service"}}},
        {"fedora", kRefused},
        {"darwin",
         {{kL + "kickstart -k gui/501/korvanta.vorn-model",
           kL + "kickstart -k gui/501/korvanta.vorn"}}},
        {"windows", {{kW + "/Run /TN Korvanta Vorn vLLM", kW + "/Run /TN Korvanta Vorn"}}}},
       {}},
      {"stop",
       {.services = true},
       serviceAction("stop"),
       {{"debian", {{kS + "stop vorn.service", kS + "stop vorn-model.service"}}},
        {"fedora", kRefused},
        {"darwin",
         {{kL + "kill SIGTERM gui/501/korvanta.vorn",
           kL + "kill SIGTERM gui/501/korvanta.vorn-model"}}},
        {"windows", {{kW + "/End /TN Korvanta Vorn", kW + "/End /TN Korvanta Vorn vLLM"}}}},
       {}},
      {"restart",
       {.services = true},
       serviceAction("restart"),
       {{"debian", {{kS + "restart vorn-model.service vorn.service"}}},
        {"fedora", kRefused},
        {"darwin",
         {{kL + "kickstart -k gui/501/korvanta.vorn-model",
           kL + "kickstart -k gui/501/korvanta.vorn"}}},
        {"windows",
         {{kW + "/End /TN Korvanta Vorn", kW + "/End /TN Korvanta Vorn vLLM",
           kW + "/Run /TN Korvanta Vorn vLLM", kW + "/Run /TN Korvanta Vorn"}}}},
       {}},
      {"service status without a managed model service",
       {},
       serviceAction("status"),
       {{"debian", {{kS + "status --no-pager --full vorn.service"}}},
        {"fedora", kRefused},
        {"darwin", {{kL + "print gui/501/korvanta.vorn"}}},
        {"windows", {{kW + "/Query /TN Korvanta Vorn /V /FO LIST"}}}},
       {}},
      {"status report",
       {.services = true,
        .client = true,
        .config = true,
        .outputs = {{"@V --version", "vorn 0.1.2\n"}}},
       [](const vornexManager& m, std::ostream& w, std::istream&) { return m.status(w); },
       {{"debian",
         {{"@V --version", kS + "status --no-pager --full vorn-model.service vorn.service"},
          "",
          "Vorn Executable:  @V\nVorn Config Path: @G\nVorn Version:     vorn 0.1.2\n\n"}},
        {"fedora", {{"@V --version"}, kNotDebian, "Vorn Version:     vorn 0.1.2\n\n"}},
        {"darwin",
         {{"@V --version", kL + "print gui/501/korvanta.vorn-model",
           kL + "print gui/501/korvanta.vorn"},
          "",
          "Vorn Executable:  @V\n"}},
        {"windows",
         {{"@V --version", kW + "/Query /TN Korvanta Vorn vLLM /V /FO LIST",
           kW + "/Query /TN Korvanta Vorn /V /FO LIST"},
          "",
          "Vorn Executable:  @V\n"}}},
       {}},
      {"logs of both services",
       {.services = true},
       [](const vornexManager& m, std::ostream& w, std::istream&) {
         // With both definitions present, "all" selects both units, the model first. The final
         // false leaves out --follow, so the expected command ends at --no-pager.
         return m.logs(w, "all", 200, false);
       },
       {{"debian", {{"/bin/journalctl -u vorn-model.service -u vorn.service -n 200 --no-pager"}}},
        {"fedora", kRefused},
        {"darwin",
         {{},
          "service log viewing is currently available on Linux; use the native service manager on "
          "darwin"}},
        {"windows",
         {{},
          "service log viewing is currently available on Linux; use the native service manager on "
          "windows"}}},
       {}},
      {"upgrade restarts the running service after an empty answer",
       {.services = true,
        .outputs = {{kL + "print gui/501/korvanta.vorn", "state = running\n"},
                    {kW + "/Query /TN Korvanta Vorn /FO LIST", "Status: Running\n"}},
        .input = "\n"},
       [](const vornexManager& m, std::ostream& w, std::istream& in) {
         // Both flags are false, so the restart question is really asked and the lone newline has
         // to count as yes. On fedora the upgrade ends after the pip step, without asking whether
         // a service runs.
         return m.upgrade(w, in, false, false);
       },
       {{"debian",
         {plus(debianUpgrade(), {kS + "is-active --quiet vorn.service",
                                 kS + "restart vorn-model.service vorn.service"}),
          "",
          "Vorn service is currently running.\nRestart the running Vorn service to apply the "
          "upgrade? [Y/n]: Restarting Vorn service...\nVorn service restarted successfully.\n"}},
        {"fedora", {debianUpgrade(), "", "Vorn package upgraded successfully.\n"}},
        {"darwin",
         {plus(debianUpgrade(),
               {kL + "print gui/501/korvanta.vorn", kL + "kickstart -k gui/501/korvanta.vorn-model",
                kL + "kickstart -k gui/501/korvanta.vorn"}),
          "", "Vorn service restarted successfully.\n"}},
        {"windows",
         {plus(windowsUpgrade(),
               {kW + "/Query /TN Korvanta Vorn /FO LIST", kW + "/End /TN Korvanta Vorn",
                kW + "/End /TN Korvanta Vorn vLLM", kW + "/Run /TN Korvanta Vorn vLLM",
                kW + "/Run /TN Korvanta Vorn"}),
          "", "Vorn service restarted successfully.\n"}}},
       {}},
      {"uninstall removes services, configuration and client",
       {.services = true, .client = true, .config = true},
       [](const vornexManager& m, std::ostream& w, std::istream&) { return m.uninstall(w); },
       {{"debian", {{kS + "disable --now vorn.service vorn-model.service", kS + "daemon-reload"}}},
        {"fedora", kRefused},
        {"darwin", {{kL + "bootout gui/501 @C", kL + "bootout gui/501 @M"}}},
        {"windows",
         {{kW + "/End /TN Korvanta Vorn", kW + "/Delete /TN Korvanta Vorn /F",
           kW + "/End /TN Korvanta Vorn vLLM", kW + "/Delete /TN Korvanta Vorn vLLM /F"}}}},
       {{"debian", {{"@C", 0, ""}, {"@M", 0, ""}, {"@R/home/.vorn", 0, ""}}},
        {"fedora", {{"@C", 0644, ""}, {"@M", 0644, ""}, {"@G", 0600, ""}, {"@V", 0755, ""}}},
        {"darwin", {{"@C", 0, ""}, {"@M", 0, ""}, {"@R/home/.vorn", 0, ""}}},
        {"windows", {{"@C", 0, ""}, {"@M", 0, ""}, {"@R/home/.vorn", 0, ""}}}}},
      {"client passthrough adds the configuration",
       {.client = true, .config = true},
       [](const vornexManager& m, std::ostream& w, std::istream&) {
         // The configuration file exists and the arguments name none, so "info --json" becomes
         // "info --json --config" followed by the path. The result is the same on all four
         // platforms, as no service tool takes part.
         return m.runVornPassthrough(w, "info", {"--json"});
       },
       {{"debian", {{"@V info --json --config @G"}}},
        {"fedora", {{"@V info --json --config @G"}}},
        {"darwin", {{"@V info --json --config @G"}}},
        {"windows", {{"@V info --json --config @G"}}}},
       {}},
  };
}

TEST(ConnectorManager, EveryOperationOnEveryPlatform) {
  for (const Case& tc : cases()) {
    for (const Platform& p : kPlatforms) {
      SCOPED_TRACE(std::string(tc.name) + " on " + p.name);
      auto exp = tc.expect.find(p.name);
      // Stops the whole test on a missing platform entry, because the iterator is dereferenced
      // below.
      ASSERT_NE(exp, tc.expect.end());
      // Declared before the manager, so the folder outlives the manager that points into it. A new
      // root for each pair keeps files from leaking between platforms.
      TempDir dir;
      ScriptedManager s(p.goos, dir.path());
      prepare(s, p, tc.setup, dir);
      std::ostringstream out;
      std::istringstream in(tc.setup.input);
      core::Status st = tc.op(s.m, out, in);

      std::vector<std::string> want;
      for (const auto& c : exp->second.calls) want.push_back(expand(s, c));
      // Comparing whole vectors checks order and number as well as text, so one extra command
      // fails the case.
      EXPECT_EQ(s.tools->calls, want);
      if (exp->second.error.empty()) {
        EXPECT_TRUE(st) << st.error().message();
      } else {
        // Has to be an ASSERT, since reading error() is only valid on a failed status.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), exp->second.error);
      }
      if (!exp->second.output.empty()) {
        EXPECT_NE(out.str().find(expand(s, exp->second.output)), std::string::npos) << out.str();
      }
      if (auto files = tc.files.find(p.name); files != tc.files.end()) {
        for (const auto& f : files->second) checkFile(s, f);
      }
    }
  }
}

}  // namespace
}  // namespace korvanta::vornex
