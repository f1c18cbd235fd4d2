/*
 * Builds a Windows host description from a PowerShell query for video controller names, a GPU
 * runtime scan and the platform's callbacks. scanWindows merges the adapter count and vendors into
 * the runtime scan's result, then fills in the CPU, OS and memory fields. A failed query or an
 * absent callback does not fail the scan.
 */
#include "hardware/windows.h"

#include "core/strings.h"

namespace korvanta::hardware {

AdapterInventory parseVideoControllerNames(std::string_view output) {
  std::vector<std::string> names;
  size_t start = 0;
  // The index runs one past the end so that a last line without a line break is still taken.
  // "A\r\nB" gives "A", an empty piece between \r and \n that is dropped, and "B".
  for (size_t i = 0; i <= output.size(); ++i) {
    if (i == output.size() || output[i] == '\r' || output[i] == '\n') {
      std::string line = core::trim(output.substr(start, i - start));
      if (!line.empty()) names.push_back(std::move(line));
      start = i + 1;
    }
  }
  return AdapterInventory{static_cast<int>(names.size()), joinVendors(names)};
}

AdapterInventory readWindowsVideoControllers(const core::Context& ctx, const Tools& tools) {
  auto cmd = toolCommand(
      "powershell", {"-NoProfile", "-Command", "(Get-CimInstance Win32_VideoController).Name"});
  auto out = tools.run(ctx, cmd);
  if (!out.ok()) return {};
  return parseVideoControllerNames(out.out);
}

Host scanWindows(const core::Context& ctx, const WindowsPlatform& platform) {
  auto inventory = readWindowsVideoControllers(ctx, platform.tools);
  Host h = scanGPURuntime(ctx, platform.tools, "windows");
  applyAdapterInventory(h, inventory.count, inventory.vendors);
  h.CPUCores = platform.usableCPUs ? platform.usableCPUs() : 0;
  h.OS = "windows";
  if (platform.processorName) {
    if (auto name = platform.processorName()) h.CPUModel = *name;
  }
  if (platform.totalPhysicalBytes) {
    if (auto bytes = platform.totalPhysicalBytes()) {
      h.RAMGB = core::roundTo(static_cast<double>(*bytes) / (1024.0 * 1024.0 * 1024.0), 2);
    }
  }
  return h;
}

}  // namespace korvanta::hardware
