/*
 * Checks how the application directory is found, which paths are built inside it and how it is
 * created on disk. The lookup tests only compare strings, feeding a Settings value or a home
 * callback; the last test works on real directories below the system's temporary folder.
 */
#include "appdirs/appdirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace korvanta::appdirs {
namespace {

settings::Settings homeAt(std::string dir) {
  settings::Settings s;
  s.korvantaHome = std::move(dir);
  return s;
}

TEST(AppDir, ResolvesFromVariableOrHome) {
  struct Case {
    std::optional<std::string> variable;
    const char* want;
  };
  auto home = [] { return std::string("/home/ana"); };
  // A blank variable counts as unset and falls back to the home directory. Otherwise the value is
  // trimmed and normalised as text: doubled slashes, "." and ".." disappear.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, "/home/ana/.config/korvanta"},
           {"   \t", "/home/ana/.config/korvanta"},
           {" /srv//korvanta/./data/ ", "/srv/korvanta/data"},
           {"/srv/a/../b", "/srv/b"},
       }) {
    SCOPED_TRACE(c.variable.value_or("<unset>"));
    auto dir = dirFrom(c.variable, home);
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    EXPECT_EQ(*dir, c.want);
  }
}

TEST(AppDir, UnknownHomeIsAnError) {
  // An empty string from the callback stands for a home that cannot be determined.
  auto dir = dirFrom(std::nullopt, [] { return std::string(); });
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().message().starts_with("resolve user home directory: "));
}

TEST(AppDir, RelativeVariableFailsEveryPathLookup) {
  const auto s = homeAt("relative/dir");
  // Each lookup must pass on the error from the directory itself, not replace it with one of its
  // own.
  for (const auto& r :
       {Dir(s), Ensure(s), File(s, "models.yaml"), ReportsDir(s), ModelStorageDir(s)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "KORVANTA_HOME must be an absolute path");
  }
}

TEST(AppDir, PathsLiveInsideTheDirectoryAndAreReadAfresh) {
  auto s = homeAt("/tmp/first");
  EXPECT_EQ(File(s, "models.yaml").value(), "/tmp/first/models.yaml");
  EXPECT_EQ(ReportsDir(s).value(), "/tmp/first/reports");
  EXPECT_EQ(ModelStorageDir(s).value(), "/tmp/first/models");
  // Changing the same Settings object shows that an earlier result is not cached.
  s.korvantaHome = "/tmp/second";
  EXPECT_EQ(Dir(s).value(), "/tmp/second");
}

TEST(AppDir, FileRejectsNamesThatAreNotPlainFileNames) {
  const auto s = homeAt("/tmp/k");
  for (const char* name :
       {"", ".", "..", "reports/x.json", "../korvanta.db", "/etc/passwd", "a/"}) {
    SCOPED_TRACE(name);
    auto r = File(s, name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid Korvanta file name \"" + std::string(name) + "\"");
  }
}

TEST(AppDir, EnsureCreatesOwnerOnlyDirectoriesAndAcceptsExistingOnes) {
  // mkdtemp overwrites the six X characters in place, so it needs this writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvanta-appdirs-XXXXXX").string();
  std::filesystem::path base = mkdtemp(tmpl.data());
  std::string target = (base / "nested" / "home").string();
  auto s = homeAt(target);

  auto made = Ensure(s);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, target);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Ensure(s).has_value());

  std::string blocked = (base / "file").string();
  {
    FILE* f = fopen(blocked.c_str(), "w");
    fclose(f);
  }
  // A regular file stands where a parent directory is needed, so creation must fail whatever the
  // user's rights.
  s.korvantaHome = blocked + "/sub";
  auto failed = Ensure(s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().message().starts_with("create Korvanta directory " + blocked + "/sub: "))
      << failed.error().message();
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace korvanta::appdirs
