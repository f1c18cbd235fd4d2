// GPU runtime scans through the vendor tools, and the whole-host scan. Every
// caller gets a fresh scan; nothing is cached.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/process.h"
#include "hardware/host.h"

namespace korvanta::hardware {

// How the scans reach external tools; tests replace both.
struct Tools {
  // Path of an executable on the search path; an error when absent.
  core::LookPathFunc lookPath;
  std::function<core::CommandOutput(const core::Context&, const core::Command&)> run;
};
// A GPU or host tool that has not answered by then is hung (a wedged driver
// makes nvidia-smi block forever); the scan goes on without it.
inline constexpr std::chrono::seconds kProbeTimeLimit{30};
// The real tools, each run bounded by kProbeTimeLimit within the caller's context.
Tools defaultTools();

// A plain command line for a tool on the search path.
core::Command toolCommand(std::string program, std::vector<std::string> args);

// Pure parsers of the vendor tools' output.
// nvidia-smi --query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits
core::Result<Host> ParseNvidiaSMI(std::string_view text);
// rocm-smi --showproductname --showmeminfo vram --csv
core::Result<Host> ParseROCmSMICSV(std::string_view output);
// A rocm-smi memory cell in GB: a bare number up to 1e9 is GB already, anything
// else is an amount with an optional unit ("68702699520", "16384 MB").
core::Result<double> parseAMDMemoryValue(std::string_view cell);

core::Result<Host> ScanNVIDIA();
core::Result<Host> ScanNVIDIA(const core::Context& ctx, const Tools& tools);
core::Result<Host> ScanAMD();
core::Result<Host> ScanAMD(const core::Context& ctx, const Tools& tools);

// The CUDA version from the header of plain `nvidia-smi` output
// ("CUDA Version: 12.4"), "" when it reports none.
std::string parseCUDAVersion(std::string_view text);

// The GPU part of a host scan: nvidia-smi when present, else rocm-smi. A missing
// or failing tool gives a record with GPUModel "None" and the reason in
// GPURuntimeError, never an error. With readCUDAVersion, a successful NVIDIA
// scan also takes the CUDA version from plain nvidia-smi output.
Host scanGPURuntime(const core::Context& ctx, const Tools& tools, const std::string& os,
                    bool readCUDAVersion = false);

// Completes the adapter fields from the operating system's inventory; when the
// inventory saw nothing but the runtime did, the runtime's view is used.
void applyAdapterInventory(Host& host, int count, const std::string& vendors);

// The machine this program runs on. Always returns a record; the error is kept
// for callers that treat a scan as fallible.
core::Result<Host> ScanHost();
// The same bound to the command's context: an interrupt ends the tools it runs.
core::Result<Host> ScanHost(const core::Context& ctx);

// Logical CPUs this process may run on.
int usableCPUCount();
// "linux", "windows", "darwin", ...
std::string runtimeOS();

}  // namespace korvanta::hardware
