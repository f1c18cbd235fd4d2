// login and logout through the command runner, in a private application directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "cli/runner.h"
#include "cli/submit.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

namespace fs = std::filesystem;

// One user's home directory with the keyboard input and terminal state that the commands see. Runs
// in the same Session share the files and whatever input is left, so a login can be followed by a
// logout.
struct Session {
  // Declared first because the paths below are built from it.
  testing::TempDir home;
  std::istringstream typed;
  bool terminal = false;
  // The application directory as set, and the bench command's key file (which
  // login and logout must not use).
  std::string appHome = home.join("app");
  std::string benchKeyFile = home.join("bench-only/key.json");

  // The default location under "app". It does not follow a changed appHome.
  std::string keyFile() const { return home.join("app/korvanta-key.json"); }

  struct Out {
    int code;
    std::string out, err;
  };
  // Makes a new Runner for each command, so a key can pass from login to logout only through the
  // file.
  Out run(std::vector<std::string> args) {
    Runner r;
    r.Settings.korvantaHome = appHome;
    r.Settings.keyFile = benchKeyFile;
    r.In = &typed;
    r.IsTerminal = [this] { return terminal; };
    std::ostringstream out, err;
    int code = r.RunContext(core::Context::background(), args, out, err);
    return {code, out.str(), err.str()};
  }
};

