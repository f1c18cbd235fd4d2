/*
 * Runs the cache code against real files in a temporary folder. Each test that needs files builds
 * a Tree, whose store holds the caches and whose outside folder is the target of planted links, so
 * a clean-up that follows a link shows up as lost files there. managedCachePath decides which
 * paths belong to the store, and removeManagedCache must refuse what it rejects. Eviction takes
 * the listed caches oldest first and removes them until enough is freed.
 */
#include "bench/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvanta::bench {
namespace {
namespace fs = std::filesystem;

// A scratch folder holding a managed storage root ("store") and, beside it, a
// folder ("outside") that no clean-up may ever touch.
class Tree {
 public:
  // mkdtemp writes the generated name into the string it is given, so tmpl has to be writable.
  // Assigning to root_ copies the name before tmpl goes away.
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "cache-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(store());
    fs::create_directories(outside() / "dir");
    write(outside() / "secret.bin", "keep me");
    write(outside() / "dir" / "weights.bin", "keep me too");
  }
  // remove_all deletes links themselves and not their targets, and the error_code form reports a
  // failed clean-up without throwing out of the destructor.
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path store() const { return root_ / "store"; }
  fs::path outside() const { return root_ / "outside"; }
  const fs::path& root() const { return root_; }

  static void write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << data;
  }
  // A file that claims size bytes without occupying them.
  static void sparse(const fs::path& p, std::uintmax_t size) {
    write(p, "");
    fs::resize_file(p, size);
  }
  // Stamps the path itself, not a link's target. Call it after the writes: adding a file to a
  // folder updates that folder's time and would undo the stamp.
  static void setMTime(const fs::path& p, long seconds) {
    struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  bool outsideIntact() const {
    return fs::exists(outside() / "secret.bin") && fs::exists(outside() / "dir" / "weights.bin");
  }

 private:
  fs::path root_;
};

TEST(CachePolicy, ParsesKnownNamesIgnoringCaseAndBlanks) {
  struct Case {
    std::string text;
    CachePolicy want;
  };
  // An empty setting means Keep. The loop also feeds each printed name back in, so toString and
  // the parser have to agree.
  for (const Case& c :
       {Case{"  LRU \t", CachePolicy::LRU}, Case{"", CachePolicy::Keep},
        Case{" keep", CachePolicy::Keep}, Case{"After-Bench", CachePolicy::AfterBench}}) {
    SCOPED_TRACE(c.text);
    auto got = ParseCachePolicy(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(ParseCachePolicy(toString(*got)).value(), c.want);
  }
}

TEST(CachePolicy, RejectsOtherWords) {
  auto got = ParseCachePolicy("delete");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unsupported cache policy \"delete\"");
}

TEST(CacheInspection, SumsFilesAndSpotsIncompleteMarkers) {
  Tree t;
  auto m = t.store() / "hf" / "m";
  Tree::write(m / "config.json", "12345");
  Tree::write(m / "sub" / "w.safetensors", "1234567890");
  auto got = inspectCachePath(m.string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bytes, 15);
  EXPECT_FALSE(got->incomplete);

  // The markers are empty files in a subfolder, so the ending of the name alone has to flag the
  // cache, in upper case too. Each is removed again so that the next one is tested by itself.
  for (const char* marker : {"x.INCOMPLETE", "y.part", "z.tmp"}) {
    SCOPED_TRACE(marker);
    Tree::write(m / "sub" / marker, "");
    EXPECT_TRUE(inspectCachePath(m.string())->incomplete);
    fs::remove(m / "sub" / marker);
  }
}

TEST(CacheInspection, MissingOrEmptyPathIsAnEmptyCache) {
  Tree t;
  for (const std::string& p : {std::string(), (t.store() / "nothing").string()}) {
    // No path and a path not yet created both give an answer of zero bytes, not an error.
    auto got = inspectCachePath(p);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, 0);
    EXPECT_FALSE(got->incomplete);
  }
}

