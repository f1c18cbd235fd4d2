/*
 * Measures the bytes a model occupies on disk, or estimates them. modelSizeForInput tries the
 * candidate locations in order and takes the first that modelDiskSize reports as larger than zero;
 * when none qualifies, it multiplies the parameter count by a rate chosen from the quantization.
 */
#include "bench/files/model_size.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/files/evidence.h"
#include "core/files.h"
#include "core/strings.h"

namespace korvanta::bench {
namespace fs = std::filesystem;

namespace {

// The whole lower-cased name must match, so an unlisted one such as "q5_0" gets the last and
// largest rate.
double bytesPerBillionParameters(std::string_view quantization) {
  const std::string q = core::toLower(quantization);
  if (q == "awq" || q == "gptq" || q == "int4" || q == "q4_0" || q == "q4_k_m" || q == "nvfp4" ||
      q == "bnb-4bit") {
    return 6e8;
  }
  if (q == "q5_k_m") return 7e8;
  if (q == "q6_k") return 8e8;
  if (q == "q8_0") return 1.05e9;
  if (q == "fp8" || q == "mxfp8" || q == "int8") return 1.1e9;
  return 2.2e9;
}

}  // namespace

core::Result<int64_t> modelDiskSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::fail(core::errorf("stat {}: {}", path, core::errnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);

  // Hub caches link snapshot names to shared blobs, and hard links name one
  // file twice: count each underlying file once.
  std::set<std::string> seenPaths;
  std::set<std::pair<dev_t, ino_t>> seenFiles;
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entryEC;
    if (it->is_directory(entryEC) && !it->is_symlink(entryEC)) continue;
    fs::path resolved = fs::canonical(it->path(), entryEC);
    // A dangling link or an entry that cannot be resolved is left out of the total and does not
    // fail the walk.
    if (entryEC) continue;
    // Repeated links to one blob stop here, before the stat. Hard links have different canonical
    // paths, so the device and inode pair below catches them.
    if (!seenPaths.insert(resolved.string()).second) continue;
    struct stat fst {};
    if (::stat(resolved.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    if (!seenFiles.insert({fst.st_dev, fst.st_ino}).second) continue;
    total += static_cast<int64_t>(fst.st_size);
  }
  return total;
}

ModelSize modelSizeForInput(const Input& in) {
  for (const std::string& raw : modelPathCandidates(in)) {
    std::string candidate = core::trim(raw);
    if (candidate.empty()) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(candidate, ec);
    if (!ec) candidate = abs.lexically_normal().string();
    auto size = modelDiskSize(candidate);
    if (size && *size > 0) return {*size, false};
  }
  if (in.Model.ParamsB <= 0) return {};
  // For example, "q4_k_m" with ParamsB 7 gives 6e8 * 7 = 4.2e9 bytes.
  double bytes = bytesPerBillionParameters(in.Quantization) * in.Model.ParamsB;
  return {static_cast<int64_t>(core::roundTo(bytes, 0)), true};
}

}  // namespace korvanta::bench
