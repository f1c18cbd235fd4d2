/*
 * Covers the text shown to users for GPUs and memory, and the sorting of adapter names into
 * vendors. The formatters work from a filled-in Host alone, so the tests build one by hand and
 * compare the whole string. Vendor names go through gpuVendor, and parseVideoControllerNames is
 * tested on raw lines as a Windows inventory might print them.
 */
#include <gtest/gtest.h>

#include "hardware/host.h"
#include "hardware/windows.h"

namespace korvanta::hardware {
namespace {

// The total is passed in rather than summed, since the formatter prints the stored TotalVRAMGB.
// The count is read from h.GPUs because gpus has been moved from by then.
Host withGPUs(std::vector<GPUSpec> gpus, double total) {
  Host h;
  h.GPUs = std::move(gpus);
  h.GPUCount = static_cast<int>(h.GPUs.size());
  h.TotalVRAMGB = total;
  return h;
}

TEST(FormattedGPUSummary, GroupsByModelAndMemoryInFirstSeenOrder) {
  struct Case {
    const char* name;
    Host host;
    // GPUs are grouped by model and memory together, so A100 cards of 40, 80 and 40 GB make two
    // groups, with the 40 GB group first because it was seen first. The total appears when there
    // is more than one group. Without a list, the text falls back on GPUCount, GPUModel and
    // VRAMGBPerGPU.
    const char* want;
  };
  Host countOnly;
  countOnly.GPUCount = 4;
  countOnly.GPUModel = "Apple M2 Max";
  countOnly.VRAMGBPerGPU = 96;
  std::vector<Case> cases = {
      {"no GPU", Host{}, "None detected (Using CPU/Unified System Memory)"},
      {"count without list", countOnly, "4x Apple M2 Max (96.00 GB VRAM per GPU)"},
      {"one group", withGPUs({{0, "RTX 4090", 24, ""}, {1, "RTX 4090", 24, ""}}, 48),
       "2x RTX 4090 (24.00 GB VRAM)"},
      {"two groups", withGPUs({{0, "RTX 4090", 24, ""}, {1, "RTX 3060", 12, ""}}, 36),
       "1x RTX 4090 (24.00 GB VRAM), 1x RTX 3060 (12.00 GB VRAM) [Total: 2 GPUs, 36.00 GB VRAM]"},
      {"same model different memory",
       withGPUs({{0, "A100", 40, ""}, {1, "A100", 80, ""}, {2, "A100", 40, ""}}, 160),
       "2x A100 (40.00 GB VRAM), 1x A100 (80.00 GB VRAM) [Total: 3 GPUs, 160.00 GB VRAM]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormattedGPUSummary(c.host), c.want);
  }
}

TEST(FormattedMemorySummary, AddsKnownDetailsInOrder) {
  struct Case {
    const char* name;
    double ram;
    std::string type;
    int channels;
    int modules;
    std::string speed;
    // Unset details are left out, and without any the brackets go too; a speed of blanks counts as
    // unset. MT/s is added to a bare number, while a speed that already has a unit is just
    // trimmed. With no RAM figure the other details are not shown.
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no RAM hides details", 0, "DDR5", 2, 2, "5600", "Unknown"},
           {"base only", 15.6, "", 0, 0, "  ", "15.60 GB RAM"},
           {"everything", 32, "DDR5", 2, 2, "5600",
            "32.00 GB RAM (DDR5 - 2-Channel - 2 Modules - 5600 MT/s)"},
           {"one module, unit present", 8, "", 0, 1, " 3200 MHz ",
            "8.00 GB RAM (1 Module - 3200 MHz)"},
           {"lower-case unit", 8, "", 1, 0, "4800 mt/s", "8.00 GB RAM (1-Channel - 4800 mt/s)"},
       }) {
    SCOPED_TRACE(c.name);
    Host h;
    h.RAMGB = c.ram;
    h.MemoryType = c.type;
    h.MemoryChannels = c.channels;
    h.MemoryModules = c.modules;
    h.MemorySpeedMTps = c.speed;
    EXPECT_EQ(FormattedMemorySummary(h), c.want);
  }
}

TEST(GPUVendor, ClassifiesByNameWithFixedPrecedence) {
  struct Case {
    const char* name;
    // "Radeon" alone is enough for AMD, and a name that matches no vendor gives "Unknown" rather
    // than an empty string.
    const char* vendor;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"NVIDIA GeForce RTX 4090", "NVIDIA"},
                                   {"AMD Radeon RX 7900", "AMD"},
                                   {"Radeon Pro W6800", "AMD"},
                                   {"Intel(R) UHD Graphics 770", "Intel"},
                                   {"Apple M3", "Apple"},
                                   {"Microsoft Basic Display Adapter", "Unknown"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpuVendor(c.name), c.vendor);
  }
}

TEST(VideoControllerInventory, CountsNonBlankLinesAndOrdersVendors) {
  auto inv = parseVideoControllerNames(
      "Intel(R) UHD Graphics 770\r\n\r\n   \nNVIDIA GeForce RTX 4090\rNVIDIA GeForce RTX 4090\r\n");
  // A lone carriage return also ends a line, so the two NVIDIA cards count separately; lines that
  // are empty or blank don't count.
  EXPECT_EQ(inv.count, 3);
  // Each vendor appears once and in a fixed order: NVIDIA comes first although the Intel adapter
  // is listed first.
  EXPECT_EQ(inv.vendors, "NVIDIA/Intel");
  auto none = parseVideoControllerNames("\r\n");
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.vendors, "");
}

}  // namespace
}  // namespace korvanta::hardware