TEST(CacheInspection, DoesNotFollowLinksOutOfTheCache) {
  Tree t;
  auto m = t.store() / "hf" / "m";
  fs::create_directories(m);
  Tree::sparse(t.outside() / "huge.bin", 5'000'000'000);
  fs::create_directory_symlink(t.outside(), m / "out");
  auto got = inspectCachePath(m.string());
  ASSERT_TRUE(got.has_value());
  // The link's own size may be counted, so a small number is allowed; following it would add the 5
  // GB file outside.
  EXPECT_LT(got->bytes, 4096);
}

TEST(ManagedCachePath, AcceptsOnlyFoldersTwoLevelsBelowTheRoot) {
  Tree t;
  fs::create_directories(t.store() / "huggingface" / "org-model");
  std::string s = t.store().string();
  struct Case {
    std::string cache;
    bool want;
  };
  // At least two levels below the root are needed, so a deeper path passes too, and the folder
  // need not exist yet. Dots are resolved before the check: huggingface/.. is the root again. The
  // -sibling path begins with the same text as the root, so a bare prefix comparison would let it
  // in. These rejections are a plain false, while links are errors.
  for (const Case& c : {
           Case{s + "/huggingface/org-model", true},
           Case{s + "/modelscope/not-yet-downloaded/deeper", true},
           Case{s, false},
           Case{s + "/", false},
           Case{s + "/huggingface", false},
           Case{s + "/huggingface/..", false},
           Case{s + "/huggingface/../../outside/dir", false},
           Case{t.outside().string() + "/dir/x", false},
           Case{s + "-sibling/hf/x", false},
           Case{"  ", false},
       }) {
    SCOPED_TRACE(c.cache);
    auto got = managedCachePath(s, c.cache);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(managedCachePath("", s + "/hf/x").value());
}

TEST(ManagedCachePath, RefusesLinksOnTheWay) {
  Tree t;
  fs::create_directories(t.store() / "hf");
  fs::create_directory_symlink(t.outside(), t.store() / "hf" / "linked");
  fs::create_directory_symlink(t.outside(), t.store() / "modelscope");
  fs::create_directory_symlink(t.store(), t.root() / "store-link");
  std::string s = t.store().string();
  struct Case {
    std::string root, cache, message;
  };
  // The message names the link met on the way down, not the path asked for: for hf/linked/dir that
  // is hf/linked. A link as the storage root has its own message.
  for (const Case& c : {
           Case{s, s + "/hf/linked",
                "refusing cache path through symbolic link: " + s + "/hf/linked"},
           Case{s, s + "/hf/linked/dir",
                "refusing cache path through symbolic link: " + s + "/hf/linked"},
           Case{s, s + "/modelscope/dir",
                "refusing cache path through symbolic link: " + s + "/modelscope"},
           Case{t.root().string() + "/store-link", t.root().string() + "/store-link/hf/x",
                "refusing managed model storage through symbolic link: " + t.root().string() +
                    "/store-link"},
       }) {
    SCOPED_TRACE(c.cache);
    auto got = managedCachePath(c.root, c.cache);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(RemoveManagedCache, RemovesTheTreeButNothingItsLinksPointTo) {
  Tree t;
  auto m = t.store() / "huggingface" / "org-model";
  Tree::write(m / "model.safetensors", "weights");
  Tree::write(m / "nested" / "deeper" / "a.bin", "a");
  fs::create_symlink(t.outside() / "secret.bin", m / "file-link");
  fs::create_directory_symlink(t.outside() / "dir", m / "nested" / "dir-link");
  fs::create_directory_symlink(t.outside(), m / "nested" / "deeper" / "up");

  ASSERT_TRUE(removeManagedCache(t.store().string(), m.string()).has_value());
  // symlink_status does not follow links, so a link left in place of the folder would be noticed.
  // The source folder above it has to stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(m)));
  EXPECT_TRUE(fs::exists(t.store() / "huggingface"));
  EXPECT_TRUE(t.outsideIntact());
}

TEST(RemoveManagedCache, RefusesEverythingOutsideTheManagedFolders) {
  Tree t;
  Tree::write(t.store() / "hf" / "m" / "w.bin", "w");
  fs::create_directory_symlink(t.outside(), t.store() / "hf" / "linked");
  fs::create_directory_symlink(t.outside(), t.store() / "modelscope");
  fs::create_directory_symlink(t.store(), t.root() / "store-link");
  std::string s = t.store().string();
  struct Case {
    std::string root, cache;
  };
  // A path that managedCachePath answers with false must be an error here, so a caller learns that
  // nothing was removed. hf/m/.. resolves to hf itself, which is one level too high.
  for (const Case& c : {
           Case{s, s},
           Case{s, s + "/hf"},
           Case{s, s + "/hf/m/.."},
           Case{s, s + "/hf/../../outside/dir"},
           Case{s, t.outside().string() + "/dir"},
           Case{s, s + "/hf/linked"},
           Case{s, s + "/hf/linked/dir"},
           Case{s, s + "/modelscope/dir"},
           Case{t.root().string() + "/store-link", t.root().string() + "/store-link/hf/m"},
           Case{"", s + "/hf/m"},
       }) {
    SCOPED_TRACE(c.root + " | " + c.cache);
    EXPECT_FALSE(removeManagedCache(c.root, c.cache).has_value());
  }
  EXPECT_TRUE(fs::exists(t.store() / "hf" / "m" / "w.bin"));
  EXPECT_TRUE(fs::is_symlink(t.store() / "hf" / "linked"));
  EXPECT_TRUE(t.outsideIntact());
}

TEST(RemoveManagedCache, MissingCacheIsNothingToDo) {
  Tree t;
  // A cache that is already gone counts as removed.
  EXPECT_TRUE(removeManagedCache(t.store().string(), (t.store() / "hf" / "gone").string()));
}

TEST(ListManagedCaches, OldestFirstWithoutKeepOrLinks) {
  Tree t;
  auto s = t.store();
  Tree::write(s / "huggingface" / "b" / "w", "12");
  Tree::write(s / "hf" / "a" / "w", "1");
  Tree::write(s / "modelscope" / "c" / "w", "123");
  Tree::write(s / "modelscope" / "kept" / "w", "1234");
  Tree::write(s / "hf" / "stray-file", "x");
  fs::create_directory_symlink(t.outside(), s / "hf" / "link");
  fs::create_directories(s / "other" / "ignored");
  // c has time 50 and comes first; a and b share 100, so the path breaks the tie and hf/a precedes
  // huggingface/b. kept has the lowest time, 10, and would lead the list if it were not excluded.
  Tree::setMTime(s / "huggingface" / "b", 100);
  Tree::setMTime(s / "hf" / "a", 100);
  Tree::setMTime(s / "modelscope" / "c", 50);
  Tree::setMTime(s / "modelscope" / "kept", 10);

  // The path to keep is spelled with x/.., so it has to be normalised before it is compared with
  // the folders found.
  auto got = listManagedCaches(s.string(), (s / "modelscope" / "x" / ".." / "kept").string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> paths;
  std::vector<std::int64_t> sizes;
  for (const auto& e : *got) {
    paths.push_back(e.path);
    sizes.push_back(e.size);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{(s / "modelscope" / "c").string(), (s / "hf" / "a").string(),
                                      (s / "huggingface" / "b").string()}));
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{3, 1, 2}));
}

TEST(EvictLRUModelCaches, RemovesOldestUntilTheTargetIsReached) {
  Tree t;
  auto s = t.store();
  Tree::sparse(s / "hf" / "oldest" / "w.bin", 20'000'000'000);
  Tree::sparse(s / "hf" / "older" / "w.bin", 30'000'000'000);
  Tree::sparse(s / "hf" / "newest" / "w.bin", 40'000'000'000);
  Tree::sparse(s / "hf" / "current" / "w.bin", 50'000'000'000);
  Tree::setMTime(s / "hf" / "oldest", 100);
  Tree::setMTime(s / "hf" / "older", 200);
  Tree::setMTime(s / "hf" / "newest", 300);
  // The cache in use gets the oldest time, so it would be the first to go if the keep path were
  // not respected.
  Tree::setMTime(s / "hf" / "current", 1);

  std::ostringstream log;
  auto got =
      evictLRUModelCaches(s.string(), (s / "hf" / "current").string(), 25'000'000'000, log, false);
  ASSERT_TRUE(got.status.has_value()) << got.status.error().message();
  // 25 GB are asked for. Removing oldest frees 20, which is short, so older goes too and the sum
  // is 50. Whole caches are removed, so the result can pass the target.
  EXPECT_EQ(got.freed, 50'000'000'000);
  EXPECT_EQ(log.str(),
            "[SYSTEM] LRU cache cleanup removed oldest (20.00 GB)\n"
            "[SYSTEM] LRU cache cleanup removed older (30.00 GB)\n");
  EXPECT_FALSE(fs::exists(s / "hf" / "oldest"));
  EXPECT_FALSE(fs::exists(s / "hf" / "older"));
  EXPECT_TRUE(fs::exists(s / "hf" / "newest"));
  EXPECT_TRUE(fs::exists(s / "hf" / "current"));
}

TEST(EvictLRUModelCaches, RefusesAKeptCacheOutsideStorage) {
  Tree t;
  Tree::write(t.store() / "hf" / "m" / "w", "x");
  std::ostringstream log;
  auto keep = (t.outside() / "dir").string();
  // Even a target of 1 byte must remove nothing: the kept path has to be checked before the first
  // cache is deleted.
  auto got = evictLRUModelCaches(t.store().string(), keep, 1, log, false);
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().message(),
            "cannot use LRU cleanup with cache outside managed model storage: " + keep);
  EXPECT_TRUE(fs::exists(t.store() / "hf" / "m" / "w"));
}

// A cache folder swapped for a link after it was listed must not be followed.
TEST(EvictLRUModelCaches, StopsAtACacheSwappedForALinkAfterListing) {
  Tree t;
  auto s = t.store();
  Tree::write(s / "hf" / "first" / "w", "1");
  Tree::write(s / "hf" / "second" / "w", "22");
  Tree::setMTime(s / "hf" / "first", 100);
  Tree::setMTime(s / "hf" / "second", 200);
  // The list is taken while both are real folders. The swap below keeps the path the same, so the
  // link check has to be made again at removal and cannot rely on the listing.
  auto entries = listManagedCaches(s.string(), "");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);

  fs::remove_all(s / "hf" / "second");
  fs::create_directory_symlink(t.outside(), s / "hf" / "second");
  for (const auto& e : *entries) {
    auto st = removeManagedCache(s.string(), e.path);
    if (e.path == (s / "hf" / "second").string()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(),
                "refusing cache path through symbolic link: " + (s / "hf" / "second").string());
    } else {
      EXPECT_TRUE(st.has_value());
    }
  }
  EXPECT_TRUE(t.outsideIntact());
  EXPECT_TRUE(fs::is_symlink(s / "hf" / "second"));
}

TEST(EvictLRUModelCaches, ReportsWhatWasFreedBeforeAFailure) {
  Tree t;
  auto s = t.store();
  Tree::write(s / "hf" / "a" / "w", "1234");
  Tree::setMTime(s / "hf" / "a", 100);
  // A source folder that is a link makes its caches unremovable.
  fs::create_directories(t.outside() / "models" / "b");
  Tree::write(t.outside() / "models" / "b" / "w", "12");
  fs::create_directory_symlink(t.outside() / "models", s / "modelscope");
  Tree::setMTime(t.outside() / "models" / "b", 200);

  std::ostringstream log;
  // The target of 100 is more than the 4 + 2 bytes present, so after the older a, eviction goes on
  // to b and fails there. The 4 bytes already freed must still be reported next to the error.
  auto got = evictLRUModelCaches(s.string(), "", 100, log, false);
  EXPECT_EQ(got.freed, 4);
  ASSERT_FALSE(got.status.has_value());
  auto b = (s / "modelscope" / "b").string();
  EXPECT_EQ(got.status.error().message(),
            "remove cached model " + b +
                ": refusing cache path through symbolic link: " + (s / "modelscope").string());
  EXPECT_TRUE(fs::exists(t.outside() / "models" / "b" / "w"));
}

TEST(AvailableDiskBytes, ClimbsToTheNearestExistingFolder) {
  Tree t;
  // None of the last three folders exists, so the answer has to come from the store folder above
  // them.
  auto got = availableDiskBytes((t.store() / "not" / "yet" / "there").string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GT(*got, 0u);
}

}  // namespace
}  // namespace korvanta::bench
