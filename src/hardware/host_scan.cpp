/*
 * Binds the scans to the real machine. The overloads without a context supply a background one,
 * the GPU scans also take the real tools, and the host scan gets its platform scanner at compile
 * time.
 */
#include "core/env.h"
#include "hardware/linux.h"
#include "hardware/scan.h"
#include "hardware/windows.h"

namespace korvanta::hardware {

Tools defaultTools() {
  return Tools{
      core::systemLookPath,
      [](const core::Context& ctx, const core::Command& cmd) {
        // The limit starts anew for each run, so two hung tools in one scan can hold it up for 60
        // seconds, not 30.
        return core::run(core::Context::withTimeout(ctx, kProbeTimeLimit), cmd);
      },
  };
}

core::Result<Host> ScanNVIDIA() { return ScanNVIDIA(core::Context::background(), defaultTools()); }

core::Result<Host> ScanAMD() { return ScanAMD(core::Context::background(), defaultTools()); }

core::Result<Host> ScanHost() { return ScanHost(core::Context::background()); }

core::Result<Host> ScanHost(const core::Context& ctx) {
#if defined(_WIN32)
  return scanWindows(ctx, nativeWindowsPlatform());
#elif defined(__linux__)
  return scanLinux(ctx, LinuxScanOptions{});
#else
  // No platform scanner here yet: what the GPU tools and the process can tell.
  Host h = scanGPURuntime(ctx, defaultTools(), runtimeOS());
  applyAdapterInventory(h, 0, "");
  h.CPUCores = usableCPUCount();
  return h;
#endif
}

}  // namespace korvanta::hardware
