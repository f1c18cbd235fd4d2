// The Linux host scan. Everything is read from /proc and /sys below a root path
// so that a fake tree can stand in for the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "hardware/host.h"
#include "hardware/scan.h"

namespace korvanta::hardware {

struct LinuxScanOptions {
  std::filesystem::path root = "/";
  Tools tools = defaultTools();
  std::function<int()> usableCPUs = usableCPUCount;
};

Host scanLinux(const core::Context& ctx, const LinuxScanOptions& opts);

// PCI display and 3D controllers from vendors whose runtime we drive (NVIDIA and
// AMD). Server-management consoles, virtual display adapters and integrated
// Intel graphics are not counted: a CPU-only host must not look like a GPU host
// with a broken driver.
struct AdapterInventory {
  int count = 0;
  std::string vendors;  // "NVIDIA/AMD"
};
AdapterInventory readPCIDisplayAdapters(const std::filesystem::path& root);

struct CPUTopology {
  std::string model;
  int physicalCores = 0;
  int sockets = 0;
};
CPUTopology readCPUTopology(const std::filesystem::path& root);

// MemTotal in GiB, two decimals; 0 when unreadable.
double readMemTotalGB(const std::filesystem::path& root);
// The sum of the installed modules' sizes from the SMBIOS memory-device
// records in GiB, two decimals; 0 when there are none, they are not readable
// (they usually need root) or one of them does not state its size.
double readInstalledRAMGB(const std::filesystem::path& root);
// Size of one SMBIOS type-17 record's module in bytes: 0 for an empty slot,
// nullopt when the record is not a memory device or the size is unknown.
std::optional<uint64_t> smbiosMemoryDeviceBytes(std::string_view raw);

// One installed memory module described as text, the way hardware inventories
// (SMBIOS decoders, firmware tables) present it.
struct MemoryModuleText {
  std::string type;     // "DDR5"
  std::string speed;    // "5600 MT/s"
  std::string locator;  // "CPU0_DIMM_A1", "P0 CHANNEL A"
  std::string bankLocator;
};
struct MemoryLayout {
  std::string type;
  int channels = 0;
  int modules = 0;
  std::string speed;  // "5600"
};
MemoryLayout summarizeMemoryModules(const std::vector<MemoryModuleText>& modules);

// Decodes one SMBIOS type-17 (memory device) record as found in
// /sys/firmware/dmi/entries/17-*/raw; nullopt for an empty slot or a record
// that is not a memory device.
std::optional<MemoryModuleText> decodeSMBIOSMemoryDevice(std::string_view raw);
// All populated modules; empty when the tables are not readable (they usually
// need root).
std::vector<MemoryModuleText> readSMBIOSMemoryModules(const std::filesystem::path& root);

std::vector<NetworkInterface> readNetworkInterfaces(const std::filesystem::path& root);

}  // namespace korvanta::hardware
