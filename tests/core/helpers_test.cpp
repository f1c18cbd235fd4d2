/*
 * Tests small helpers: executable lookup, file kind checks, substring search, a stream that
 * discards its output, and a guard that runs a clean-up at scope end. The first two work on real
 * files in temporary directories, while the others run in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/files.h"
#include "core/null_stream.h"
#include "core/scope_guard.h"
#include "core/strings.h"
#include "support/fake_exe.h"
#include "support/temp_dir.h"

namespace korvanta::core {
namespace {

TEST(SystemLookPath, FindsExecutablesAndNamesTheMissingOne) {
  testing::FakeBin bin(/*isolated=*/true);
  const std::string tool = bin.add("engine-tool", "exit 0");
  // Mode 0644 has no execute bit, so the lookup must pass over this file, and its error reads the
  // same as for an absent one.
  bin.dir().write("plain-file", "not executable", 0644);

  auto found = systemLookPath("engine-tool");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, tool);

  struct Case {
    const char* name;
    std::string want;
  };
  const Case missing[] = {
      {"absent-tool", R"(exec: "absent-tool": executable file not found in $PATH)"},
      {"plain-file", R"(exec: "plain-file": executable file not found in $PATH)"},
      {"", R"(exec: "": executable file not found in $PATH)"},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.name);
    auto r = systemLookPath(c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Files, IsFileAndIsDirectoryFollowLinksAndTreatErrorsAsAbsent) {
  testing::TempDir dir;
  const std::string file = dir.write("weights.bin", "x");
  const std::string sub = dir.join("folder");
  std::filesystem::create_directory(sub);
  std::filesystem::create_symlink(file, dir.join("link-to-file"));
  std::filesystem::create_symlink(sub, dir.join("link-to-folder"));
  // The link exists but its target does not, so this case shows that the target is what counts.
  std::filesystem::create_symlink(dir.join("gone"), dir.join("dangling"));

  struct Case {
    std::string path;
    bool file;
    bool directory;
  };
  // `below-a-file` treats a plain file as a directory, which fails differently from a missing
  // name; both checks must still answer false.
  const Case cases[] = {
      {file, true, false},
      {sub, false, true},
      {dir.join("link-to-file"), true, false},
      {dir.join("link-to-folder"), false, true},
      {dir.join("dangling"), false, false},
      {dir.join("missing"), false, false},
      {file + "/below-a-file", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isFile(c.path), c.file);
    EXPECT_EQ(isDirectory(c.path), c.directory);
  }
}

TEST(Strings, ContainsAnyIsCaseSensitiveAndFalseWithoutNeedles) {
  EXPECT_TRUE(containsAny("NVIDIA GeForce RTX 4090", {"h100", "RTX"}));
  EXPECT_FALSE(containsAny("NVIDIA GeForce RTX 4090", {"rtx", "h100"}));
  EXPECT_FALSE(containsAny("anything", {}));
  // An empty needle counts as found even in empty text, whereas the empty list above finds
  // nothing.
  EXPECT_TRUE(containsAny("", {""}));
  EXPECT_FALSE(containsAny("", {"a"}));
}

TEST(NullStream, AcceptsEverythingAndStaysGood) {
  std::ostream& out = nullStream();
  // Mixes formatted output with a block of 65536 characters, so a sink that filled up or refused
  // data would lose its good state.
  out << "text" << 42 << std::string(1 << 16, 'x') << '\n';
  out.write("raw", 3);
  out.flush();
  EXPECT_TRUE(out.good());
  // Repeated calls on one thread return the same stream, so format flags set by one caller stay
  // for the next.
  EXPECT_EQ(&nullStream(), &out);

  // Another thread writes to its own stream, so format state never leaks over.
  std::ostream* other = nullptr;
  std::thread([&] {
    other = &nullStream();
    *other << std::hex << 255;
    EXPECT_TRUE(other->good());
  }).join();
  // Only the address is compared: a stream that belongs to a finished thread must not be used any
  // more. The join above also makes reading `other` free of a race.
  EXPECT_NE(other, &out);
  EXPECT_FALSE(out.flags() & std::ios::hex);

  // An owned one behaves the same.
  NullStream owned;
  owned << "kept nowhere" << 3.5;
  owned.flush();
  EXPECT_TRUE(owned.good());
  // Asks the buffer directly. It must claim all 3 characters, since a smaller count would make an
  // ostream report failure.
  EXPECT_EQ(owned.rdbuf()->sputn("abc", 3), 3);
}

TEST(ScopeGuard, RunsTheLastArmedCleanUpOnceAtScopeEnd) {
  // The counters stand outside the inner block because the guard's destructor still writes to
  // them.
  int first = 0, second = 0;
  {
    ScopeGuard guard;
    guard.arm([&] { ++first; });
    // Arming again replaces the first clean-up without running it, so `first` stays 0.
    guard.arm([&] { ++second; });
    EXPECT_EQ(first + second, 0);
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  int early = 0;
  auto leave = [&](bool stop) {
    // Armed by its constructor, the guard runs on the early return and on the normal one, hence a
    // count of 2 after two calls.
    ScopeGuard guard([&] { ++early; });
    if (stop) return 1;
    return 2;
  };
  EXPECT_EQ(leave(true), 1);
  EXPECT_EQ(leave(false), 2);
  EXPECT_EQ(early, 2);

  { ScopeGuard unarmed; }  // nothing to run, nothing to crash
}

}  // namespace
}  // namespace korvanta::core
