/*
 * Checks the handling of downloaded model caches: measuring them, deciding which folders may be
 * deleted, evicting the oldest, and making room before a download. Tests work on real folders in a
 * scratch tree, with sparse files for large sizes and a made-up figure for free disk space. The
 * deletion tests share one rule: a cache must lie at least two levels below the storage root with
 * no symbolic link on the way. Sizes in messages are decimal, so 1 GB is 1,000,000,000 bytes.
 */
#include "bench/files/cache.h"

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
  Tree() {
    // mkdtemp fills in the X's inside this string, so it has to stay writable.
    std::string tmpl = (fs::temp_directory_path() / "cache-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    // The source folders such as "hf" are not created here; tests make the ones they need.
    fs::create_directories(store());
    fs::create_directories(outside() / "dir");
    write(outside() / "secret.bin", "keep me");
    write(outside() / "dir" / "weights.bin", "keep me too");
  }
  ~Tree() {
    // Errors are swallowed because a destructor must not throw. remove_all deletes links
    // themselves and does not enter them.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path store() const { return root_ / "store"; }
  fs::path outside() const { return root_ / "outside"; }
  const fs::path& root() const { return root_; }

  static void write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    // Truncates an existing file. The stream closes at the end of the statement, so sizes read
    // afterwards are final.
    std::ofstream(p) << data;
  }
  // A file that claims size bytes without occupying them.
  static void sparse(const fs::path& p, std::uintmax_t size) {
    write(p, "");
    fs::resize_file(p, size);
  }
  // Call this after everything inside the folder has been written, since adding an entry updates
  // the folder's modification time. NOFOLLOW makes it act on a link itself and not on its target.
  static void setMTime(const fs::path& p, long seconds) {
    struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Looks for the two files the constructor put there, one directly in the folder and one a level
  // down, so it also notices when just the nested folder was emptied.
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
  // Blanks, including tabs, are trimmed and case is ignored. An empty setting means Keep, so
  // nothing is deleted unless a policy was asked for.
  for (const Case& c :
       {Case{"  LRU \t", CachePolicy::LRU}, Case{"", CachePolicy::Keep},
        Case{" keep", CachePolicy::Keep}, Case{"After-Bench", CachePolicy::AfterBench}}) {
    SCOPED_TRACE(c.text);
    auto got = ParseCachePolicy(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    // The printed name must parse back to the same policy, which matters wherever one is written
    // out and read in again.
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
  // 5 bytes of config.json plus 10 bytes in the nested folder.
  EXPECT_EQ(got->bytes, 15);
  EXPECT_FALSE(got->incomplete);

  // The marker files are empty and sit in a subfolder, so it is the name's ending that counts, at
  // any depth and in any case. Each is removed again so that the next one is tested alone.
  for (const char* marker : {"x.INCOMPLETE", "y.part", "z.tmp"}) {
    SCOPED_TRACE(marker);
    Tree::write(m / "sub" / marker, "");
    EXPECT_TRUE(inspectCachePath(m.string())->incomplete);
    fs::remove(m / "sub" / marker);
  }
}

// Before a first download there is no folder yet, so this is a normal state and reported as zero
// bytes, not as an error.
TEST(CacheInspection, MissingOrEmptyPathIsAnEmptyCache) {
  Tree t;
  for (const std::string& p : {std::string(), (t.store() / "nothing").string()}) {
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
  // The link may count for its own few bytes, hence a bound and not zero. Following it would add 5
  // GB.
  EXPECT_LT(got->bytes, 4096);
}

// False is an ordinary answer meaning "not ours to delete"; errors are kept for links, which the
// next test covers.
TEST(ManagedCachePath, AcceptsOnlyFoldersTwoLevelsBelowTheRoot) {
  Tree t;
  fs::create_directories(t.store() / "huggingface" / "org-model");
  std::string s = t.store().string();
  struct Case {
    std::string cache;
    bool want;
  };
  // Paths are judged after resolving "..", so "/huggingface/.." is the root again and is refused.
  // Comparison goes by whole path components: "store-sibling" begins with the same letters as
  // "store" but is another folder. Deeper paths and folders that do not exist yet are accepted.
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
  // Without a storage root nothing counts as managed, whatever the cache path says.
  EXPECT_FALSE(managedCachePath("", s + "/hf/x").value());
}

TEST(ManagedCachePath, RefusesLinksOnTheWay) {
  Tree t;
  fs::create_directories(t.store() / "hf");
  fs::create_directory_symlink(t.outside(), t.store() / "hf" / "linked");
  fs::create_directory_symlink(t.outside(), t.store() / "modelscope");
  // Even the root may not be a link, although this one leads to the real store.
  fs::create_directory_symlink(t.store(), t.root() / "store-link");
  std::string s = t.store().string();
  struct Case {
    std::string root, cache, message;
  };
  // The message names the first link met on the way, not the path asked for: "hf/linked/dir" is
  // refused because of "hf/linked". The root gets a wording of its own.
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
  // Links of both kinds at three depths, because the removal must unlink each one instead of
  // descending into it, also deep inside the tree.
  fs::create_symlink(t.outside() / "secret.bin", m / "file-link");
  fs::create_directory_symlink(t.outside() / "dir", m / "nested" / "dir-link");
  fs::create_directory_symlink(t.outside(), m / "nested" / "deeper" / "up");

  ASSERT_TRUE(removeManagedCache(t.store().string(), m.string()).has_value());
  // symlink_status does not follow links, so a leftover link would be noticed as well. The source
  // folder above the cache has to remain.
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
  // The same boundaries as for managedCachePath, now tried with a real deletion. Some paths reach
  // the outside folder through "..", others through a link, and some name the root or a source
  // folder, which would take other models along.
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
  // Checked after the loop, so a single wrong deletion in any of the cases shows up. The link
  // itself must survive too.
  EXPECT_TRUE(fs::exists(t.store() / "hf" / "m" / "w.bin"));
  EXPECT_TRUE(fs::is_symlink(t.store() / "hf" / "linked"));
  EXPECT_TRUE(t.outsideIntact());
}

// Succeeding here makes the removal repeatable: a second clean-up after a first one is not a
// failure.
TEST(RemoveManagedCache, MissingCacheIsNothingToDo) {
  Tree t;
  EXPECT_TRUE(removeManagedCache(t.store().string(), (t.store() / "hf" / "gone").string()));
}

TEST(ListManagedCaches, OldestFirstWithoutKeepOrLinks) {
  Tree t;
  auto s = t.store();
  Tree::write(s / "huggingface" / "b" / "w", "12");
  Tree::write(s / "hf" / "a" / "w", "1");
  Tree::write(s / "modelscope" / "c" / "w", "123");
  Tree::write(s / "modelscope" / "kept" / "w", "1234");
  // A plain file, a link and a folder under the unknown source name "other" must all be passed
  // over, since eviction deletes what this listing returns.
  Tree::write(s / "hf" / "stray-file", "x");
  fs::create_directory_symlink(t.outside(), s / "hf" / "link");
  fs::create_directories(s / "other" / "ignored");
  // Set after the writes above, which would otherwise leave the folders with the current time. Two
  // folders share the time 100 to test the tie.
  Tree::setMTime(s / "huggingface" / "b", 100);
  Tree::setMTime(s / "hf" / "a", 100);
  Tree::setMTime(s / "modelscope" / "c", 50);
  Tree::setMTime(s / "modelscope" / "kept", 10);

  // The path to keep is given with a detour through "x/..", so it has to be normalised before it
  // is compared. Otherwise the cache in use would be listed, and as the oldest it would go first.
  auto got = listManagedCaches(s.string(), (s / "modelscope" / "x" / ".." / "kept").string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> paths;
  std::vector<std::int64_t> sizes;
  for (const auto& e : *got) {
    paths.push_back(e.path);
    sizes.push_back(e.size);
  }
  // Oldest first: c at 50, then the two at 100 in path order, "hf" before "huggingface".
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
  // The cache in use gets the oldest time, so it would be the first to go if it were not passed as
  // the one to keep.
  Tree::setMTime(s / "hf" / "current", 1);

  std::ostringstream log;
  // The target of 25 GB is not met by the oldest cache with 20 GB, so the next one goes too and 50
  // GB are freed. Eviction stops there and leaves "newest" alone.
  auto got =
      evictLRUModelCaches(s.string(), (s / "hf" / "current").string(), 25'000'000'000, log, false);
  ASSERT_TRUE(got.status.has_value()) << got.status.error().message();
  EXPECT_EQ(got.freed, 50'000'000'000);
  EXPECT_EQ(log.str(),
            "[SYSTEM] LRU cache cleanup removed oldest (20.00 GB)\n"
            "[SYSTEM] LRU cache cleanup removed older (30.00 GB)\n");
  EXPECT_FALSE(fs::exists(s / "hf" / "oldest"));
  EXPECT_FALSE(fs::exists(s / "hf" / "older"));
  EXPECT_TRUE(fs::exists(s / "hf" / "newest"));
  EXPECT_TRUE(fs::exists(s / "hf" / "current"));
}

// The refusal comes before anything is deleted: the managed cache is still there although freeing
// one byte was asked for.
TEST(EvictLRUModelCaches, RefusesAKeptCacheOutsideStorage) {
  Tree t;
  Tree::write(t.store() / "hf" / "m" / "w", "x");
  std::ostringstream log;
  auto keep = (t.outside() / "dir").string();
  auto got = evictLRUModelCaches(t.store().string(), keep, 1, log, false);
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().message(),
            "cannot use LRU cleanup with cache outside managed model storage: " + keep);
  EXPECT_TRUE(fs::exists(t.store() / "hf" / "m" / "w"));
}

TEST(EvictLRUModelCaches, NeedsAStorageRoot) {
  // A blank root must not turn into the working directory.
  std::ostringstream log;
  auto got = evictLRUModelCaches("", "", 1, log, false);
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().message(),
            "list managed model caches: model storage directory is not set");
}

// A cache folder swapped for a link after it was listed must not be followed.
TEST(EvictLRUModelCaches, StopsAtACacheSwappedForALinkAfterListing) {
  Tree t;
  auto s = t.store();
  Tree::write(s / "hf" / "first" / "w", "1");
  Tree::write(s / "hf" / "second" / "w", "22");
  Tree::setMTime(s / "hf" / "first", 100);
  Tree::setMTime(s / "hf" / "second", 200);
  // Listing and removal are called separately here, as two steps, so that the swap can take place
  // between them.
  auto entries = listManagedCaches(s.string(), "");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);

  // The path now leads outside the store, while the entry listed earlier still looks valid. Each
  // removal therefore has to check for links again and cannot rely on the listing.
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

// A failure halfway must not lose the count, because the bytes already freed are real and the
// caller may report them.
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
  // The target is 5 bytes. The older cache "a" gives 4, which is not enough, so "b" is tried next
  // and refused because its source folder is a link.
  auto got = evictLRUModelCaches(s.string(), "", 5, log, false);
  EXPECT_EQ(got.freed, 4);
  ASSERT_FALSE(got.status.has_value());
  auto b = (s / "modelscope" / "b").string();
  EXPECT_EQ(got.status.error().message(),
            "remove cached model " + b +
                ": refusing cache path through symbolic link: " + (s / "modelscope").string());
  EXPECT_TRUE(fs::exists(t.outside() / "models" / "b" / "w"));
}

// Fills in just the ID and the size in billions of parameters; tests set the rest as they need it.
Input modelInput(std::string id, double paramsB) {
  Input in;
  in.Model.ID = std::move(id);
  in.Model.ParamsB = paramsB;
  return in;
}

// Stands in for the disk query and ignores the path. The figure does not rise when caches are
// deleted, so code under test has to add freed bytes itself.
FreeSpaceFunc fixedFree(std::uint64_t bytes) {
  return [bytes](const std::string&) -> core::Result<std::uint64_t> { return bytes; };
}

TEST(EstimateModelDownloadBytes, BytesPerParameterFromNamesAndGGUF) {
  struct Case {
    std::string what;
    std::string hfRepo, quant, engine;
    double paramsB;
    std::int64_t want;
  };
  // Plain weights are estimated at 2.2 bytes per parameter, so 7 billion give 15.4 GB. Four-bit
  // forms count 0.55, eight-bit 1.1 and fp32 4.4. The tiny model would come to 0.22 GB and is
  // raised to the minimum of 0.25 GB. A GGUF quantization lowers the figure for llama.cpp and
  // vllm, but not for sglang on a repository without GGUF in its name.
  for (const Case& c : {
           Case{"plain weights", "org/Plain-7B", "", "vllm", 7, 15'400'000'000},
           Case{"floor", "org/Tiny", "", "vllm", 0.1, 250'000'000},
           Case{"awq in the name", "org/M-7B-AWQ", "", "vllm", 7, 3'850'000'000},
           Case{"fp8 in the name", "org/M-7B-FP8", "", "sglang", 7, 7'700'000'000},
           Case{"fp32 in the name", "org/M-1B-fp32", "", "", 1, 4'400'000'000},
           Case{"gguf q4 for llama.cpp", "org/M-7B", "Q4_K_M", "llama.cpp", 7, 3'850'000'000},
           Case{"gguf q8 for vllm", "org/M-7B", "q8_0", "VLLM", 7, 7'700'000'000},
           Case{"gguf quant, other engine", "org/M-7B", "Q4_K_M", "sglang", 7, 15'400'000'000},
           Case{"fp8 request is not gguf", "org/M-7B", "fp8", "llamacpp", 7, 15'400'000'000},
       }) {
    SCOPED_TRACE(c.what);
    Input in = modelInput("m", c.paramsB);
    in.Model.HFRepo = c.hfRepo;
    in.Quantization = c.quant;
    in.EngineName = c.engine;
    EXPECT_EQ(estimateModelDownloadBytes(in), c.want);
  }
}

// A 7 B model estimates 15.4 GB; storage lives in a scratch tree.
struct PrepareCase {
  // Declared before the input, since the constructor takes the storage paths from it. The cache
  // folder itself is not created, so by default a test starts with nothing downloaded.
  Tree tree;
  Input in = modelInput("org-m", 7);
  std::ostringstream log;
  PrepareCase() {
    in.ModelStorageDir = tree.store().string();
    in.ModelCacheDir = (tree.store() / "huggingface" / "org-m").string();
  }
};

// 15.1 GB of an estimated 15.4 GB counts as complete, because the estimate is rough and an exact
// match cannot be expected. The download is then taken as zero, which is why 1 GB of free space is
// enough.
TEST(PrepareModelCache, ReusesANearlyCompleteCache) {
  PrepareCase p;
  Tree::sparse(p.tree.store() / "huggingface" / "org-m" / "w.safetensors", 15'100'000'000);
  auto st = prepareModelCache(p.log, false, p.in, fixedFree(1'000'000'000));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(p.log.str(),
            "[1/4] Reusing model cache for org-m (15.10 GB)\n"
            "[1/4] Storage ready: 1.00 GB free, 0.00 GB estimated download, 0.00 GB reserved\n");
}

// The marker file decides, not the size: 20 GB exceeds the estimate, yet the cache is still
// resumed. Nothing remains to be estimated for the download, so just the reserve of 1.5 GB has to
// fit into the 2 GB free.
TEST(PrepareModelCache, ResumesAnIncompleteCacheWhateverItsSize) {
  PrepareCase p;
  Tree::sparse(p.tree.store() / "huggingface" / "org-m" / "w.safetensors", 20'000'000'000);
  Tree::write(p.tree.store() / "huggingface" / "org-m" / "x.safetensors.incomplete", "");
  p.in.MinFreeDiskGB = 1.5;
  auto st = prepareModelCache(p.log, false, p.in, fixedFree(2'000'000'000));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(p.log.str(),
            "[1/4] Resuming incomplete model cache for org-m (20.00 GB present)\n"
            "[1/4] Storage ready: 2.00 GB free, 0.00 GB estimated download, 1.50 GB reserved\n");
}

TEST(PrepareModelCache, EvictsOlderCachesUnderLRU) {
  PrepareCase p;
  p.in.CachePolicy = CachePolicy::LRU;
  p.in.MinFreeDiskGB = 5;
  Tree::sparse(p.tree.store() / "hf" / "old" / "w", 20'000'000'000);
  Tree::setMTime(p.tree.store() / "hf" / "old", 100);
  // 15.4 GB plus the reserve of 5 GB makes 20.4 GB, with 10 GB free. Removing the old cache adds
  // its 20 GB to the reading, which gives the 30 GB in the log.
  auto st = prepareModelCache(p.log, false, p.in, fixedFree(10'000'000'000));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(p.log.str(),
            "[SYSTEM] LRU cache cleanup removed old (20.00 GB)\n"
            "[1/4] Storage ready: 30.00 GB free, 15.40 GB estimated download, 5.00 GB reserved\n");
  EXPECT_FALSE(fs::exists(p.tree.store() / "hf" / "old"));
}

// Deleting caches and then failing anyway would cost the user models for nothing, so the total
// that could be freed is worked out first.
TEST(PrepareModelCache, LRUDeletesNothingWhenEvictionCannotReachTheReserve) {
  struct Case {
    std::string what;
    double minFreeGB;
    // The two close cases lie on either side of the limit: 10 free plus 30 cached is 40 GB,
    // against 39.9 GB needed in one and 40.4 GB in the other.
    bool fits;
  } cases[] = {
      {"reserve beyond every cache", 500, false},
      {"reachable: 10 free + 30 cached >= 15.4 + 24.5", 24.5, true},
      {"just out of reach: 40 < 15.4 + 25", 25, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrepareCase p;
    p.in.CachePolicy = CachePolicy::LRU;
    p.in.MinFreeDiskGB = c.minFreeGB;
    Tree::sparse(p.tree.store() / "hf" / "old" / "w", 20'000'000'000);
    Tree::sparse(p.tree.store() / "modelscope" / "older" / "w", 10'000'000'000);
    auto st = prepareModelCache(p.log, false, p.in, fixedFree(10'000'000'000));
    EXPECT_EQ(st.has_value(), c.fits) << p.log.str();
    // Both caches go in the case that fits, as 29.9 GB are missing and neither is large enough
    // alone. In the other cases both must still be there.
    EXPECT_EQ(fs::exists(p.tree.store() / "hf" / "old"), !c.fits);
    EXPECT_EQ(fs::exists(p.tree.store() / "modelscope" / "older"), !c.fits);
    if (!c.fits) {
      EXPECT_NE(st.error().message().find("not enough disk space for model org-m"),
                std::string::npos);
      // The log has to explain why LRU did nothing, with the amount that clearing the other caches
      // would have freed.
      EXPECT_NE(p.log.str().find("[SYSTEM] LRU cache cleanup skipped: removing every other "
                                 "managed cache would free 30.00 GB"),
                std::string::npos)
          << p.log.str();
    }
  }
}

TEST(PrepareModelCache, RefusesWhatCannotWork) {
  struct Case {
    std::string what;
    std::function<void(Input&, const Tree&)> edit;
    std::string message;  // "{cache}" / "{store}" stand for the paths
  };
  // Each edit turns a valid request into one that must be refused. The 20.40 GB in the first
  // message is the 15.4 GB estimate plus the 5 GB reserve. Ollama keeps models in a store shared
  // between them, so the policies that delete by folder are refused, whichever way the engine name
  // is capitalised.
  const std::vector<Case> cases = {
      {"short of space", [](Input& in, const Tree&) { in.MinFreeDiskGB = 5; },
       "not enough disk space for model org-m: 10.00 GB free, approximately 20.40 GB needed "
       "including 5.00 GB reserve; free space, choose --cache-policy=lru, lower "
       "--min-free-disk-gb, or use another --model-storage-dir"},
      {"negative reserve", [](Input& in, const Tree&) { in.MinFreeDiskGB = -1; },
       "minimum free disk space must be 0 or greater"},
      {"after-bench with ollama",
       [](Input& in, const Tree&) {
         in.CachePolicy = CachePolicy::AfterBench;
         in.EngineName = "Ollama";
       },
       "after-bench cleanup is unavailable for Ollama's shared blob store; use `ollama rm`"},
      {"after-bench outside storage",
       [](Input& in, const Tree& t) {
         in.CachePolicy = CachePolicy::AfterBench;
         in.ModelCacheDir = (t.outside() / "dir").string();
       },
       "after-bench cleanup requires a cache below managed model storage {store}"},
      {"lru with ollama",
       [](Input& in, const Tree&) {
         in.CachePolicy = CachePolicy::LRU;
         in.EngineName = "ollama";
       },
       "not enough disk space for org-m: 10.00 GB free, 15.40 GB required; automatic LRU "
       "cleanup is unavailable for Ollama's shared blob store (use `ollama rm` or another "
       "--model-storage-dir)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrepareCase p;
    c.edit(p.in, p.tree);
    auto st = prepareModelCache(p.log, false, p.in, fixedFree(10'000'000'000));
    ASSERT_FALSE(st.has_value());
    std::string want = c.message;
    // The storage path is new for each run, so it is put in here; 7 is the length of "{store}".
    if (auto at = want.find("{store}"); at != std::string::npos) {
      want.replace(at, 7, p.in.ModelStorageDir);
    }
    EXPECT_EQ(st.error().message(), want);
  }
}

// A failed query must stop the preparation. Taking it as zero or unlimited space would hide the
// real problem or start a download that may not fit.
TEST(PrepareModelCache, ReportsAFailedSpaceQuery) {
  PrepareCase p;
  auto st =
      prepareModelCache(p.log, false, p.in, [](const std::string&) -> core::Result<std::uint64_t> {
        return core::fail(core::errorf("statfs failed"));
      });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "check free disk space for " + p.in.ModelCacheDir + ": statfs failed");
}

TEST(PrepareModelDownload, PlacesTheCacheInTheApplicationModelFolder) {
  Tree t;
  settings::Settings s;
  // The doubled and trailing slashes must not show up in the resulting paths, since those are
  // later compared with other paths.
  s.korvantaHome = t.root().string() + "//home/";
  // With an empty ID the folder is named after the repository, "Org/Name" becoming "Org-Name" so
  // that it stays a single level below the source. The short source "hf" leads to the folder
  // "huggingface".
  Input in = modelInput("", 1);
  in.Model.HFRepo = "Org/Name";
  in.PullModel = true;
  in.ModelSource = "hf";
  std::ostringstream log;
  auto st = PrepareModelDownload(log, in, s, fixedFree(100'000'000'000));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The paths are written back into the input, which is how the later steps learn where the model
  // goes.
  EXPECT_EQ(in.ModelStorageDir, t.root().string() + "/home/models");
  EXPECT_EQ(in.ModelCacheDir, t.root().string() + "/home/models/huggingface/Org-Name");
  EXPECT_EQ(log.str(),
            "[1/4] Storage ready: 100.00 GB free, 2.20 GB estimated download, 0.00 GB reserved\n");
}

TEST(CleanModelCache, RemovesOnlyManagedCaches) {
  Tree t;
  Tree::write(t.store() / "huggingface" / "m" / "w", "w");
  Input in;
  in.ModelStorageDir = t.store().string();

  // No cache folder means nothing to clean, which is a success.
  in.ModelCacheDir = "";
  EXPECT_TRUE(cleanModelCache(in).has_value());

  // The root, a source folder and a folder elsewhere: the first two lie in the storage but hold
  // more than a single model.
  for (const fs::path& p : {t.store(), t.store() / "huggingface", t.outside() / "dir"}) {
    SCOPED_TRACE(p.string());
    in.ModelCacheDir = p.string();
    auto st = cleanModelCache(in);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "refusing to delete cache outside managed model storage: " + p.string());
  }
  in.ModelCacheDir = (t.store() / "huggingface" / "m").string();
  // The path is now a valid one, so the refusal is due to the engine alone. The same path is
  // removed below once the engine is vllm.
  in.EngineName = "OLLAMA";
  EXPECT_FALSE(cleanModelCache(in).has_value());
  EXPECT_TRUE(fs::exists(in.ModelCacheDir));

  in.EngineName = "vllm";
  ASSERT_TRUE(cleanModelCache(in).has_value());
  EXPECT_FALSE(fs::exists(in.ModelCacheDir));
  EXPECT_TRUE(fs::exists(t.store() / "huggingface"));
  EXPECT_TRUE(t.outsideIntact());
}

// A disk query fails on a path that does not exist, and a cache folder often does not exist before
// its first download. The answer comes from the closest parent that does, here the store itself,
// three levels up.
TEST(AvailableDiskBytes, ClimbsToTheNearestExistingFolder) {
  Tree t;
  auto got = availableDiskBytes((t.store() / "not" / "yet" / "there").string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GT(*got, 0u);
}

}  // namespace
}  // namespace korvanta::bench
