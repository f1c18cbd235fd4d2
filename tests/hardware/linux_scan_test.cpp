/*
 * Runs scanLinux against a fake file tree and fake command-line tools, so the results don't depend
 * on the machine running the tests. Helpers write sysfs, procfs and SMBIOS data under the tree's
 * root, options() points the scan at that root, and the tests then check the Host that comes back.
 * The remaining tests call the lower-level pieces directly: the PCI adapter count, the summary of
 * memory modules and the decoder for a single SMBIOS record. What a test leaves out of the tree
 * matters as much as what it puts in, since several expectations are about fallbacks.
 */
#include <gtest/gtest.h>

#include "fake_tools.h"
#include "fake_tree.h"
#include "hardware/linux.h"

namespace korvanta::hardware {
namespace {

using testing::FakeTools;
using testing::FakeTree;
using testing::output;

// The usable CPU count is fixed at 6 so that it differs from the CPUs listed in the fake files; a
// CPUCores of 6 therefore shows that the value came from this callback.
LinuxScanOptions options(const FakeTree& tree, const FakeTools& fake) {
  return LinuxScanOptions{
      .root = tree.root(), .tools = fake.tools(), .usableCPUs = [] { return 6; }};
}

// Class and vendor are written as hex text with a closing newline, the form sysfs uses, so the
// reader has to cope with the newline.
void pciDevice(const FakeTree& t, const std::string& slot, const char* cls, const char* vendor) {
  t.file("sys/bus/pci/devices/" + slot + "/class", std::string(cls) + "\n");
  t.file("sys/bus/pci/devices/" + slot + "/vendor", std::string(vendor) + "\n");
}

void netDevice(const FakeTree& t, const std::string& name, const std::string& driver, int type,
               const char* speed, const char* vendor) {
  // The device directory lives outside sys/class/net and is reached through the interface's device
  // link, as on a real system. An interface without that link counts as virtual, which is why lo
  // and docker0 are not built with this helper.
  std::string dev = "sys/devices/pci0000:00/" + name;
  t.file(dev + "/vendor", vendor);
  t.dir("sys/bus/pci/drivers/" + driver);
  // Link targets are absolute and must include the fake root; without it they would point into the
  // real /sys. The driver's name is the last part of this target.
  t.link(dev + "/driver", t.root().string() + "/sys/bus/pci/drivers/" + driver);
  t.link("sys/class/net/" + name + "/device", t.root().string() + "/" + dev);
  t.file("sys/class/net/" + name + "/type", std::to_string(type) + "\n");
  t.file("sys/class/net/" + name + "/speed", speed);
  t.file("sys/class/net/" + name + "/mtu", "1500\n");
  t.file("sys/class/net/" + name + "/operstate", "up\n");
}

// SMBIOS 2.8 memory device record: 0x28 formatted bytes, then the strings.
std::string type17(uint16_t sizeMB, uint8_t typeCode, uint16_t speed, uint16_t configured,
                   const std::string& locator, const std::string& bank) {
  // Zero filling leaves each field not set below at 0, including the extended size at 0x1C.
  // Multi-byte fields are little-endian, so the low byte goes first.
  std::string r(0x28, '\0');
  r[0] = 17;
  r[1] = 0x28;
  r[0x0C] = static_cast<char>(sizeMB & 0xFF);
  r[0x0D] = static_cast<char>(sizeMB >> 8);
  // The locator fields hold 1-based numbers of strings in the list after the formatted part, not
  // offsets: 1 is the locator, 2 the bank. The order in which the strings are appended must match.
  r[0x10] = 1;
  r[0x11] = 2;
  r[0x12] = static_cast<char>(typeCode);
  r[0x15] = static_cast<char>(speed & 0xFF);
  r[0x16] = static_cast<char>(speed >> 8);
  r[0x20] = static_cast<char>(configured & 0xFF);
  r[0x21] = static_cast<char>(configured >> 8);
  // Each string ends in a NUL and one more NUL closes the list.
  r += locator + '\0' + bank + '\0' + '\0';
  return r;
}

TEST(LinuxScan, CPUOnlyVirtualMachineHasNoGPUsDespiteConsoleAdapter) {
  FakeTree t;
  pciDevice(t, "0000:00:02.0", "0x030000", "0x1234");  // QEMU/Bochs display
  pciDevice(t, "0000:00:01.0", "0x030000", "0x1a03");  // ASPEED BMC console
  pciDevice(t, "0000:00:03.0", "0x020000", "0x1af4");  // virtio network
  t.file("proc/cpuinfo",
         "processor\t: 0\nmodel name\t: Intel Xeon Processor (Icelake)\nphysical id\t: 0\n"
         "core id\t\t: 0\n\nprocessor\t: 1\nmodel name\t: Intel Xeon Processor (Icelake)\n"
         "physical id\t: 0\ncore id\t\t: 1\n");
  // 16318368 kB / 1048576 = 15.562, which is reported as 15.56 because there are no firmware
  // tables to sum.
  t.file("proc/meminfo", "MemTotal:       16318368 kB\nMemFree:         1000 kB\n");
  t.file("sys/class/net/lo/type", "772\n");
  t.dir("sys/class/net/docker0");  // virtual: no device link
  // A speed of -1 is what the kernel reports when the speed is unknown; it must come out as 0, not
  // as a negative number.
  netDevice(t, "eth0", "virtio_net", 1, "-1\n", "0x1af4\n");

  FakeTools fake;
  Host h = scanLinux(core::Context::background(), options(t, fake));

  EXPECT_EQ(h.GPUCount, 0);
  EXPECT_EQ(h.PhysicalGPUCount, 0);
  EXPECT_EQ(h.PhysicalGPUVendor, "");
  EXPECT_EQ(h.GPUModel, "None");
  EXPECT_EQ(h.GPURuntimeError,
            "unsupported host: no NVIDIA, AMD ROCm, or macOS GPU detector found");
  EXPECT_EQ(FormattedGPUSummary(h), "None detected (Using CPU/Unified System Memory)");
  EXPECT_EQ(h.CPUModel, "Intel Xeon Processor (Icelake)");
  // cpuinfo lists two processors, but the count comes from the usableCPUs callback. The physical
  // cores below do come from cpuinfo: two distinct core ids in one package.
  EXPECT_EQ(h.CPUCores, 6);
  EXPECT_EQ(h.CPUPhysicalCores, 2);
  EXPECT_EQ(h.CPUSockets, 1);
  EXPECT_DOUBLE_EQ(h.RAMGB, 15.56);
  EXPECT_EQ(h.MemoryModules, 0);
  ASSERT_EQ(h.Network.size(), 1u);
  EXPECT_EQ(h.Network[0],
            (NetworkInterface{"eth0", "Red Hat", "", "virtio_net", 0, 1500, "up", false, false}));
  EXPECT_EQ(h.OS, "linux");
}

TEST(LinuxScan, GPUServerReportsRuntimeAdaptersMemoryAndFabric) {
  FakeTree t;
  pciDevice(t, "0000:17:00.0", "0x030200", "0x10de");
  pciDevice(t, "0000:65:00.0", "0x030200", "0x10de");
  pciDevice(t, "0000:03:00.0", "0x030000", "0x1a03");
  // No core or package ids here, so the core and socket counts have to come from the topology
  // files below.
  t.file("proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD EPYC 9354 32-Core Processor\n");
  for (int cpu = 0; cpu < 4; ++cpu) {
    std::string d = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    t.file(d + "physical_package_id", "0\n");
    // Integer division gives core ids 0, 0, 1, 1: four hardware threads on two physical cores.
    t.file(d + "core_id", std::to_string(cpu / 2) + "\n");
  }
  // Shares the "cpu" prefix with the real CPU directories but has no number after it, so it must
  // not be taken for a CPU.
  t.dir("sys/devices/system/cpu/cpufreq");
  t.file("proc/meminfo", "MemTotal:       263749324 kB\n");
  // A size of 32768 is 0x8000, which sets the KiB flag in bit 15 and leaves a count of zero. The
  // modules count as installed but give no usable size, so RAM is expected from MemTotal:
  // 263749324 / 1048576 = 251.53.
  t.file("sys/firmware/dmi/entries/17-0/raw",
         type17(32768, 0x22, 5600, 4800, "DIMM 0", "P0 CHANNEL A"));
  t.file("sys/firmware/dmi/entries/17-1/raw", type17(0, 0x02, 0, 0, "DIMM 1", "P0 CHANNEL A"));
  t.file("sys/firmware/dmi/entries/17-2/raw",
         type17(32768, 0x22, 5600, 4800, "DIMM 0", "P0 CHANNEL B"));
  // A record of type 16 with its stated length of 0x17 (2 + 0x15 bytes). It is not a memory device
  // and must not raise the module count.
  t.file("sys/firmware/dmi/entries/16-0/raw", std::string("\x10\x17", 2) + std::string(0x15, '\0'));
  netDevice(t, "ib0", "mlx5_core", 32, "200000\n", "0x15b3\n");
  netDevice(t, "enp1s0f0", "mlx5_core", 1, "100000\n", "0x15b3\n");
  // Both ports have an RDMA device, so the link type has to tell them apart: type 32 is
  // InfiniBand, while type 1 is Ethernet and therefore RoCE.
  t.dir("sys/class/infiniband/mlx5_0/device/net/ib0");
  t.dir("sys/class/infiniband/mlx5_1/device/net/enp1s0f0");

  FakeTools fake;
  fake.onPath["nvidia-smi"] = "/usr/bin/nvidia-smi";
  fake.outputs[{"nvidia-smi", "--query-gpu=name,memory.total,driver_version"}] =
      output("NVIDIA H100 80GB HBM3, 81559, 550.54.15\nNVIDIA H100 80GB HBM3, 81559, 550.54.15\n");
  fake.outputs[{"nvidia-smi", ""}] =
      output("| NVIDIA-SMI 550.54.15   Driver Version: 550.54.15   CUDA Version: 12.4 |\n");
  Host h = scanLinux(core::Context::background(), options(t, fake));

  EXPECT_EQ(h.GPUCount, 2);
  EXPECT_EQ(h.GPUModel, "NVIDIA H100 80GB HBM3");
  // The total is rounded after summing: 2 x 81559 / 1024 = 159.29, giving 159. Adding the rounded
  // 80 GB of each card would give 160.
  EXPECT_EQ(h.TotalVRAMGB, 159);
  EXPECT_EQ(h.DriverVersion, "550.54.15");
  EXPECT_EQ(h.CUDAVersion, "12.4");
  EXPECT_EQ(h.GPURuntimeError, "");
  EXPECT_EQ(h.PhysicalGPUCount, 2);
  EXPECT_EQ(h.PhysicalGPUVendor, "NVIDIA");
  EXPECT_EQ(h.CPUModel, "AMD EPYC 9354 32-Core Processor");
  EXPECT_EQ(h.CPUPhysicalCores, 2);
  EXPECT_EQ(h.CPUSockets, 1);
  EXPECT_DOUBLE_EQ(h.RAMGB, 251.53);
  EXPECT_EQ(h.MemoryType, "DDR5");
  EXPECT_EQ(h.MemoryModules, 2);
  EXPECT_EQ(h.MemoryChannels, 2);
  // The configured speed wins over the rated 5600.
  EXPECT_EQ(h.MemorySpeedMTps, "4800");
  ASSERT_EQ(h.Network.size(), 2u);
  // ib0 was created first, yet enp1s0f0 is expected first: interfaces come back in name order.
  EXPECT_EQ(h.Network[0].InterfaceName, "enp1s0f0");
  EXPECT_TRUE(h.Network[0].RoCE);
  EXPECT_FALSE(h.Network[0].Infiniband);
  EXPECT_EQ(h.Network[0].LinkSpeedMbps, 100000);
  EXPECT_EQ(h.Network[0].Vendor, "Mellanox");
  EXPECT_TRUE(h.Network[1].Infiniband);
  EXPECT_FALSE(h.Network[1].RoCE);
  EXPECT_EQ(h.Network[1].Driver, "mlx5_core");
}

TEST(LinuxScan, FailingDriverKeepsAdaptersAndRecordsTheReason) {
  FakeTree t;
  pciDevice(t, "0000:01:00.0", "0x030000", "0x10de");
  pciDevice(t, "0000:00:02.0", "0x030000", "0x8086");  // Intel integrated graphics
  FakeTools fake;
  fake.onPath["nvidia-smi"] = "/usr/bin/nvidia-smi";
  // rocm-smi is on the path too, but the expected error names just the nvidia-smi failure.
  fake.onPath["rocm-smi"] = "/usr/bin/rocm-smi";
  core::CommandOutput failed;
  failed.exitCode = 9;
  failed.status = core::fail(core::errorf("exit status 9"));
  fake.outputs[{"nvidia-smi", "--query-gpu=name,memory.total,driver_version"}] = failed;

  Host h = scanLinux(core::Context::background(), options(t, fake));
  EXPECT_EQ(h.GPUModel, "None");
  EXPECT_EQ(h.GPUCount, 0);
  EXPECT_EQ(h.GPURuntimeError,
            "unsupported host: nvidia-smi is unavailable or failed: exit status 9");
  // The NVIDIA card stays visible through PCI although its driver failed; the Intel adapter is not
  // counted.
  EXPECT_EQ(h.PhysicalGPUCount, 1);
  EXPECT_EQ(h.PhysicalGPUVendor, "NVIDIA");
  EXPECT_EQ(h.RAMGB, 0);  // unreadable meminfo leaves it unset
  EXPECT_EQ(h.CPUCores, 6);
}

// Both class and vendor must match. The last two rows pair an accepted vendor with a class that
// doesn't count, and the two before them do the reverse.
TEST(LinuxScan, AdaptersCountNVIDIAAndAMDDisplayAnd3DControllersAndAccelerators) {
  struct Case {
    const char* cls;
    const char* vendor;
    int count;
  } cases[] = {
      {"0x030000", "0x10de", 1},  // VGA
      {"0x030200", "0x10de", 1},  // 3D controller (data-centre NVIDIA)
      {"0x038000", "0x1002", 1},  // AMD Instinct MI100/MI200
      {"0x120000", "0x1002", 1},  // AMD Instinct MI300
      {"0x120000", "0x10de", 1},
      {"0x120000", "0x8086", 0},  // another vendor's processing accelerator
      {"0x038000", "0x1a03", 0},
      {"0x030100", "0x1002", 0},  // XGA: not a compute adapter
      {"0x020000", "0x10de", 0},  // network
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + " " + c.vendor);
    FakeTree t;
    pciDevice(t, "0000:c1:00.0", c.cls, c.vendor);
    EXPECT_EQ(readPCIDisplayAdapters(t.root()).count, c.count);
  }
}

// A type-17 record whose size needs the extended field (32 GiB and more).
std::string type17Extended(uint32_t sizeMB) {
  // 0x7FFF in the 16-bit size field tells the decoder to read the 32-bit size in MB at 0x1C
  // instead. For example, 65536 is stored there as 00 00 01 00.
  std::string r = type17(0x7FFF, 0x22, 4800, 4800, "DIMM", "BANK");
  for (int i = 0; i < 4; ++i) r[0x1C + i] = static_cast<char>((sizeMB >> (8 * i)) & 0xFF);
  return r;
}

TEST(LinuxScan, RAMIsTheInstalledModulesWhenTheFirmwareTablesSayElseMemTotal) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    // Expected sizes: 8192 + 16384 MB = 24 GB; 0x4000 with the KiB flag is 16384 KiB = 0.0156 GB,
    // rounded to 0.02; the extended sizes add up to 262144 MB = 256 GB. A single module of unknown
    // size (0xFFFF) drops the whole sum in favour of MemTotal, since a partial sum would
    // understate the RAM.
    double want;
  } cases[] = {
      {"no tables: MemTotal", {}, 23.54},
      {"three modules and an empty slot",
       {type17(8192, 0x1A, 3200, 0, "A", "B"), type17(16384, 0x1A, 3200, 0, "A", "B"),
        type17(0, 0x02, 0, 0, "C", "D")},
       24},
      {"size in KiB", {type17(0x8000 | 0x4000, 0x1A, 0, 0, "A", "B")}, 0.02},
      {"extended size",
       {type17Extended(65536), type17Extended(65536), type17Extended(131072)},
       256},
      {"one module of unknown size: MemTotal",
       {type17(8192, 0x1A, 3200, 0, "A", "B"), type17(0xFFFF, 0x1A, 3200, 0, "A", "B")},
       23.54},
      {"only empty slots: MemTotal", {type17(0, 0x02, 0, 0, "C", "D")}, 23.54},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree t;
    t.file("proc/meminfo", "MemTotal:       24683196 kB\n");
    for (size_t i = 0; i < c.records.size(); ++i) {
      t.file("sys/firmware/dmi/entries/17-" + std::to_string(i) + "/raw", c.records[i]);
    }
    FakeTools fake;
    Host h = scanLinux(core::Context::background(), options(t, fake));
    EXPECT_DOUBLE_EQ(h.RAMGB, c.want);
  }
}

