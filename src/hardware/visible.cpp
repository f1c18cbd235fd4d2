/*
 * Works out how many GPUs a CUDA_VISIBLE_DEVICES value leaves visible out of the physical ones.
 * Whole-value words are dealt with first; anything else is read as a comma-separated list whose
 * entries are checked and counted.
 */
#include "hardware/visible.h"

#include <set>

#include "core/strings.h"

namespace korvanta::hardware {

core::Result<int> VisibleGPUCount(int physical, const std::optional<std::string>& value) {
  if (!value) return physical;
  std::string v = core::trim(*value);
  if (core::equalFold(v, "all")) return physical;
  // A variable that is set but blank hides all GPUs, unlike one that is not set.
  if (v.empty() || v == "-1" || core::equalFold(v, "none") || core::equalFold(v, "void")) {
    return 0;
  }
  if (physical == 0) {
    return core::fail(
        core::errorf("CUDA_VISIBLE_DEVICES selects GPUs, but no physical CUDA GPUs were detected"));
  }
  std::set<std::string> seen;
  int count = 0;
  for (const auto& raw : core::split(v, ",")) {
    std::string entry = core::trim(raw);
    if (entry.empty()) {
      return core::fail(core::errorf("CUDA_VISIBLE_DEVICES contains an empty device entry"));
    }
    if (!seen.insert(entry).second) {
      return core::fail(
          core::errorf("CUDA_VISIBLE_DEVICES contains duplicate device {}", core::quote(entry)));
    }
    // With 4 GPUs index 3 passes and 4 fails. An entry that is not a number, such as a GPU UUID,
    // has no range to check and is counted.
    if (auto idx = core::parseInt(entry); idx && (*idx < 0 || *idx >= physical)) {
      return core::fail(core::errorf(
          "CUDA_VISIBLE_DEVICES references GPU {}, but only {} physical GPU(s) were detected", *idx,
          physical));
    }
    ++count;
  }
  // Catches what the range check cannot, such as three UUIDs on a host with two GPUs.
  if (count > physical) {
    return core::fail(core::errorf(
        "CUDA_VISIBLE_DEVICES exposes {} devices, but only {} physical GPU(s) were detected", count,
        physical));
  }
  return count;
}

}  // namespace korvanta::hardware
