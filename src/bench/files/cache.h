// Managed model storage: space checks before a download, reuse and resume of
// existing caches, least-recently-used eviction and after-benchmark clean-up.
// Deletion never leaves the storage root and never passes through a symbolic
// link, even when a folder is swapped for a link while it is being removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "bench/input/cache_policy.h"
#include "bench/input/input.h"
#include "core/error.h"
#include "settings/settings.h"

namespace korvanta::bench {

struct CacheInspection {
  std::int64_t bytes = 0;   // sum of the sizes of every non-directory entry
  bool incomplete = false;  // some file ends in .incomplete, .part or .tmp
};

// Size and completeness of a download folder. An empty or missing path gives
// zero; entries that vanish during the walk are ignored. Links inside the tree
// are counted as links, never followed.
core::Result<CacheInspection> inspectCachePath(const std::string& dir);

struct cacheEntry {
  std::string path;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
};

// Model folders below the source folders of the storage root (links excluded,
// keep excluded), oldest first; equal times in byte order of the path.
core::Result<std::vector<cacheEntry>> listManagedCaches(const std::string& storageRoot,
                                                        const std::string& keep);

// True when cachePath lies at least two levels below storageRoot (source and
// name) and no existing part of it is a symbolic link. A link as the storage
// root or on the way down is an error.
core::Result<bool> managedCachePath(const std::string& storageRoot, const std::string& cachePath);

// Deletes the managed cache folder and everything in it, walking from a handle
// on the storage root so that no link is followed anywhere on the way. A path
// that is not managed is refused with
// "refusing to delete cache outside managed model storage: PATH"; a missing
// folder is not an error.
core::Status removeManagedCache(const std::string& storageRoot, const std::string& cachePath);

struct EvictionOutcome {
  std::int64_t freed = 0;  // bytes of the caches removed, also when status is an error
  core::Status status;
};

// Removes the oldest managed caches (never keep) until at least bytesToFree
// bytes were freed. When all of them together are smaller than that, removes
// none (and says so in the log): the caller fails for lack of space either way.
EvictionOutcome evictLRUModelCaches(const std::string& storageRoot, const std::string& keep,
                                    std::int64_t bytesToFree, std::ostream& log, bool detail);

// Bytes available to the calling user on the volume holding path (or its
// nearest existing ancestor).
core::Result<std::uint64_t> availableDiskBytes(const std::string& path);

// Replaceable free-space query (tests fake the disk).
using FreeSpaceFunc = std::function<core::Result<std::uint64_t>(const std::string&)>;

// Expected download size in bytes, from the parameter count and the
// quantization markers of the model names (never below 2.5e8).
std::int64_t estimateModelDownloadBytes(const Input& in);

// Checks that the download fits with MinFreeDiskGB to spare, reusing or
// resuming an existing cache and, with the "lru" policy, evicting older managed
// caches to make room. Writes its "[1/4]" lines to log.
core::Status prepareModelCache(std::ostream& log, bool detail, const Input& in,
                               const FreeSpaceFunc& freeSpace = {});

// Storage preparation for a download outside a benchmark: resolves the storage
// root (the model folder of the settings' application directory when unset)
// and the model's cache folder into in, then prepareModelCache.
core::Status PrepareModelDownload(std::ostream& log, Input& in, const settings::Settings& s,
                                  const FreeSpaceFunc& freeSpace = {});

// Deletes the input's managed cache after its benchmark; anything outside
// managed storage is refused.
core::Status cleanModelCache(const Input& in);

}  // namespace korvanta::bench