TEST(LinuxScan, RuntimeGPUsStandInWhenPCIIsNotVisible) {
  FakeTree t;  // e.g. a container without /sys/bus/pci
  FakeTools fake;
  fake.onPath["rocm-smi"] = "/opt/rocm/bin/rocm-smi";
  fake.outputs[{"rocm-smi", "--showproductname"}] =
      output("device,Card Product,VRAM Total Memory (B)\ncard0,AMD Instinct MI300X,206141652992\n");
  Host h = scanLinux(core::Context::background(), options(t, fake));
  EXPECT_EQ(h.GPUCount, 1);
  // 206141652992 bytes / 2^30 = 191.984. AMD sizes keep two decimals, while nvidia-smi sizes are
  // rounded to whole GB.
  EXPECT_DOUBLE_EQ(h.VRAMGBPerGPU, 191.98);
  // With no PCI tree to read, the physical count and vendor are filled from the GPUs the tool
  // reported.
  EXPECT_EQ(h.PhysicalGPUCount, 1);
  EXPECT_EQ(h.PhysicalGPUVendor, "AMD");
  EXPECT_EQ(h.CUDAVersion, "");
}

TEST(MemoryModules, ChannelsComeFromLocatorNaming) {
  struct Case {
    const char* name;
    std::vector<MemoryModuleText> modules;
    // A channel is counted once per controller or socket: ChannelA on Controller0 and on
    // Controller1 makes 2, while A1 and A2 on CPU1 share one. Names without a channel give 0,
    // meaning unknown, rather than a guess from the number of modules.
    int channels;
  };
  std::vector<Case> cases = {
      {"intel desktop",
       {{"DDR4", "3200 MT/s", "Controller0-ChannelA-DIMM0", "BANK 0"},
        {"DDR4", "3200 MT/s", "Controller0-ChannelA-DIMM1", "BANK 1"},
        {"DDR4", "3200 MT/s", "Controller1-ChannelA-DIMM0", "BANK 0"}},
       2},
      {"server letters per socket",
       {{"DDR5", "", "CPU1_DIMM_A1", "NODE 1"},
        {"DDR5", "", "CPU1_DIMM_A2", "NODE 1"},
        {"DDR5", "", "CPU1_DIMM_B1", "NODE 1"},
        {"DDR5", "", "CPU2_DIMM_A1", "NODE 2"}},
       3},
      {"bank locator channels",
       {{"", "", "DIMM 0", "P0 CHANNEL A"}, {"", "", "DIMM 0", "P0 CHANNEL B"}},
       2},
      {"no channel naming", {{"", "", "DIMM0", "BANK 0"}, {"", "", "DIMM1", "BANK 1"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarizeMemoryModules(c.modules).channels, c.channels);
  }
}

TEST(MemoryModules, TypeAndSpeedComeFromInventoryText) {
  // "Unknown" is passed over and the first real value wins, upper-cased for the type and cut down
  // to its number for the speed. The module with unknown details still counts, hence 3.
  auto layout = summarizeMemoryModules({{"Unknown", "Unknown", "", ""},
                                        {"lpddr5x", "7500 MT/s", "", ""},
                                        {"DDR4", "3200 MHz", "", ""}});
  EXPECT_EQ(layout.type, "LPDDR5X");
  EXPECT_EQ(layout.speed, "7500");
  EXPECT_EQ(layout.modules, 3);
}

TEST(SMBIOSMemoryDevice, DecodesInstalledModulesAndSkipsEmptySlots) {
  auto m = decodeSMBIOSMemoryDevice(type17(16384, 0x1A, 3200, 0, "ChannelA-DIMM0", "BANK 0"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, "DDR4");
  EXPECT_EQ(m->speed, "3200 MT/s");  // no configured speed: the rated one
  EXPECT_EQ(m->locator, "ChannelA-DIMM0");
  EXPECT_EQ(m->bankLocator, "BANK 0");

  EXPECT_FALSE(decodeSMBIOSMemoryDevice(type17(0, 0x02, 0, 0, "DIMM 1", "")).has_value());
  EXPECT_FALSE(decodeSMBIOSMemoryDevice("\x11\x28").has_value());  // truncated
  std::string lying = type17(8192, 0x22, 4800, 0, "A", "B");
  // The length byte now claims 240 bytes, but the record has 45: 40 formatted and 5 of strings.
  // The decoder must check the length against the data before it looks for strings behind it.
  lying[1] = static_cast<char>(0xF0);  // claims more bytes than there are
  EXPECT_FALSE(decodeSMBIOSMemoryDevice(lying).has_value());
}

}  // namespace
}  // namespace korvanta::hardware
