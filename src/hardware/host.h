// The scanned machine: GPUs the inference runtime can use, the display adapters
// the operating system lists, CPU, RAM, memory layout and network devices. One
// Host is copied into every stored result and submitted report.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::hardware {

struct GPUSpec {
  int Index = 0;  // row position in the tool's output, skipped rows included
  std::string Model;
  double VRAMGB = 0;  // GiB
  std::string DriverVersion;

  bool operator==(const GPUSpec&) const = default;
};

struct NetworkInterface {
  std::string InterfaceName;
  std::string Vendor;
  std::string Model;
  std::string Driver;
  long long LinkSpeedMbps = 0;
  int MTU = 0;
  std::string State;
  bool Infiniband = false;
  bool RoCE = false;

  bool operator==(const NetworkInterface&) const = default;
};

struct Host {
  std::vector<GPUSpec> GPUs;
  int PhysicalGPUCount = 0;
  std::string PhysicalGPUVendor;  // "NVIDIA/Intel"
  std::string GPURuntimeError;
  std::string GPUModelSummary;
  std::string GPUModel;  // "None" when no GPU runtime could be queried
  int GPUCount = 0;
  double VRAMGBPerGPU = 0;  // GiB of the first GPU
  double TotalVRAMGB = 0;   // GiB over all GPUs
  std::string DriverVersion;
  std::string CUDAVersion;
  std::string CPUModel;
  int CPUCores = 0;  // logical CPUs usable by this process
  int CPUPhysicalCores = 0;
  int CPUSockets = 0;
  double RAMGB = 0;  // GiB, two decimals
  std::string MemoryType;
  int MemoryChannels = 0;
  int MemoryModules = 0;
  std::string MemorySpeedMTps;  // with or without unit
  std::vector<NetworkInterface> Network;
  std::string OS;

  bool operator==(const Host&) const = default;
};

// Compact JSON with snake_case keys in record order; empty optional fields are
// left out. Whole-number doubles are written without a fraction ("24", not "24.0").
std::string toJSON(const Host& host);
core::Result<Host> hostFromJSON(std::string_view text);

// "2x NVIDIA A100 (80.00 GB VRAM)" style one-liner; "None detected ..." without GPUs.
std::string FormattedGPUSummary(const Host& host);
// "32.00 GB RAM (DDR5 - 2-Channel - 2 Modules - 5600 MT/s)"; "Unknown" without RAM.
std::string FormattedMemorySummary(const Host& host);

// "NVIDIA", "AMD", "Intel", "Apple" or "Unknown" for an adapter or GPU name.
std::string gpuVendor(std::string_view name);
// The distinct vendors of the given adapter names, in the fixed order NVIDIA, AMD,
// Intel, Apple, Unknown, joined by "/".
std::string joinVendors(const std::vector<std::string>& names);

// The one seam for "scan this machine" in every table of replaceable
// operations: production passes ScanHost (hardware/scan.h), tests a function
// returning a fixed record.
using HostScanFunc = std::function<core::Result<Host>()>;

}  // namespace korvanta::hardware
