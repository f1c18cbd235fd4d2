// Service definition texts: exact layouts, each format's escaping read back
// with that format's rules, and values no format can carry refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/strings.h"
#include "readers.h"
#include "scripted_manager.h"
#include "support/temp_dir.h"
#include "vornex/manager/manager.h"
#include "vornex/service_definitions.h"

namespace korvanta::vornex {
namespace {

namespace fs = std::filesystem;
using korvanta::testing::TempDir;
using testing::readCmdLine;
using testing::readCmdSet;
using testing::readCrtArguments;
using testing::readSystemdCommand;

// Values a model name, path or argument might carry that each format treats
// as syntax somewhere.
const std::vector<std::string> kHostile = {
    "Qwen 3.5 \"it's\" $HOME 100% & co",
    "a&b|c<d>e^f(g)!h",
    "50%PATH%x %n %%",
    "${HOME}$$",
    "trailing\\",
    "quote\\\"mid",
    "back\\slash\\\\double",
    "",
    "tab\there",
    ";",
    "; rm -rf /",
    "ünïcødé ✓",
    "<string>x</string>]]>",
    "-dash",
    "x\"&calc&\"y",
    "odd\"&|<>^()",
};

// Splits text at eol and drops the single empty piece left behind by a closing eol, so the size is
// the number of lines. "a\n\nb\n" gives "a", "" and "b": blank lines inside the text stay, which
// keeps the fixed indexes used by the script tests valid.
std::vector<std::string> lines(const std::string& text, std::string_view eol = "\n") {
  std::vector<std::string> out = core::split(text, eol);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Returns the rest of the first line that starts with prefix. Pass the prefix with its "=":
// "ExecStart=" does not match an "ExecStartPre=" line, while "ExecStart" would match both.
std::string lineAfter(const std::string& text, std::string_view prefix) {
  for (const auto& l : lines(text)) {
    if (l.starts_with(prefix)) return l.substr(prefix.size());
  }
  // A missing line comes back as a visible marker instead of an empty string, so the comparison
  // that follows fails and its output names the prefix that was not found.
  return "<missing " + std::string(prefix) + ">";
}

// Pins the exact spelling of command lines. Blanks, backslashes, either kind of quote, tabs, an
// empty argument and a lone ";" bring on double quotes, while "%" and "$" are doubled and need no
// quotes by themselves. The first word follows its own rule: its "%" is doubled but its "$" stays
// single, so "/opt/a $b%c/vorn" becomes "/opt/a $b%%c/vorn" in quotes.
TEST(SystemdCommand, QuotesAndEscapesEachArgument) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"plain",
       {"/usr/bin/vorn", "connect", "--config", "/etc/x.json"},
       "/usr/bin/vorn connect --config /etc/x.json"},
      {"blank", {"/bin/x", "Qwen 9B"}, "/bin/x \"Qwen 9B\""},
      {"backslash", {"/bin/x", "a\\b"}, "/bin/x \"a\\\\b\""},
      {"double quote", {"/bin/x", "say \"hi\""}, "/bin/x \"say \\\"hi\\\"\""},
      {"single quote", {"/bin/x", "it's"}, "/bin/x \"it's\""},
      {"tab", {"/bin/x", "a\tb"}, "/bin/x \"a\\tb\""},
      {"percent", {"/bin/x", "100%"}, "/bin/x 100%%"},
      {"dollar", {"/bin/x", "$HOME"}, "/bin/x $$HOME"},
      {"empty", {"/bin/x", ""}, "/bin/x \"\""},
      {"semicolon", {"/bin/x", ";"}, "/bin/x \";\""},
      {"executable keeps dollars", {"/opt/a $b%c/vorn"}, "\"/opt/a $b%%c/vorn\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = systemdCommand(tc.args);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
}

// Checks the escaping by its effect and not its spelling: the line is taken apart by a reader that
// follows systemd's rules, and the words must equal the input. A change of quoting style may pass
// here and still fail the exact table above.
TEST(SystemdCommand, ReadsBackAsTheGivenArguments) {
  for (const auto& value : kHostile) {
    SCOPED_TRACE(core::quote(value));
    // The executable's path takes what systemd allows in it; the arguments take anything.
    bool pathSafe = value.find_first_of("/\"'\\\t") == std::string::npos;
    // An empty value makes the path "/opt//vllm", and the double slash has to come back as
    // written. A value such as "; rm -rf /" is kept out of the path and still tested as the last
    // argument.
    std::vector<std::string> args = {pathSafe ? "/opt/" + value + "/vllm" : "/opt/x/vllm",
                                     "--served-model-name", value};
    auto line = systemdCommand(args);
    ASSERT_TRUE(line) << line.error().message();
    auto parsed = readSystemdCommand(*line);
    // Both checks are needed: a line could split into the right words and still contain something
    // the reader objects to.
    EXPECT_EQ(parsed.problem, "") << *line;
    EXPECT_EQ(parsed.words, args) << *line;
  }
}

// Covers input that must produce an error instead of a line. A line break would end the directive
// and let the rest of the argument become a directive of its own, as the ExecStartPost case shows.
// A tab is refused in the executable's path although the same character is accepted and escaped in
// later arguments.
TEST(SystemdCommand, RefusesWhatNoQuotingCarries) {
  struct Case {
    const char* name;
    // A value with a NUL inside needs the std::string constructor with a length; from a plain
    // literal the text would end at the NUL and the case would test "a".
    std::vector<std::string> args;
    // Compared as a whole. The offending value appears quoted and escaped, so a newline is shown
    // as \n and the message itself stays on one line.
    const char* error;
  } cases[] = {
      {"relative executable",
       {"vorn", "connect"},
       "systemd service command needs an absolute executable path, got \"vorn\""},
      {"prefix character",
       {"-/bin/x"},
       "systemd service command needs an absolute executable path, got \"-/bin/x\""},
      {"newline",
       {"/bin/x", "a\nExecStartPost=/bin/evil"},
       "service command argument \"a\\nExecStartPost=/bin/evil\" contains a line break, NUL or "
       "other control character and cannot be written into a service definition"},
      {"NUL",
       {"/bin/x", std::string("a\0b", 3)},
       "service command argument \"a\\x00b\" contains a line break, NUL or other control character "
       "and cannot be written into a service definition"},
      {"carriage return",
       {"/bin/x", "a\rb"},
       "service command argument \"a\\rb\" contains a line break, NUL or other control character "
       "and cannot be written into a service definition"},
      {"invalid UTF-8",
       {"/bin/x", "\xff"},
       "service command argument \"\\xff\" is not valid UTF-8 and cannot be written into a "
       "service definition"},
      {"empty", {}, "service command is empty"},
      {"quote in executable",
       {"/opt/it's/vllm"},
       "executable path \"/opt/it's/vllm\" cannot be used in a systemd unit: systemd refuses "
       "quotes, backslashes and control characters in it"},
      {"backslash in executable",
       {"/opt/a\\b/vllm"},
       "executable path \"/opt/a\\\\b/vllm\" cannot be used in a systemd unit: systemd refuses "
       "quotes, backslashes and control characters in it"},
      {"tab in executable",
       {"/opt/a\tb/vllm"},
       "executable path \"/opt/a\\tb/vllm\" cannot be used in a systemd unit: systemd refuses "
       "quotes, backslashes and control characters in it"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = systemdCommand(tc.args);
    // Stops the test here when a line was produced after all, since there would be no error to
    // read the message from.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), tc.error);
  }
}

// Environment lines share the quoting of commands except for the dollar sign: systemd expands no
// variables in Environment=, so "$HOME" stays single, while "%" is still doubled because
// specifiers are expanded there. The quotes go around the whole assignment, key included, and PATH
// gets them even when its value is as plain as "/a:/b".
TEST(SystemdEnvironment, QuotesPathAndValuesThatNeedIt) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"PYTHONUNBUFFERED", "1", "Environment=PYTHONUNBUFFERED=1"},
      {"PATH", "/a:/b", "Environment=\"PATH=/a:/b\""},
      {"VIRTUAL_ENV", "/opt/my env", "Environment=\"VIRTUAL_ENV=/opt/my env\""},
      {"X", "say \"hi\"", "Environment=\"X=say \\\"hi\\\"\""},
      {"X", "it's", "Environment=\"X=it's\""},
      {"X", "C:\\dir", "Environment=\"X=C:\\\\dir\""},
      {"X", "100%", "Environment=X=100%%"},
      {"X", "$HOME", "Environment=X=$HOME"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto got = systemdEnvironmentLine(tc.key, tc.value);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
    // Cuts off the 12 characters of "Environment=" and reads the rest with the flag that command
    // lines leave out. Under command rules "$$" stands for one dollar, but here a dollar has to
    // come back exactly as it was written.
    auto parsed = readSystemdCommand(got->substr(std::string("Environment=").size()), true);
    EXPECT_EQ(parsed.problem, "");
    EXPECT_EQ(parsed.words, std::vector<std::string>{std::string(tc.key) + "=" + tc.value});
  }
  // PATH is taken from the machine, so it has to carry the same awkward values as arguments do.
  // The empty value must give the one word "PATH=" and not vanish.
  for (const auto& value : kHostile) {
    SCOPED_TRACE(core::quote(value));
    auto got = systemdEnvironmentLine("PATH", value);
    ASSERT_TRUE(got) << got.error().message();
    auto parsed = readSystemdCommand(got->substr(std::string("Environment=").size()), true);
    EXPECT_EQ(parsed.problem, "") << *got;
    EXPECT_EQ(parsed.words, std::vector<std::string>{"PATH=" + value}) << *got;
  }
  // A blank in the key would split the assignment in two, and a newline in the value would start a
  // new line in the unit, so both give an error.
  EXPECT_FALSE(systemdEnvironmentLine("A B", "x"));
  EXPECT_FALSE(systemdEnvironmentLine("X", "a\nb"));
}

// The variables are handed over out of order, with VLLM_USE_FLASHINFER_SAMPLER first, and must be
// written sorted by key, which puts it last. A fixed order keeps the text the same for the same
// settings.
TEST(ModelServiceUnit, ListsEnvironmentInKeyOrderBeforeExecStart) {
  auto unit = modelServiceUnit({"/opt/v env/bin/vllm", "serve", "/models/m"},
                               {{"VLLM_USE_FLASHINFER_SAMPLER", "0"},
                                {"PATH", "/opt/v env/bin:/usr/bin"},
                                {"PYTHONUNBUFFERED", "1"},
                                {"VIRTUAL_ENV", "/opt/v env"}});
  ASSERT_TRUE(unit) << unit.error().message();
  // The full text is compared, so an added, moved or changed directive fails.
  // KillMode=control-group makes a stop reach the processes vLLM has started as well, and
  // TimeoutStopSec=90 gives them 90 seconds before systemd kills them.
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=Vornex vLLM Model Service\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "Environment=\"PATH=/opt/v env/bin:/usr/bin\"\n"
            "Environment=PYTHONUNBUFFERED=1\n"
            "Environment=\"VIRTUAL_ENV=/opt/v env\"\n"
            "Environment=VLLM_USE_FLASHINFER_SAMPLER=0\n"
            "ExecStart=\"/opt/v env/bin/vllm\" serve /models/m\n"
            "Restart=no\n"
            "TimeoutStopSec=90\n"
            "KillMode=control-group\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// Covers the three shapes of the client's unit. TimeoutStartSec covers ExecStartPre too, so it is
// set to 16 minutes, above the 15 minutes that wait-model may take; with a shorter limit systemd
// would end the wait before it could report its own timeout.
TEST(ConnectorUnit, WaitsForTheModelThenConnects) {
  TempDir dir;
  testing::ScriptedManager s("linux", dir.path());
  s.m.configPath = "/root/.vorn/config.json";
  s.m.selfExecutable = "/usr/local/bin/korvanta";
  struct Case {
    const char* name;
    // Path of the program that runs wait-model. A value of blanks counts as unknown: the
    // ExecStartPre line is then left out and the client starts without waiting for the model.
    std::string self;
    // True adds Requires= and After= for vorn-model.service and passes --monitor-model-service.
    // Both directives matter: Requires= pulls the model unit in but sets no order, and After= sets
    // the order but starts nothing.
    bool withModel;
    std::string want;
  } cases[] = {
      {"managed model", "/usr/local/bin/korvanta", true,
       "[Unit]\n"
       "Description=Vornex Client\n"
       "Requires=vorn-model.service\n"
       "After=network-online.target vorn-model.service\n"
       "\n"
       "[Service]\n"
       "Type=simple\n"
       "TimeoutStartSec=16min\n"
       "ExecStartPre=/usr/local/bin/korvanta vornex wait-model --model-port 8000 --model-name "
       "\"Qwen 9B\" --timeout 15m --monitor-model-service\n"
       "ExecStart=/root/.vorn/venv/bin/vorn connect --config /root/.vorn/config.json\n"
       "Restart=no\n"
       "\n"
       "[Install]\n"
       "WantedBy=multi-user.target\n"},
      {"existing model", "/usr/local/bin/korvanta", false,
       "[Unit]\n"
       "Description=Vornex Client\n"
       "After=network-online.target\n"
       "Wants=network-online.target\n"
       "\n"
       "[Service]\n"
       "Type=simple\n"
       "TimeoutStartSec=16min\n"
       "ExecStartPre=/usr/local/bin/korvanta vornex wait-model --model-port 8000 --model-name "
       "\"Qwen 9B\" --timeout 15m\n"
       "ExecStart=/root/.vorn/venv/bin/vorn connect --config /root/.vorn/config.json\n"
       "Restart=no\n"
       "\n"
       "[Install]\n"
       "WantedBy=multi-user.target\n"},
      {"program path unknown", " ", false,
       "[Unit]\n"
       "Description=Vornex Client\n"
       "After=network-online.target\n"
       "Wants=network-online.target\n"
       "\n"
       "[Service]\n"
       "Type=simple\n"
       "TimeoutStartSec=16min\n"
       "ExecStart=/root/.vorn/venv/bin/vorn connect --config /root/.vorn/config.json\n"
       "Restart=no\n"
       "\n"
       "[Install]\n"
       "WantedBy=multi-user.target\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One manager serves all cases, so the path is replaced before the unit is built; a case that
    // relied on the value set above would depend on the order of the table.
    s.m.selfExecutable = tc.self;
    auto unit = s.m.connectorUnit("/root/.vorn/venv/bin/vorn", 8000, "Qwen 9B", tc.withModel);
    ASSERT_TRUE(unit) << unit.error().message();
    EXPECT_EQ(*unit, tc.want);
  }
}

// With a known program path the client is started through "vornex run-connector", which receives
// the port, the model name and the timeout as arguments. Without one, the client's own connect
// command is used and those three values are not passed.
TEST(ConnectorCommand, RunsTheWrapperWhenTheProgramPathIsKnown) {
  TempDir dir;
  testing::ScriptedManager s("darwin", dir.path());
  s.m.configPath = "/Users/u/.vorn/config.json";
  // The last two fields reappear as --model-name and --model-port 8123. The first three stay off
  // the command line; the configuration path is passed instead.
  vornex::Config cfg{"http://h", "k", "w", "qwen3.5-9b", 8123};
  s.m.selfExecutable = "/Applications/korvanta";
  EXPECT_EQ(s.m.connectorCommand("/Users/u/.vorn/venv/bin/vorn", cfg),
            (std::vector<std::string>{"/Applications/korvanta", "vornex", "run-connector",
                                      "--vornex-path", "/Users/u/.vorn/venv/bin/vorn", "--config",
                                      "/Users/u/.vorn/config.json", "--model-port", "8123",
                                      "--model-name", "qwen3.5-9b", "--timeout", "15m"}));
  s.m.selfExecutable = "";
  EXPECT_EQ(s.m.connectorCommand("/Users/u/.vorn/venv/bin/vorn", cfg),
            (std::vector<std::string>{"/Users/u/.vorn/venv/bin/vorn", "connect", "--config",
                                      "/Users/u/.vorn/config.json"}));
}

// Fixes the agent's layout and its XML escaping: "&", "<" and ">" become named entities, while
// quotes become the numeric forms &#34; and &#39;. RunAtLoad starts the job when it is loaded, and
// KeepAlive is false, so launchd does not bring it back after it exits.
TEST(LaunchdPlist, HasTheAgentLayoutWithEscapedTexts) {
  auto plist = launchdPlist("korvanta.vorn-model", {"/opt/vllm", "a&b<c>\"d'"},
                            {{"PATH", "/x&y"}, {"PYTHONUNBUFFERED", "1"}});
  ASSERT_TRUE(plist) << plist.error().message();
  EXPECT_EQ(*plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>korvanta.vorn-model</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "      <string>/opt/vllm</string>\n"
            "      <string>a&amp;b&lt;c&gt;&#34;d&#39;</string>\n"
            "    </array>\n"
            "    <key>EnvironmentVariables</key>\n"
            "    <dict>\n"
            "      <key>PATH</key><string>/x&amp;y</string>\n"
            "      <key>PYTHONUNBUFFERED</key><string>1</string>\n"
            "    </dict>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <false/>\n"
            "    <key>ThrottleInterval</key>\n"
            "    <integer>5</integer>\n"
            "</dict>\n"
            "</plist>\n");
  // Without variables the whole EnvironmentVariables entry is left out, not written as an empty
  // dictionary.
  auto bare = launchdPlist("korvanta.vorn", {"/bin/vorn"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->find("EnvironmentVariables"), std::string::npos);
  // Unlike quotes and brackets, NUL and \x01 cannot be escaped in XML 1.0 at all, so an error is
  // the only way out. The check covers environment values as well as arguments.
  EXPECT_FALSE(launchdPlist("korvanta.vorn", {"/bin/vorn", "a\nb"}));
  EXPECT_FALSE(launchdPlist("korvanta.vorn", {"/bin/vorn"}, {{"X", std::string("\0", 1)}}));
  EXPECT_FALSE(launchdPlist("korvanta.vorn", {"/bin/vorn", "\x01"}));
}

// A profile folder with a blank stays one path for the task scheduler.
TEST(ScheduledTask, RunsTheScriptPathAsOnePath) {
  // The quotes are part of the returned text; without them "C:\Users\John" could be taken as the
  // program and the rest as its arguments.
  EXPECT_EQ(scheduledTaskRun("C:\\Users\\John Doe\\.vorn\\vorn-connector.cmd"),
            "\"C:\\Users\\John Doe\\.vorn\\vorn-connector.cmd\"");
}

// The script restarts the command by itself: when the command ends, it waits 5 seconds and jumps
// back to the label, whatever the exit code. Inside the quotes "%" is doubled so cmd expands
// nothing, and a quote is doubled, so say "hi" becomes "say ""hi""". The quotes around the set
// assignment keep characters such as "&" in the value from ending the command.
TEST(WindowsCommandScript, LoopsTheCommandWithEscapedValues) {
  auto script = windowsCommandScript({"C:\\vorn\\vorn.exe", "connect", "50%", "say \"hi\""},
                                     {{"PATH", "C:\\v;%SystemRoot%"}, {"PYTHONUNBUFFERED", "1"}});
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(*script,
            "@echo off\r\n"
            "set \"PATH=C:\\v;%%SystemRoot%%\"\r\n"
            "set \"PYTHONUNBUFFERED=1\"\r\n"
            ":korvanta_restart\r\n"
            "\"C:\\vorn\\vorn.exe\" \"connect\" \"50%%\" \"say \"\"hi\"\"\"\r\n"
            "timeout /t 5 /nobreak >nul\r\n"
            "goto korvanta_restart\r\n");
}

// A value passes through two parsers on Windows: cmd reads the line first, then the program's C
// runtime splits it into arguments. Escaping that suits one can break the other, so the test reads
// the line back through both, in that order.
TEST(WindowsCommandScript, ReadsBackThroughCmdAndTheCRuntime) {
  for (const auto& value : kHostile) {
    SCOPED_TRACE(core::quote(value));
    // The value is followed by "--x" on purpose: if a trailing backslash or an odd quote left the
    // argument open, "--x" would be swallowed and the comparison would fail.
    std::vector<std::string> args = {"C:\\Program Files\\vLLM\\vllm.exe", "--served-model-name",
                                     value, "--x"};
    auto script = windowsCommandScript(args, {{"PATH", value}, {"VIRTUAL_ENV", "C:\\v & w"}});
    ASSERT_TRUE(script) << script.error().message();
    auto ls = lines(*script, "\r\n");
    // The seven lines are the echo line, two set lines, the label, the command, the wait and the
    // jump. That puts PATH at index 1 and the command at index 4, and the test must stop here if
    // the count differs, before those indexes are used.
    ASSERT_EQ(ls.size(), 7u) << *script;

    std::string problem;
    auto set = readCmdSet(readCmdLine(ls[1], problem));
    EXPECT_EQ(problem, "") << ls[1];
    ASSERT_TRUE(set) << ls[1];
    EXPECT_EQ(set->first, "PATH");
    EXPECT_EQ(set->second, value) << ls[1];

    // The same string collects the reader's complaint for both lines, so it is emptied to keep a
    // problem with the set line from being reported against the command.
    problem.clear();
    auto argv = readCrtArguments(readCmdLine(ls[4], problem));
    EXPECT_EQ(problem, "") << ls[4];
    EXPECT_EQ(argv, args) << ls[4];
  }
}

// Checks how the environment is derived from the executable: its folder goes in front of the given
// PATH, and the folder above that becomes VIRTUAL_ENV. For links/vllm the link is followed first,
// so the result names envs/vllm/bin and not links.
TEST(ModelServiceEnvironment, FollowsTheExecutableIntoItsEnvironment) {
  TempDir dir;
  std::string real = dir.write("envs/vllm/bin/vllm", "#!/bin/sh\n", 0755);
  fs::create_directories(dir.join("links"));
  fs::create_symlink(real, dir.join("links/vllm"));
  // The expected paths are resolved too, because the temporary folder may itself lie behind a
  // symbolic link and would then differ from the resolved result.
  std::string bin = fs::canonical(dir.join("envs/vllm/bin")).string();
  std::string venv = fs::canonical(dir.join("envs/vllm")).string();

  struct Case {
    const char* name;
    // Separators follow this name and not the machine running the test, so the Windows case can
    // split "C:\venv\Scripts\vllm.exe" at backslashes and join PATH with ";" on any host.
    std::string goos;
    // A path that does not exist cannot be resolved and is used as given. For "/nonexistent-vllm"
    // the folder is "/", which has no parent to serve as an environment, so VIRTUAL_ENV is absent.
    std::string exe;
    bool modelScope;
    // When this is empty, PATH is the executable's folder alone with no separator after it; a
    // trailing ":" would add an empty entry, which Unix systems read as the current folder.
    std::string path;
    ServiceEnvironment want;
  } cases[] = {
      {"symbolic link resolved",
       "linux",
       dir.join("links/vllm"),
       false,
       "/usr/bin:/bin",
       {{"PYTHONUNBUFFERED", "1"},
        {"VLLM_USE_FLASHINFER_SAMPLER", "0"},
        {"PATH", bin + ":/usr/bin:/bin"},
        {"VIRTUAL_ENV", venv}}},
      {"ModelScope and empty PATH",
       "darwin",
       real,
       true,
       "",
       {{"PYTHONUNBUFFERED", "1"},
        {"VLLM_USE_FLASHINFER_SAMPLER", "0"},
        {"PATH", bin},
        {"VIRTUAL_ENV", venv},
        {"VLLM_USE_MODELSCOPE", "True"}}},
      {"missing executable keeps its path",
       "linux",
       "/nonexistent/env/bin/vllm",
       false,
       "/bin",
       {{"PYTHONUNBUFFERED", "1"},
        {"VLLM_USE_FLASHINFER_SAMPLER", "0"},
        {"PATH", "/nonexistent/env/bin:/bin"},
        {"VIRTUAL_ENV", "/nonexistent/env"}}},
      {"no environment above the root",
       "linux",
       "/nonexistent-vllm",
       false,
       "/bin",
       {{"PYTHONUNBUFFERED", "1"}, {"VLLM_USE_FLASHINFER_SAMPLER", "0"}, {"PATH", "/:/bin"}}},
      {"windows separators",
       "windows",
       "C:\\venv\\Scripts\\vllm.exe",
       false,
       "C:\\Windows",
       {{"PYTHONUNBUFFERED", "1"},
        {"VLLM_USE_FLASHINFER_SAMPLER", "0"},
        {"PATH", "C:\\venv\\Scripts;C:\\Windows"},
        {"VIRTUAL_ENV", "C:\\venv"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(modelServiceEnvironment(tc.goos, tc.exe, tc.modelScope, tc.path), tc.want);
  }
}

// The model name travels into every format and comes back unchanged.
TEST(ServiceDefinitions, HostileModelNameSurvivesEveryFormat) {
  const std::string name = "Qwen 3.5 \"it's\" $HOME 100% & co";
  vornex::Config cfg{"http://127.0.0.1:1", "k", "w", name, 8000};
  TempDir dir;
  for (std::string goos : {"linux", "darwin", "windows"}) {
    SCOPED_TRACE(goos);
    testing::ScriptedManager s(goos, dir.path());
    s.m.selfExecutable = "/opt/korvanta/bin/korvanta";
    auto text = s.m.connectorServiceDefinition("/opt/vorn/bin/vorn", true, cfg);
    ASSERT_TRUE(text) << text.error().message();
    std::vector<std::string> words;
    if (goos == "linux") {
      // On Linux the model name is found in the ExecStartPre line, as an argument of wait-model;
      // the ExecStart line carries just the configuration path.
      auto parsed = readSystemdCommand(lineAfter(*text, "ExecStartPre="));
      EXPECT_EQ(parsed.problem, "");
      words = parsed.words;
    } else if (goos == "windows") {
      std::string problem;
      // This script sets no variables, so the command follows directly after the echo line and the
      // label, at index 2 and not 4 as in the test with two variables.
      words = readCrtArguments(readCmdLine(lines(*text, "\r\n")[2], problem));
      EXPECT_EQ(problem, "");
    } else {
      // Read back with a real plist parser in the external-tools test; here the
      // escaped form is checked.
      EXPECT_NE(text->find("<string>Qwen 3.5 &#34;it&#39;s&#34; $HOME 100% &amp; co</string>"),
                std::string::npos)
          << *text;
      // No words were read for this format, so the search below would fail.
      continue;
    }
    // The name has to be the one word right after its flag. A name split at its blanks would still
    // leave the flag in place, but the next word would be just "Qwen".
    auto at = std::find(words.begin(), words.end(), "--model-name");
    ASSERT_NE(at, words.end());
    ASSERT_NE(at + 1, words.end());
    EXPECT_EQ(*(at + 1), name);
  }
}

// Runs the install step with a model name that would break the definition and expects it to stop
// before any tool is called or file written. Otherwise a failure halfway could leave a
// configuration without its service.
TEST(ServiceDefinitions, ModelNameWithLineBreakIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string goos;
    // In the Linux and Windows cases the text after the break would become a directive or a
    // command of its own. The NUL case gives its length, 6, to keep the "x" after the NUL.
    std::string modelName;
    std::string error;
  } cases[] = {
      {"newline on linux", "linux", "qwen\nExecStartPre=/bin/evil",
       "model name \"qwen\\nExecStartPre=/bin/evil\" contains a line break, NUL or other control "
       "character and cannot be written into a service definition"},
      {"NUL on darwin", "darwin", std::string("qwen\0x", 6),
       "model name \"qwen\\x00x\" contains a line break, NUL or other control character and cannot "
       "be written into a service definition"},
      {"CRLF on windows", "windows", "qwen\r\ncalc.exe",
       "model name \"qwen\\r\\ncalc.exe\" contains a line break, NUL or other control character "
       "and cannot be written into a service definition"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    testing::ScriptedManager s(tc.goos, dir.path());
    dir.write("etc/os-release", "ID=debian\n");
    vornex::Config cfg{"http://127.0.0.1:1", "k", "w", tc.modelName, 8000};
    std::ostringstream out;
    auto st = s.m.finishInstallWithClient(out, "", vornexModelService{"/opt/vllm", {"serve"}}, cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.error);
    // The streamed front() is evaluated just when the check fails, that is, when there is at least
    // one call, so it does not touch an empty list.
    EXPECT_TRUE(s.tools->calls.empty()) << s.tools->calls.front();
    EXPECT_FALSE(fs::exists(s.m.configPath));
    EXPECT_FALSE(fs::exists(s.m.connectorServicePath));
    EXPECT_FALSE(fs::exists(s.m.modelServicePath));

    // The writer refuses on its own as well.
    auto write = s.m.writeConnectorService("/opt/vorn", false, cfg);
    // The same message is expected from the writer called directly, so callers that skip the
    // install step get the same refusal.
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), tc.error);
    EXPECT_FALSE(fs::exists(s.m.connectorServicePath));
  }
}

// The bad value sits in the vLLM arguments this time, and the machine already has a client and a
// configuration. The arguments must be checked before the configuration is replaced, or a refused
// change would leave new settings beside the old services.
TEST(ServiceDefinitions, RefusedModelServiceArgumentLeavesConfigurationUntouched) {
  TempDir dir;
  testing::ScriptedManager s("linux", dir.path());
  dir.write("etc/os-release", "ID=debian\n");
  dir.write("home/.vorn/venv/bin/vorn", "#!/bin/sh\n", 0755);
  // Holds the path of the file, not its text; the file is opened again through it at the end.
  std::string before = dir.write("home/.vorn/config.json", "old", 0600);
  vornex::Config cfg{"http://127.0.0.1:1", "k", "w", "m", 8000};
  std::ostringstream out;
  auto st = s.m.configureForMode(out, vornexModelService{"/opt/vllm", {"serve", "a\nb"}}, cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "vLLM argument \"a\\nb\" contains a line break, NUL or other control character and "
            "cannot be written into a service definition");
  EXPECT_TRUE(s.tools->calls.empty());
  std::ifstream in(before);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

// Checks what the written files look like on disk: definitions are readable by all and writable by
// the owner, and the LaunchAgents folder has mode 0755.
TEST(ServiceDefinitions, WritesWithServiceModes) {
  TempDir dir;
  testing::ScriptedManager s("darwin", dir.path());
  vornex::Config cfg{"http://127.0.0.1:1", "k", "w", "m", 8000};
  ASSERT_TRUE(s.m.writeConnectorService("/opt/vorn", false, cfg));
  ASSERT_TRUE(s.m.writeModelService("/opt/vllm/bin/vllm", {"serve"}, true));
  EXPECT_EQ(fs::status(s.m.connectorServicePath).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(s.m.modelServicePath).permissions(), fs::perms(0644));
  // The mask leaves the nine permission bits, so a set-group or sticky bit on the folder does not
  // fail the comparison.
  EXPECT_EQ(fs::status(dir.join("home/Library/LaunchAgents")).permissions() & fs::perms(0777),
            fs::perms(0755));
  std::ifstream in(s.m.modelServicePath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The true passed to writeModelService has to arrive as this variable, and PATH has to start
  // with the folder of the executable, ahead of the scripted machine's own /usr/bin:/bin.
  EXPECT_NE(text.find("<key>VLLM_USE_MODELSCOPE</key><string>True</string>"), std::string::npos);
  EXPECT_NE(text.find("<key>PATH</key><string>/opt/vllm/bin:/usr/bin:/bin</string>"),
            std::string::npos);

  // A path made of blanks counts as missing, so the call fails instead of writing a service with
  // nothing to run.
  auto blank = s.m.writeModelService(" ", {}, false);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "vLLM executable is required for a managed model service");
  // The agent file from the first call still exists at this point, so the unsupported system is
  // recognised by the error and not by an absent file.
  s.m.goos = "plan9";
  auto other = s.m.writeConnectorService("/opt/vorn", false, cfg);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Vornex service management does not support plan9");
}

}  // namespace
}  // namespace korvanta::vornex
