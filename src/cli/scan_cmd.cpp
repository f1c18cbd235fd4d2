/*
 * Prints what the runner's hardware scan finds, as labelled text lines or, when the first argument
 * is --json, as JSON. A scan that is absent or fails ends with exit code 1 and a message on err.
 */
#include <fmt/core.h>

#include "cli/commands.h"
#include "hardware/host.h"

namespace korvanta::cli {

void printHostSummary(const hardware::Host& h, std::ostream& out) {
  out << fmt::format("GPU: {} x{}\n", h.GPUModel, h.GPUCount);
  if (h.TotalVRAMGB > 0) {
    out << fmt::format("VRAM: {:.0f}GB per GPU / {:.0f}GB total\n", h.VRAMGBPerGPU, h.TotalVRAMGB);
  } else {
    out << fmt::format("VRAM: {:.0f}GB per GPU\n", h.VRAMGBPerGPU);
  }
  // Either value is enough for the line: an empty model with 8 cores prints "unknown (8 cores)".
  if (!h.CPUModel.empty() || h.CPUCores > 0) {
    out << fmt::format("CPU: {} ({} cores)\n", h.CPUModel.empty() ? "unknown" : h.CPUModel,
                       h.CPUCores);
  }
  if (h.RAMGB > 0) out << fmt::format("RAM: {:.0f}GB\n", h.RAMGB);
  if (!h.OS.empty()) out << fmt::format("OS: {}\n", h.OS);
  if (!h.DriverVersion.empty()) out << fmt::format("Driver: {}\n", h.DriverVersion);
}

int scanCommand(const Runner& r, const Args& args, std::ostream& out, std::ostream& err) {
  if (!r.ScanHost) {
    err << "hardware scan is not configured\n";
    return 1;
  }
  auto host = r.ScanHost();
  if (!host) {
    err << host.error().message() << "\n";
    return 1;
  }
  if (!args.empty() && args[0] == "--json") {
    out << hardware::toJSON(*host) << "\n";
    // A failed write gives exit code 1, so that a script does not take cut-off JSON for a full
    // result.
    if (outputFailed(out, err, "write JSON")) return 1;
    return 0;
  }
  printHostSummary(*host, out);
  return 0;
}

}  // namespace korvanta::cli
