// The Windows host scan, written against a small platform interface so that its
// decisions run (and are tested) anywhere; the native calls live behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "hardware/host.h"
#include "hardware/linux.h"
#include "hardware/scan.h"

namespace korvanta::hardware {

struct WindowsPlatform {
  Tools tools = defaultTools();
  std::function<int()> usableCPUs = usableCPUCount;
  // ProcessorNameString of the first CPU, as stored; nullopt on any failure.
  std::function<std::optional<std::string>()> processorName;
  // Total physical memory in bytes; nullopt on failure.
  std::function<std::optional<uint64_t>()> totalPhysicalBytes;
};
// The native implementation; built on Windows only.
WindowsPlatform nativeWindowsPlatform();

// Video controller names as PowerShell lists them, one per line.
AdapterInventory parseVideoControllerNames(std::string_view output);
AdapterInventory readWindowsVideoControllers(const core::Context& ctx, const Tools& tools);

Host scanWindows(const core::Context& ctx, const WindowsPlatform& platform);

}  // namespace korvanta::hardware
