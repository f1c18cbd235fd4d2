/*
 * Turns a Host record into one-line texts and reduces GPU names to vendor names. The two summary
 * functions only read the record, and the memory summary leaves out details that are not known.
 * joinVendors passes each name through gpuVendor and lists the vendors found in a fixed order.
 */
#include <fmt/core.h>

#include <array>
#include <utility>

#include "core/strings.h"
#include "hardware/host.h"

namespace korvanta::hardware {

std::string FormattedGPUSummary(const Host& host) {
  if (host.GPUCount == 0) return "None detected (Using CPU/Unified System Memory)";
  // Without a list of single GPUs, the host-wide model and memory size speak for all of them.
  if (host.GPUs.empty()) {
    return fmt::format("{}x {} ({:.2f} GB VRAM per GPU)", host.GPUCount, host.GPUModel,
                       host.VRAMGBPerGPU);
  }
  struct Group {
    std::string model;
    double vram;
    int count;
  };
  // A vector keeps the groups in the order in which they first appear: cards A, B, A with equal
  // memory give "2x A" and then "1x B".
  std::vector<Group> groups;
  for (const auto& g : host.GPUs) {
    bool found = false;
    for (auto& grp : groups) {
      // Memory is part of the comparison, so cards of one model with 40 GB and 80 GB form two
      // groups.
      if (grp.model == g.Model && grp.vram == g.VRAMGB) {
        ++grp.count;
        found = true;
        break;
      }
    }
    if (!found) groups.push_back({g.Model, g.VRAMGB, 1});
  }
  std::vector<std::string> parts;
  for (const auto& grp : groups) {
    parts.push_back(fmt::format("{}x {} ({:.2f} GB VRAM)", grp.count, grp.model, grp.vram));
  }
  std::string out = core::join(parts, ", ");
  // The total uses the host's own fields, not a sum over the groups, and is added only when there
  // is more than one group.
  if (groups.size() > 1) {
    out += fmt::format(" [Total: {} GPUs, {:.2f} GB VRAM]", host.GPUCount, host.TotalVRAMGB);
  }
  return out;
}

std::string FormattedMemorySummary(const Host& host) {
  if (host.RAMGB <= 0) return "Unknown";
  std::string base = fmt::format("{:.2f} GB RAM", host.RAMGB);
  std::vector<std::string> details;
  if (!host.MemoryType.empty()) details.push_back(host.MemoryType);
  if (host.MemoryChannels > 0) details.push_back(fmt::format("{}-Channel", host.MemoryChannels));
  if (host.MemoryModules == 1) {
    details.push_back("1 Module");
  } else if (host.MemoryModules > 1) {
    details.push_back(fmt::format("{} Modules", host.MemoryModules));
  }
  std::string speed = core::trim(host.MemorySpeedMTps);
  if (!speed.empty()) {
    std::string upper = core::toUpper(speed);
    // The Linux scan stores a bare number, so "5600" becomes "5600 MT/s"; a text that names its
    // unit, such as "5600 MHz", stays as it is.
    if (!core::contains(upper, "MT") && !core::contains(upper, "MHZ")) speed += " MT/s";
    details.push_back(speed);
  }
  if (details.empty()) return base;
  return fmt::format("{} ({})", base, core::join(details, " - "));
}

// The first match wins, so the order of the tests decides for a name that holds several vendor
// words.
std::string gpuVendor(std::string_view name) {
  std::string lower = core::toLower(name);
  if (core::contains(lower, "nvidia")) return "NVIDIA";
  if (core::contains(lower, "amd") || core::contains(lower, "radeon")) return "AMD";
  if (core::contains(lower, "intel")) return "Intel";
  if (core::contains(lower, "apple")) return "Apple";
  return "Unknown";
}

std::string joinVendors(const std::vector<std::string>& names) {
  static constexpr std::array<std::string_view, 5> kOrder = {"NVIDIA", "AMD", "Intel", "Apple",
                                                             "Unknown"};
  // Flags drop duplicates and leave the order to kOrder: "Radeon", "NVIDIA" and "AMD" give
  // "NVIDIA/AMD".
  std::array<bool, kOrder.size()> present{};
  for (const auto& n : names) {
    std::string v = gpuVendor(n);
    for (size_t i = 0; i < kOrder.size(); ++i) {
      if (kOrder[i] == v) present[i] = true;
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (present[i]) out.emplace_back(kOrder[i]);
  }
  return core::join(out, "/");
}

}  // namespace korvanta::hardware
