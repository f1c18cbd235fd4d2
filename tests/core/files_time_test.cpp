/*
 * Tests file and path helpers, mostly on the real file system, and the parsing and formatting of
 * RFC 3339 times. Tests that touch the disk build their files in a Scratch directory of their own,
 * which lets them count entries and leaves nothing behind. Failing helpers return a result that
 * converts to false and carries an error, whose message some cases compare in full.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"
#include "core/time.h"

namespace korvanta::core {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test. The destructor removes the whole tree, also when an ASSERT
// returns early.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/korvanta-core-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir); }
};

TEST(Files, WriteFileAtomicReplacesWithOwnerOnlyModeAndLeavesNoTemp) {
  Scratch s;
  auto p = s.dir / "models.yaml";
  ASSERT_TRUE(writeFileAtomic(p, "one"));
  // Writes over an existing file, so the mode and the entry count below hold for a replacement,
  // not just for a first write.
  ASSERT_TRUE(writeFileAtomic(p, "two"));
  EXPECT_EQ(*readFile(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()), 1);

  // The parent directory is absent; the write reports that instead of creating it.
  auto bad = writeFileAtomic(s.dir / "missing" / "x", "data");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("no such file or directory"), std::string::npos);
}

TEST(Files, MakeDirsAndLimitedRead) {
  Scratch s;
  auto deep = s.dir / "a" / "b";
  ASSERT_TRUE(makeDirs(deep));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(writeFileAtomic(deep / "f", std::string(100, 'x')));
  // The limit is inclusive: 100 bytes pass at 100, and at 99 the read fails rather than returning
  // a shortened text.
  EXPECT_FALSE(readFileLimited(deep / "f", 99));
  EXPECT_TRUE(readFileLimited(deep / "f", 100));
  EXPECT_FALSE(readFile(s.dir / "nope"));
}

// What must be a plain file is refused at once otherwise: a FIFO without a
// writer would hold open(), a device would be read without end.
TEST(Files, RegularFileReadRefusesEverythingElse) {
  Scratch s;
  ASSERT_TRUE(writeFileAtomic(s.dir / "f", std::string(100, 'x')));
  ASSERT_EQ(::mkfifo((s.dir / "fifo").c_str(), 0600), 0);
  // Links are followed and their target is judged: the one to a device is refused, the one to a
  // plain file is read.
  fs::create_symlink("/dev/zero", s.dir / "zero");
  fs::create_symlink(s.dir / "f", s.dir / "link");
  struct Case {
    std::string name;
    size_t limit;
    std::string error;  // "" when the read succeeds
  } cases[] = {
      {"f", 100, ""},
      {"link", 100, ""},
      {"f", 99, "read " + (s.dir / "f").string() + ": file too large"},
      {"fifo", 100, "open " + (s.dir / "fifo").string() + ": not a regular file"},
      {"zero", 100, "open " + (s.dir / "zero").string() + ": not a regular file"},
      {".", 100, "open " + (s.dir / ".").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readRegularFile(s.dir / c.name, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), 100u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// `..` removes the name before it and cannot climb above the root. In `a/../..` the first one
// cancels a, and the second has nothing left to cancel, so it stays.
TEST(Files, CleanPathIsLexical) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"/a//b/./c/", "/a/b/c"},
               {"/a/b/../c", "/a/c"},
               {"/..", "/"},
               {"a/../..", ".."},
               {"", "."},
               {"./x", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(Time, RFC3339RoundTripsWithOffsetsAndFractions) {
  // 10:04:05.25 at +01:00 is 09:04:05.25 in UTC, and the UTC text shows whole seconds only. The
  // same instant written with Z must compare equal.
  auto t = parseRFC3339("2026-12-15T10:04:05.25+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339UTC(*t), "2026-12-15T09:04:05Z");
  auto z = parseRFC3339("2026-12-15T09:04:05.250Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(*t, *z);
  EXPECT_FALSE(parseRFC3339("2026-12-15 09:04"));
  EXPECT_FALSE(parseRFC3339("2026-13-15T09:04:05Z"));
  auto back = parseRFC3339(formatRFC3339(*t));
  ASSERT_TRUE(back);
  // Both sides are floored, so the round trip is checked only to the second.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*back),
            std::chrono::floor<std::chrono::seconds>(*t));
}

}  // namespace
}  // namespace korvanta::core