TEST(Login, WritesTheKeyFilePrivately) {
  Session s;
  // The blanks around the key are trimmed before it is saved.
  auto r = s.run({"login", "--api-key", "  kv_live_1234  "});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\033[32m[✓] Successfully logged in! Saved API key to " + s.keyFile() + "\033[0m\n");
  EXPECT_EQ(r.err, "");
  // A failed read becomes an empty string, so the comparison fails instead of reading a missing
  // value.
  EXPECT_EQ(readKorvantaKey(s.keyFile()).value_or(""), "kv_live_1234");
  // Marked as the user's own: uploads never delete or replace it.
  auto stored = readKorvantaKeyFile(s.keyFile());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Kind, KeyKind::User);
  // Owner access only, for the file and for the directory created around it.
  EXPECT_EQ(testing::fileMode(s.keyFile()), 0600u);
  EXPECT_EQ(testing::fileMode(s.home.join("app")), 0700u);
  // KORVANTA_KEY_FILE is the bench command's cache, not login's.
  EXPECT_FALSE(fs::exists(s.home.join("bench-only")));
}

TEST(Login, CustomKeyFile) {
  Session s;
  const std::string path = s.home.join("elsewhere/deep/key.json");
  auto r = s.run({"login", "--api-key", "kv_1", "--key-file", path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readKorvantaKey(path).value_or(""), "kv_1");
  // Missing parent directories are created, and the innermost one is private too.
  EXPECT_EQ(testing::fileMode(s.home.join("elsewhere/deep")), 0700u);
  EXPECT_FALSE(fs::exists(s.keyFile()));

  // Logout has to be given the same path, since a custom location is not remembered.
  r = s.run({"logout", "--key-file", path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(path));
}

// Without a terminal the waiting input is ignored and login fails at once. At a terminal the line
// is trimmed, a missing line break is accepted, and a blank answer or end of input fails without
// saving a key.
TEST(Login, PromptsOnlyAtATerminal) {
  const std::string prompt = "Enter your Korvanta Server API Key (e.g. kv_...): ";
  const std::string empty =
      "API key cannot be empty. Pass --api-key <key> or enter it at the prompt.\n";
  struct Case {
    std::string name;
    bool terminal;
    std::string typed;
    int code;
    std::string out;  // starts with
    std::string err;
    std::string saved;
  } cases[] = {
      {"no terminal: no prompt", false, "kv_typed\n", 1, "", empty, ""},
      {"typed key, trimmed", true, "  kv_typed \n", 0, prompt + "\033[32m[✓]", "", "kv_typed"},
      {"typed key without a line break", true, "kv_typed", 0, prompt + "\033[32m[✓]", "",
       "kv_typed"},
      {"blank answer", true, "   \n", 1, prompt, empty, ""},
      {"end of input", true, "", 1, prompt, empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.terminal = c.terminal;
    s.typed.str(c.typed);
    auto r = s.run({"login"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    // On success the text goes on with the path of the key file, so only its start is compared. On
    // failure the prompt must be the whole output.
    if (c.code != 0) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readKorvantaKey(s.keyFile()).value_or(""), c.saved);
  }
}

// A key uploads would refuse is refused here, typed or given, and nothing is
// written.
TEST(Login, RefusesAKeyUploadsWouldRefuse) {
  const std::string unsupported =
      "Invalid API key: Korvanta API key contains an unsupported character\n";
  // Blanks around a key are trimmed, but one inside it is refused. The too-long key has 4099
  // characters: the three of "kv_" and 4096 more.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string typed;
    std::string err;
  } cases[] = {
      {"line break inside", {"login", "--api-key", "kv_one\nkv_two"}, "", unsupported},
      {"blank inside", {"login", "--api-key", "kv_one two"}, "", unsupported},
      {"not ASCII", {"login", "--api-key", "kv_\xc3\xa9t\xc3\xa9"}, "", unsupported},
      {"control character", {"login", "--api-key", "kv_\x1b[2J"}, "", unsupported},
      {"too long",
       {"login", "--api-key", "kv_" + std::string(4096, 'x')},
       "",
       "Invalid API key: Korvanta API key is too long\n"},
      {"typed with a blank", {"login"}, "kv_one two\n", unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // Set for all cases, but needed just for the one that types its key.
    s.terminal = true;
    s.typed.str(c.typed);
    auto r = s.run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    // The check comes before the write, so a refused key leaves no file behind.
    EXPECT_FALSE(fs::exists(s.keyFile()));
  }
}

TEST(Login, AKeyFileOthersCouldReadIsToldAndMadePrivate) {
  Session s;
  // Mode 0644 lets other users read the file, which brings the warning. The rewrite must both
  // replace the key and narrow the mode to 0600.
  s.home.write("app/korvanta-key.json", R"({"key":"kv_old"})", 0644);
  auto r = s.run({"login", "--api-key", "kv_new"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: " + s.keyFile() +
                       " was readable by other users; it is rewritten for you alone\n");
  EXPECT_EQ(testing::fileMode(s.keyFile()), 0600u);
  EXPECT_EQ(readKorvantaKey(s.keyFile()).value_or(""), "kv_new");
  // Once private, nothing more is said.
  r = s.run({"login", "--api-key", "kv_new"});
  EXPECT_EQ(r.err, "");
}

// The second logout finds no file and still reports success with the same text, so repeating the
// command does no harm.
TEST(Logout, TwiceSucceedsBothTimes) {
  Session s;
  ASSERT_EQ(s.run({"login", "--api-key", "kv_1"}).code, 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = s.run({"logout"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\033[32m[✓] Successfully logged out. Removed cached API key at " +
                         s.keyFile() + "\033[0m\n");
    EXPECT_FALSE(fs::exists(s.keyFile()));
  }
}

TEST(Logout, AFileThatCannotBeRemovedFails) {
  Session s;
  // A non-empty folder where the key file should be.
  s.home.write("app/korvanta-key.json/inside", "x");
  auto r = s.run({"logout"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error removing API key file: ")) << r.err;
  EXPECT_EQ(r.out, "");

  r = s.run({"login", "--api-key", "kv_1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error saving API key: ")) << r.err;
}

// A relative application directory is refused by both commands with code 1. Flag errors give 2, as
// does -h, and name the flag with a single dash even when two were typed. Logout does not know
// --api-key.
TEST(LoginLogout, ApplicationDirectoryErrorsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string home;  // KORVANTA_HOME
    int code;
    std::string err;  // starts with
  } cases[] = {
      {{"login", "--api-key", "kv_1"}, "relative/home", 1, "Error determining key file path: "},
      {{"logout"}, "relative/home", 1, "Error determining key file path: "},
      {{"login", "--nope"}, "", 2, "flag provided but not defined: -nope"},
      {{"logout", "--api-key", "kv_1"}, "", 2, "flag provided but not defined: -api-key"},
      {{"login", "-h"}, "", 2, "Usage of login:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Session s;
    // Cases without a directory keep the Session's own, so a flag error cannot be confused with a
    // path error.
    if (!c.home.empty()) s.appHome = c.home;
    auto r = s.run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

}  // namespace
}  // namespace korvanta::cli
