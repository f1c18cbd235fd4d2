/*
 * Drives scanWindows through a WindowsPlatform whose tools and system queries are all replaced, so
 * the expected values do not depend on the machine. The PowerShell output supplies the adapter
 * inventory and nvidia-smi the runtime view, and the tests check how the two are combined and what
 * remains when one of them gives nothing.
 */
#include <gtest/gtest.h>

#include "fake_tools.h"
#include "hardware/windows.h"

namespace korvanta::hardware {
namespace {

using testing::FakeTools;
using testing::output;

// A complete set of working probes; a test that needs one to fail replaces that member with a
// function returning an empty optional.
WindowsPlatform platform(const FakeTools& fake) {
  return WindowsPlatform{
      .tools = fake.tools(),
      .usableCPUs = [] { return 16; },
      .processorName = [] { return std::optional<std::string>("13th Gen Intel(R) Core(TM) i9 "); },
      .totalPhysicalBytes = [] { return std::optional<uint64_t>(68451041280ULL); }};
}

TEST(WindowsScan, CombinesAdapterInventoryRuntimeCPUAndMemory) {
  FakeTools fake;
  fake.outputs[{"powershell", "-NoProfile"}] =
      output("NVIDIA GeForce RTX 4090\r\nIntel(R) UHD Graphics 770\r\n");
  fake.onPath["nvidia-smi"] = "C:\\Windows\\System32\\nvidia-smi.exe";
  fake.outputs[{"nvidia-smi", "--query-gpu=name,memory.total,driver_version"}] =
      output("NVIDIA GeForce RTX 4090, 24564, 551.86\r\n");

  Host h = scanWindows(core::Context::background(), platform(fake));
  EXPECT_EQ(h.GPUCount, 1);
  // The inventory counts both adapters, the runtime only the NVIDIA card, hence 2 here against a
  // GPUCount of 1.
  EXPECT_EQ(h.PhysicalGPUCount, 2);
  EXPECT_EQ(h.PhysicalGPUVendor, "NVIDIA/Intel");
  EXPECT_EQ(h.CUDAVersion, "");
  EXPECT_EQ(h.CPUModel, "13th Gen Intel(R) Core(TM) i9 ");  // as stored
  EXPECT_EQ(h.CPUCores, 16);
  // 68451041280 bytes / 1024^3 = 63.75, kept as a fraction.
  EXPECT_DOUBLE_EQ(h.RAMGB, 63.75);
  EXPECT_EQ(h.OS, "windows");
}

TEST(WindowsScan, FailuresLeaveFieldsEmptyAndRuntimeStandsInForInventory) {
  FakeTools fake;  // powershell fails
  fake.onPath["nvidia-smi"] = "nvidia-smi.exe";
  fake.outputs[{"nvidia-smi", "--query-gpu=name,memory.total,driver_version"}] =
      output("NVIDIA RTX A6000, 49140, 551.86\nNVIDIA RTX A6000, 49140, 551.86\n");
  WindowsPlatform p = platform(fake);
  p.processorName = [] { return std::optional<std::string>(); };
  p.totalPhysicalBytes = [] { return std::optional<uint64_t>(); };

  Host h = scanWindows(core::Context::background(), p);
  // Without an inventory, the two rows from nvidia-smi supply both the physical count and the
  // vendor.
  EXPECT_EQ(h.PhysicalGPUCount, 2);
  EXPECT_EQ(h.PhysicalGPUVendor, "NVIDIA");
  EXPECT_EQ(h.CPUModel, "");
  EXPECT_EQ(h.RAMGB, 0);

  FakeTools none;
  none.outputs[{"powershell", "-NoProfile"}] = output("Microsoft Basic Display Adapter\n");
  Host cpuOnly = scanWindows(core::Context::background(), platform(none));
  EXPECT_EQ(cpuOnly.GPUModel, "None");
  EXPECT_EQ(cpuOnly.GPURuntimeError,
            "unsupported host: no NVIDIA, AMD ROCm, or macOS GPU detector found");
  // An adapter of no known vendor still counts as physical, although no GPU runtime was found.
  EXPECT_EQ(cpuOnly.PhysicalGPUCount, 1);
  EXPECT_EQ(cpuOnly.PhysicalGPUVendor, "Unknown");
  EXPECT_EQ(cpuOnly.OS, "windows");
}

}  // namespace
}  // namespace korvanta::hardware
