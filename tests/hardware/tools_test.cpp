/*
 * Runs the GPU scanners against shell scripts that play the vendor tools. Each test first builds a
 * FakeBin, so that the PATH is already replaced when ScanNVIDIA, ScanAMD, scanLinux or ScanHost
 * looks for a tool, and then checks the fields or the error text that come back.
 */
#include <gtest/gtest.h>

#include "fake_tree.h"
#include "hardware/linux.h"
#include "hardware/scan.h"
#include "support/fake_exe.h"

namespace korvanta::hardware {
namespace {

// Answers the CSV query, and the call without arguments whose banner carries the CUDA version. Any
// other first argument exits with 2 and a wrong format flag with 3, so a changed command line in
// the scanner shows up as a failed tool.
constexpr std::string_view kNvidiaSMI = R"(case "$1" in
  --query-gpu=name,memory.total,driver_version)
    [ "$2" = "--format=csv,noheader,nounits" ] || exit 3
    echo "NVIDIA GeForce RTX 4090, 24564, 550.54.14"
    echo "NVIDIA GeForce RTX 4090, 24564, 550.54.14" ;;
  "") echo "| NVIDIA-SMI 550.54.14    Driver Version: 550.54.14    CUDA Version: 12.4 |" ;;
  *) exit 2 ;;
esac
)";

TEST(ToolScan, FakeNvidiaSMIOnPathGivesTwo24GBGPUs) {
  korvanta::testing::FakeBin bin(/*isolated=*/true);
  bin.add("nvidia-smi", kNvidiaSMI);
  testing::FakeTree tree;

  auto scanned = ScanNVIDIA();
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  EXPECT_EQ(scanned->GPUCount, 2);

  Host h = scanLinux(core::Context::background(),
                     LinuxScanOptions{.root = tree.root(), .tools = defaultTools()});
  EXPECT_EQ(h.GPUCount, 2);
  ASSERT_EQ(h.GPUs.size(), 2u);
  // 24564 / 1024 is 23.99, which plain truncation would turn into 23.
  EXPECT_EQ(h.GPUs[0].VRAMGB, 24);
  EXPECT_EQ(h.GPUs[1].VRAMGB, 24);
  EXPECT_EQ(h.TotalVRAMGB, 48);
  EXPECT_EQ(h.CUDAVersion, "12.4");
  EXPECT_EQ(h.PhysicalGPUCount, 2);  // no PCI view in the fake tree: the runtime's count
  EXPECT_GT(h.CPUCores, 0);
}

TEST(ToolScan, FailingToolIsReportedWithItsCause) {
  korvanta::testing::FakeBin bin(/*isolated=*/true);
  bin.add("nvidia-smi", "echo 'NVIDIA-SMI has failed' >&2\nexit 9\n");
  auto nvidia = ScanNVIDIA();
  ASSERT_FALSE(nvidia.has_value());
  // Only the exit status reaches the message; what the script wrote to stderr does not.
  EXPECT_EQ(nvidia.error().message(),
            "unsupported host: nvidia-smi is unavailable or failed: exit status 9");
  auto amd = ScanAMD();  // not on the isolated PATH
  ASSERT_FALSE(amd.has_value());
  EXPECT_TRUE(
      amd.error().message().starts_with("unsupported host: rocm-smi is unavailable or failed: "))
      << amd.error().message();
}

TEST(ToolScan, NoVendorToolLeavesGPUFieldsEmpty) {
  korvanta::testing::FakeBin bin(/*isolated=*/true);
  auto h = ScanHost();
  // Finding no GPU tool is not a scan failure: the host is returned and the reason goes into
  // GPURuntimeError.
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->GPUModel, "None");
  EXPECT_EQ(h->GPUCount, 0);
  EXPECT_EQ(h->GPURuntimeError,
            "unsupported host: no NVIDIA, AMD ROCm, or macOS GPU detector found");
  EXPECT_GT(h->CPUCores, 0);
  EXPECT_EQ(h->OS, "linux");
}

}  // namespace
}  // namespace korvanta::hardware
