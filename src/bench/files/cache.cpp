/*
 * Checks and makes disk space for a model download and deletes model caches below the storage
 * root. PrepareModelDownload settles the storage directory, then prepareModelCache compares the
 * free space with the estimated download plus a reserve and, under the LRU policy, lets
 * evictLRUModelCaches remove other models' caches, oldest first. Deletion goes through
 * removeManagedCache, which descends from the storage root by directory handles. A deletable cache
 * lies at least two levels below that root, as source and model folder, and paths are compared as
 * cleaned absolute strings.
 */
#include "bench/files/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <system_error>
#include <utility>

#include "appdirs/appdirs.h"
#include "bench/files/quantization.h"
#include "bench/input/environment.h"
#include "core/files.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "domain/model_source.h"

namespace korvanta::bench {
namespace fs = std::filesystem;

namespace {

// Decimal gigabytes: 5 GB is 5,000,000,000 bytes, in the messages as in the reserve.
constexpr double kGB = 1e9;

// The callers compare paths as strings, so both sides must pass through here. When the working
// directory cannot be read, the cleaned path stays relative.
std::string absClean(const std::string& p) {
  if (p.empty() || p.front() == '/') return core::cleanPath(p);
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return core::cleanPath(p);
  return core::cleanPath(cwd.string() + "/" + p);
}

// Avoids "//name" below the root directory, which would not equal the cleaned form "/name".
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The components of cache below storage (both absolute and clean), or empty
// when cache is not strictly below it.
std::vector<std::string> componentsBelow(const std::string& storage, const std::string& cache) {
  // The trailing slash keeps "/data/models2/x" from counting as below "/data/models". With that
  // storage, "/data/models/hf/llama" gives {"hf", "llama"}, and the storage root itself gives an
  // empty list.
  std::string prefix = storage == "/" ? "/" : storage + "/";
  if (cache.size() <= prefix.size() || cache.compare(0, prefix.size(), prefix) != 0) return {};
  return core::split(std::string_view(cache).substr(prefix.size()), "/");
}

// Looks at the end of the name, ignoring case: "model.gguf.PART" matches, "part.gguf" does not.
// The length check keeps the subtraction from wrapping around for names shorter than the suffix.
bool hasIncompleteMarker(std::string_view name) {
  std::string lower = core::toLower(name);
  for (std::string_view suffix : {".incomplete", ".part", ".tmp"}) {
    if (lower.size() >= suffix.size() &&
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// The error number is a parameter because calls made between a failure and its report, such as
// closedir, may overwrite errno.
core::Error sysError(std::string_view op, const std::string& path, int err) {
  return core::errorf("{} {}: {}", op, path, core::errnoText(err));
}

// The entry names of dir ("." and ".." left out); nullopt when dir does not exist.
core::Result<std::optional<std::vector<std::string>>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::nullopt;
    return core::fail(sysError("open", dir, errno));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and errno alone tells them apart. It is
  // cleared before each call, since storing a name may change it too.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return core::fail(sysError("readdirent", dir, readErr));
  return names;
}

// Adds to out, so the recursion sums the whole tree. With lstat a link counts with its own size
// and is not entered, which rules out cycles; an entry that disappears during the scan is skipped.
core::Status inspectTree(const std::string& dir, CacheInspection& out) {
  auto listed = readDirNames(dir);
  if (!listed) return core::fail(listed.error());
  if (!*listed) return {};
  for (const auto& name : **listed) {
    std::string path = join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return core::fail(sysError("lstat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto s = inspectTree(path, out); !s) return s;
      continue;
    }
    out.bytes += static_cast<std::int64_t>(st.st_size);
    // Set by a single marked file anywhere in the tree and not reset; directory names are not
    // checked.
    if (hasIncompleteMarker(name)) out.incomplete = true;
  }
  return {};
}

// --- removal below a directory handle -------------------------------------

class Fd {
 public:
  // Takes ownership of the descriptor and closes it on destruction; -1 stands for none. get()
  // lends the number, so its user must not close it.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Leaves -1 in the source, so the descriptor is closed by one owner.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// O_NOFOLLOW refuses a link just in the last component of a path, which is why the removal opens
// one component at a time. O_DIRECTORY turns a plain file into an error, and O_CLOEXEC keeps the
// handles out of started programs.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Picks the message after a failed open; a failing fstatat counts as no link. It can change errno,
// so callers save theirs first.
bool isLinkAt(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

core::Result<std::vector<std::string>> namesIn(int dirfd, const std::string& path) {
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed over and
  // the caller's handle stays open. Both share one read position, so a handle is listed once,
  // right after it was opened.
  int dupfd = ::dup(dirfd);
  if (dupfd < 0) return core::fail(sysError("open", path, errno));
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    int err = errno;
    ::close(dupfd);
    return core::fail(sysError("open", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return core::fail(sysError("readdirent", path, readErr));
  return names;
}

// Declared ahead because removeEntry and removeContents call each other.
core::Status removeContents(int dirfd, const std::string& path);

// Removes one entry of dirfd. Directories are entered only through a handle
// opened without following links; anything else (links included) is unlinked
// itself, which never touches what a link points to.
core::Status removeEntry(int dirfd, const std::string& parentPath, const std::string& name) {
  // Used for messages; the system calls below work on dirfd and the bare name, so a renamed parent
  // cannot redirect them.
  std::string path = join(parentPath, name);
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and in the calls below, so a
    // concurrent deletion is no error.
    if (errno == ENOENT) return {};
    return core::fail(sysError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    // EISDIR/EPERM: it became a directory since the stat; fall through.
    if (errno != EISDIR && errno != EPERM) return core::fail(sysError("unlinkat", path, errno));
  }
  Fd sub(::openat(dirfd, name.c_str(), kDirFlags));
  if (!sub.ok()) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) {
      // Swapped for a link or a file since the stat: remove that instead.
      if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    }
    return core::fail(sysError("openat", path, errno));
  }
  // The handle stays open while its contents are removed, so a tree holds one descriptor open per
  // level of depth.
  if (auto s = removeContents(sub.get(), path); !s) return s;
  // Succeeds for an empty directory; a file added by another process since the listing makes it
  // fail, and that is reported.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return core::fail(sysError("unlinkat", path, errno));
  }
  return {};
}

core::Status removeContents(int dirfd, const std::string& path) {
  // Collects the names before deleting, because readdir makes no promise about entries that change
  // during a scan.
  auto names = namesIn(dirfd, path);
  if (!names) return core::fail(names.error());
  for (const auto& name : *names) {
    // Stops at the first failure and leaves the remaining entries in place, so a failed removal
    // can leave a partial cache.
    if (auto s = removeEntry(dirfd, path, name); !s) return s;
  }
  return {};
}

bool isOllama(const Input& in) {
  return domain::parseEngineKind(core::trimView(in.EngineName)) == domain::EngineKind::Ollama;
}

double gb(std::int64_t bytes) { return static_cast<double>(bytes) / kGB; }

// Whole bytes of a figure that may not fit an int64 (a huge reserve).
std::int64_t clampBytes(double v) {
  // Written as a negated comparison so that NaN also becomes 0.
  if (!(v > 0)) return 0;
  // Converting a double beyond the int64 range is undefined behaviour. INT64_MAX is about 9.223e18
  // and not exact as a double, so the limit sits slightly below it.
  if (v >= 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(v);
}

core::Error refuseOutside(const std::string& path) {
  return core::errorf("refusing to delete cache outside managed model storage: {}", path);
}

}  // namespace

// A blank or missing path is an empty cache of 0 bytes, not an error. A single file is measured by
// itself and its own name is checked for a marker.
core::Result<CacheInspection> inspectCachePath(const std::string& dir) {
  CacheInspection out;
  if (core::trimView(dir).empty()) return out;
  struct stat st {};
  // The folder the caller names may itself be a link to a download elsewhere.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return core::fail(sysError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    out.bytes = static_cast<std::int64_t>(st.st_size);
    out.incomplete = hasIncompleteMarker(fs::path(dir).filename().string());
    return out;
  }
  if (auto s = inspectTree(dir, out); !s) return core::fail(s.error());
  return out;
}

// Tells three cases apart: true for a path that may be managed, false for one outside the storage,
// and an error for one that leads through a link. The answer describes the moment of the call;
// removeManagedCache checks again while it opens the folders.
core::Result<bool> managedCachePath(const std::string& storageRoot, const std::string& cachePath) {
  if (core::trimView(storageRoot).empty() || core::trimView(cachePath).empty()) return false;
  std::string storage = absClean(storageRoot);
  std::string cache = absClean(cachePath);
  auto parts = componentsBelow(storage, cache);
  // One component, such as "/data/models/hf", would be a source folder with the caches of several
  // models, so two are required.
  if (parts.size() < 2) return false;
  struct stat st {};
  if (::lstat(storage.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return core::fail(
        core::errorf("refusing managed model storage through symbolic link: {}", storage));
  }
  std::string cur = storage;
  for (const auto& part : parts) {
    cur = join(cur, part);
    if (::lstat(cur.c_str(), &st) != 0) {
      // Nothing can exist below a missing component, so no link is left to find; a cache not yet
      // downloaded is accepted.
      if (errno == ENOENT) return true;
      return core::fail(sysError("lstat", cur, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      return core::fail(core::errorf("refusing cache path through symbolic link: {}", cur));
    }
  }
  return true;
}

// A storage root, folder or cache that does not exist is success, so the call can be repeated.
// Links on the way to the cache, and the cache itself being one, are errors, while links inside
// the cache are unlinked.
core::Status removeManagedCache(const std::string& storageRoot, const std::string& cachePath) {
  if (core::trimView(storageRoot).empty() || core::trimView(cachePath).empty()) {
    return core::fail(refuseOutside(cachePath));
  }
  std::string storage = absClean(storageRoot);
  auto parts = componentsBelow(storage, absClean(cachePath));
  if (parts.size() < 2) return core::fail(refuseOutside(cachePath));

  // Links are checked on the handles themselves rather than on path strings
  // beforehand, so a folder swapped for a link at any moment is refused
  // instead of followed.
  Fd dir(::open(storage.c_str(), kDirFlags));
  if (!dir.ok()) {
    // Saved first, because the lstat that chooses the message may change errno.
    int err = errno;
    if (err == ENOENT) return {};
    struct stat st {};
    if (::lstat(storage.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return core::fail(
          core::errorf("refusing managed model storage through symbolic link: {}", storage));
    }
    return core::fail(sysError("open", storage, err));
  }
  std::string cur = storage;
  // Opens the components except the last: for {"hf", "llama"} the loop opens "hf" and leaves
  // "llama" to the code below. The handle of the last parent is kept, as removing the cache folder
  // itself needs it.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    cur = join(cur, parts[i]);
    Fd next(::openat(dir.get(), parts[i].c_str(), kDirFlags));
    if (!next.ok()) {
      int err = errno;
      if (err == ENOENT) return {};
      if (isLinkAt(dir.get(), parts[i].c_str())) {
        return core::fail(core::errorf("refusing cache path through symbolic link: {}", cur));
      }
      return core::fail(sysError("openat", cur, err));
    }
    // Closes the handle of the level above, so the descent holds few descriptors however deep the
    // path is.
    dir = std::move(next);
  }
  const std::string& last = parts.back();
  cur = join(cur, last);
  Fd target(::openat(dir.get(), last.c_str(), kDirFlags));
  if (!target.ok()) {
    int err = errno;
    if (err == ENOENT) return {};
    if (isLinkAt(dir.get(), last.c_str())) {
      return core::fail(core::errorf("refusing cache path through symbolic link: {}", cur));
    }
    // Neither a directory nor a link: the cache is a single file and is unlinked directly.
    if (err == ENOTDIR) {
      if (::unlinkat(dir.get(), last.c_str(), 0) == 0 || errno == ENOENT) return {};
      return core::fail(sysError("unlinkat", cur, errno));
    }
    return core::fail(sysError("openat", cur, err));
  }
  // The folder must be empty before AT_REMOVEDIR can remove it.
  if (auto s = removeContents(target.get(), cur); !s) return s;
  if (::unlinkat(dir.get(), last.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return core::fail(sysError("unlinkat", cur, errno));
  }
  return {};
}

core::Result<std::vector<cacheEntry>> listManagedCaches(const std::string& storageRoot,
                                                        const std::string& keep) {
  // A blank root would otherwise mean the working directory.
  if (core::trimView(storageRoot).empty()) {
    return core::fail(core::errorf("model storage directory is not set"));
  }
  std::string storage = absClean(storageRoot);
  // A blank keep becomes "", which no listed path equals, so nothing is held back.
  std::string keepAbs = core::trimView(keep).empty() ? "" : absClean(keep);
  std::vector<cacheEntry> out;
  // Source folders directly below the storage root, each holding one folder
  // per model: the hubs' names and the short "hf".
  const std::string_view sources[] = {domain::modelSourceName(domain::ModelSource::HuggingFace),
                                      "hf",
                                      domain::modelSourceName(domain::ModelSource::ModelScope)};
  for (const std::string_view source : sources) {
    std::string dir = join(storage, std::string(source));
    auto listed = readDirNames(dir);
    if (!listed) return core::fail(listed.error());
    if (!*listed) continue;
    for (const auto& name : **listed) {
      std::string path = join(dir, name);
      struct stat st {};
      // Files and links directly in a source folder are no candidates; removeManagedCache would
      // refuse the links anyway.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (path == keepAbs) continue;
      cacheEntry e;
      e.path = path;
      // An unreadable corner of a cache still leaves it a candidate; it just
      // frees less than it would otherwise claim.
      if (auto info = inspectCachePath(path)) e.size = info->bytes;
      // The age is the modification time of the model folder itself, not of the files in it.
      // Seconds and nanoseconds are added before the conversion to the clock's own tick.
      e.modTime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      out.push_back(std::move(e));
    }
  }
  // Oldest first; the path settles equal times, so the order of eviction does not depend on the
  // directory listing.
  std::sort(out.begin(), out.end(), [](const cacheEntry& a, const cacheEntry& b) {
    if (a.modTime != b.modTime) return a.modTime < b.modTime;
    return a.path < b.path;
  });
  return out;
}

// Removes caches from the oldest on until enough is freed. With 20 GB to free and caches of 10, 15
// and 30 GB, the first two go and the third stays, as 25 GB is enough. On a failure, freed still
// holds what was removed before it.
EvictionOutcome evictLRUModelCaches(const std::string& storageRoot, const std::string& keep,
                                    std::int64_t bytesToFree, std::ostream& log, bool) {
  EvictionOutcome out;
  if (!core::trimView(keep).empty()) {
    // keep is skipped by comparing paths inside the storage, so a keep that lies elsewhere is
    // refused before anything is listed or deleted.
    auto managed = managedCachePath(storageRoot, keep);
    if (!managed) {
      out.status = core::fail(managed.error());
      return out;
    }
    if (!*managed) {
      out.status = core::fail(core::errorf(
          "cannot use LRU cleanup with cache outside managed model storage: {}", keep));
      return out;
    }
  }
  auto entries = listManagedCaches(storageRoot, keep);
  if (!entries) {
    out.status = core::fail(core::wrap(entries.error(), "list managed model caches"));
    return out;
  }
  // Deleting caches that cannot make room only loses them: decide first.
  std::int64_t reachable = 0;
  for (const auto& e : *entries) reachable += e.size;
  if (reachable < bytesToFree) {
    log << fmt::format(
        "[SYSTEM] LRU cache cleanup skipped: removing every other managed cache would free "
        "{:.2f} GB of the {:.2f} GB needed\n",
        static_cast<double>(reachable) / kGB, static_cast<double>(bytesToFree) / kGB);
    // Returns with nothing freed; prepareModelCache then finds the space still short and reports
    // that.
    return out;
  }
  for (const auto& e : *entries) {
    if (out.freed >= bytesToFree) break;
    if (auto s = removeManagedCache(storageRoot, e.path); !s) {
      out.status = core::fail(core::wrap(s.error(), "remove cached model {}", e.path));
      return out;
    }
    // Counts the size measured while listing; the disk is not asked again.
    out.freed += e.size;
    log << fmt::format("[SYSTEM] LRU cache cleanup removed {} ({:.2f} GB)\n",
                       fs::path(e.path).filename().string(), static_cast<double>(e.size) / kGB);
  }
  return out;
}

// The cache folder may not exist yet, and statvfs needs an existing path, so the loop climbs to
// the nearest existing parent: with "/data/models/hf/x" and "hf" missing, "/data/models" is
// measured.
core::Result<std::uint64_t> availableDiskBytes(const std::string& path) {
  std::string p = absClean(path.empty() ? "." : path);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return core::fail(sysError("stat", p, errno));
    std::string parent = fs::path(p).parent_path().string();
    // The parent of "/" is "/" itself, which would otherwise keep the loop running.
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return core::fail(sysError("statfs", p, errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening both
  // first keeps the product from overflowing where the fields are 32 bits wide.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// Parameters times bytes per parameter, plus 10 percent: 7 billion at 2 bytes give 15.4 GB, and
// 3.85 GB when a name contains "awq".
std::int64_t estimateModelDownloadBytes(const Input& in) {
  const auto& m = in.Model;
  std::string names = core::toLower(m.ID + " " + m.Name + " " + m.HFRepo + " " + m.ModelScopeID);
  std::string engine = core::toLower(core::trimView(in.EngineName));
  // Any name mentioning llama counts, also one that is no known spelling.
  bool ggufDownload =
      isGGUFQuant(in.Quantization) && (engine.find("llama") != std::string::npos ||
                                       domain::parseEngineKind(engine) == domain::EngineKind::VLLM);
  double perParam = 2;
  // For a GGUF download the chosen quantization decides and the names are ignored. Otherwise the
  // first matching group wins, so a name with both "awq" and "fp8" counts as half a byte.
  if (ggufDownload) {
    perParam = core::toLower(in.Quantization).find("q8") != std::string::npos ? 1.0 : 0.5;
  } else if (core::containsAny(names, {"int4", "q4", "awq", "gptq", "nvfp4"})) {
    perParam = 0.5;
  } else if (core::containsAny(names, {"int8", "q8", "fp8"})) {
    perParam = 1.0;
  } else if (core::containsAny(names, {"fp32"})) {
    perParam = 4;
  }
  // The floor of 250 MB also covers a parameter count of 0.
  double bytes = std::max(perParam * m.ParamsB * 1e9 * 1.1, 2.5e8);
  // 2 x 7e9 x 1.1 lands a hair above 15.4e9 in binary floating point; that
  // noise must not round up to another byte.
  double whole = std::round(bytes);
  // The tolerance is relative: at 15.4e9 bytes it is about 0.015 bytes. A larger fraction is
  // rounded up to the next byte.
  if (std::abs(bytes - whole) > 1e-12 * bytes) whole = std::ceil(bytes);
  return clampBytes(whole);
}

core::Status prepareModelCache(std::ostream& log, bool detail, const Input& in,
                               const FreeSpaceFunc& freeSpace) {
  // The negated form refuses NaN as well as negative numbers.
  if (!(in.MinFreeDiskGB >= 0)) {
    return core::fail(core::errorf("minimum free disk space must be 0 or greater"));
  }
  const std::string& storage = in.ModelStorageDir;
  // These conditions are also tested by cleanModelCache after the run; checking them now reports a
  // cache that could not be cleaned before the download starts.
  if (in.CachePolicy == CachePolicy::AfterBench) {
    if (isOllama(in)) {
      return core::fail(core::errorf(
          "after-bench cleanup is unavailable for Ollama's shared blob store; use `ollama rm`"));
    }
    auto managed = managedCachePath(storage, in.ModelCacheDir);
    if (!managed) return core::fail(managed.error());
    if (!*managed) {
      return core::fail(core::errorf(
          "after-bench cleanup requires a cache below managed model storage {}", storage));
    }
  }

  // The cache directory may be on another file system than the storage root, so it is measured
  // when known.
  std::string where = in.ModelCacheDir.empty() ? storage : in.ModelCacheDir;
  auto freeBytes = freeSpace ? freeSpace(where) : availableDiskBytes(where);
  if (!freeBytes)
    return core::fail(core::wrap(freeBytes.error(), "check free disk space for {}", where));
  std::int64_t free = clampBytes(static_cast<double>(*freeBytes));

  auto present = inspectCachePath(in.ModelCacheDir);
  if (!present) {
    return core::fail(core::wrap(present.error(), "inspect model cache {}", in.ModelCacheDir));
  }
  std::int64_t need = estimateModelDownloadBytes(in);
  if (present->bytes > 0) {
    // The estimate is rough, so 80 percent without a partial file counts as complete: for an
    // estimated 15.4 GB that is 12.32 GB or more.
    if (!present->incomplete &&
        static_cast<double>(present->bytes) >= 0.8 * static_cast<double>(need)) {
      log << fmt::format("[1/4] Reusing model cache for {} ({:.2f} GB)\n", in.Model.ID,
                         gb(present->bytes));
      need = 0;
    } else {
      log << fmt::format("[1/4] Resuming incomplete model cache for {} ({:.2f} GB present)\n",
                         in.Model.ID, gb(present->bytes));
      // With 5 GB of an estimated 15.4 GB present, 10.4 GB remain. A partial cache larger than the
      // estimate would give a negative need, hence the lower bound of 0.
      need = std::max<std::int64_t>(need - present->bytes, 0);
    }
  }
  const std::int64_t reserve = clampBytes(std::ceil(1e9 * in.MinFreeDiskGB));
  // Compares by subtraction, because need + reserve could overflow for a huge reserve; need is at
  // least 0 here, so the subtraction cannot.
  const std::int64_t required = reserve > INT64_MAX - need ? INT64_MAX : need + reserve;

  if (free < required && in.CachePolicy == CachePolicy::LRU) {
    if (isOllama(in)) {
      return core::fail(core::errorf(
          "not enough disk space for {}: {:.2f} GB free, {:.2f} GB required; automatic LRU "
          "cleanup is unavailable for Ollama's shared blob store (use `ollama rm` or another "
          "--model-storage-dir)",
          in.Model.ID, gb(free), gb(required)));
    }
    // Asks for the shortfall alone: 20 GB free of 30 GB required means 10 GB to evict. This
    // model's own cache is kept, since its bytes were already deducted from need.
    auto evicted = evictLRUModelCaches(storage, in.ModelCacheDir, required - free, log, detail);
    if (!evicted.status) return evicted.status;
    free += evicted.freed;
  }
  // Decides for all policies, including LRU when the eviction was skipped or the total is still
  // too small.
  if (free < required) {
    return core::fail(core::errorf(
        "not enough disk space for model {}: {:.2f} GB free, approximately {:.2f} GB needed "
        "including {:.2f} GB reserve; free space, choose --cache-policy=lru, lower "
        "--min-free-disk-gb, or use another --model-storage-dir",
        in.Model.ID, gb(free), gb(required), gb(reserve)));
  }
  log << fmt::format(
      "[1/4] Storage ready: {:.2f} GB free, {:.2f} GB estimated download, {:.2f} GB reserved\n",
      gb(free), gb(need), gb(reserve));
  return {};
}

// Changes in, so the caller sees the resolved storage directory and the defaults applied to it.
core::Status PrepareModelDownload(std::ostream& log, Input& in, const settings::Settings& s,
                                  const FreeSpaceFunc& freeSpace) {
  if (core::trimView(in.ModelStorageDir).empty()) {
    auto dir = appdirs::ModelStorageDir(s);
    if (!dir) return core::fail(core::wrap(dir.error(), "resolve model storage directory"));
    in.ModelStorageDir = *dir;
  }
  // Made absolute before the defaults and the checks below use it, so that a later change of the
  // working directory does not move the storage.
  in.ModelStorageDir = absClean(in.ModelStorageDir);
  in = applyModelSourceDefaults(std::move(in));
  return prepareModelCache(log, in.LogMode == LogMode::Detail, in, freeSpace);
}

// An unset cache directory means nothing to clean and succeeds. managedCachePath runs first to
// report an outside path or a link; removeManagedCache then repeats the checks on its open
// handles.
core::Status cleanModelCache(const Input& in) {
  if (isOllama(in)) {
    return core::fail(core::errorf(
        "after-bench cleanup is unavailable for Ollama's shared blob store; use `ollama rm`"));
  }
  if (core::trimView(in.ModelCacheDir).empty()) return {};
  auto managed = managedCachePath(in.ModelStorageDir, in.ModelCacheDir);
  if (!managed) return core::fail(managed.error());
  if (!*managed) return core::fail(refuseOutside(in.ModelCacheDir));
  return removeManagedCache(in.ModelStorageDir, in.ModelCacheDir);
}

}  // namespace korvanta::bench
