/*
 * Turns the output of nvidia-smi or rocm-smi into a Host record with memory in GiB. scanGPURuntime
 * picks one tool by its presence on the path; the matching scan runs a fixed query and hands the
 * text to its parser, which skips unusable rows, takes the headline model and memory from the
 * first usable GPU and sums the memory of them all. Failures travel up as error results until
 * scanGPURuntime writes their message into the record. applyAdapterInventory expects a record
 * whose GPU count is already filled in, because it may fall back on it.
 */
#include <re2/re2.h>

#include "core/env.h"
#include "core/strings.h"
#include "hardware/csv.h"
#include "hardware/scan.h"

namespace korvanta::hardware {

namespace {

// Shared by both empty outcomes of ParseNvidiaSMI: blank output, and output in which no row was
// usable.
constexpr std::string_view kNoNvidiaRows = "nvidia-smi returned no GPU rows";

// Go's strconv.ParseFloat error text, which callers have come to see.
core::Error parseFloatError(std::string_view s) {
  return core::errorf("strconv.ParseFloat: parsing {}: invalid syntax", core::quote(s));
}

void setProcessFields(Host& h) {
  h.CPUCores = usableCPUCount();
  h.OS = runtimeOS();
}

// Reads an amount and an optional unit word and gives GiB at two decimals: "24576 MiB" becomes
// 24576 / 1024 = 24. Without a second word the unit is "B", so the amount counts as bytes.
core::Result<double> parseByteValue(std::string_view text) {
  std::string t = core::trim(text);
  if (t.empty()) return core::fail(core::errorf("empty byte value"));
  auto words = core::fields(t);
  if (words.empty()) return core::fail(core::errorf("invalid memory value {}", core::quote(t)));
  std::string first = words[0];
  if (!first.empty() && first.back() == ',') first.pop_back();
  auto amount = core::parseDouble(first);
  if (!amount) return core::fail(parseFloatError(first));
  std::string unit = words.size() > 1 ? core::toUpper(core::trim(words[1])) : "B";
  double gb;
  if (core::contains(unit, "T")) {  // "BYTES"
    gb = *amount / (1024.0 * 1024.0 * 1024.0);
  } else if (core::contains(unit, "G")) {
    gb = *amount;
  } else if (core::contains(unit, "M")) {
    gb = *amount / 1024.0;
  } else {
    gb = *amount / (1024.0 * 1024.0 * 1024.0);
  }
  return core::roundTo(gb, 2);
}

}  // namespace

core::Command toolCommand(std::string program, std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

// Expects headerless rows of name, memory in MiB and driver version, in that order. A row with
// fewer than three cells or an unreadable memory cell is skipped; the result is an error only when
// no row is left.
core::Result<Host> ParseNvidiaSMI(std::string_view text) {
  auto lines = core::split(core::trim(text), "\n");
  if (lines.empty() || core::trim(lines[0]).empty()) {
    return core::fail(core::Error(std::string(kNoNvidiaRows)));
  }
  Host h;
  double total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = core::trim(lines[i]);
    if (line.empty()) continue;
    auto parts = core::split(line, ",");
    if (parts.size() < 3) continue;
    std::string name = core::trim(parts[0]);
    auto mib = core::parseDouble(core::trim(parts[1]));
    if (!mib) continue;
    std::string driver = core::trim(parts[2]);
    double gb = *mib / 1024.0;
    // Each GPU is rounded to whole GiB, but the total adds the unrounded values. Three cards of
    // 11520 MiB (11.25 GiB) show 11 each and 34 in total, not 33.
    double rounded = core::roundTo(gb, 0);
    h.GPUs.push_back(GPUSpec{static_cast<int>(i), name, rounded, driver});
    if (h.GPUCount == 0) {
      h.GPUModel = name;
      h.VRAMGBPerGPU = rounded;
      h.DriverVersion = driver;
    }
    ++h.GPUCount;
    total += gb;
  }
  if (h.GPUCount == 0) return core::fail(core::Error(std::string(kNoNvidiaRows)));
  h.TotalVRAMGB = core::roundTo(total, 0);
  // Comes after the count and totals are set, since the summary is made from the record as it
  // stands.
  h.GPUModelSummary = FormattedGPUSummary(h);
  setProcessFields(h);
  return h;
}

// A bare number up to 1e9 is taken unchanged as GiB; a larger one is treated as bytes by
// parseByteValue, so "17163091968" gives 15.98. Cells that are not a bare number go there too.
core::Result<double> parseAMDMemoryValue(std::string_view cell) {
  std::string t = core::trim(cell);
  if (t.empty()) return core::fail(core::errorf("empty memory value"));
  if (auto v = core::parseDouble(t); v && *v <= 1e9) return *v;
  return parseByteValue(t);
}

core::Result<Host> ParseROCmSMICSV(std::string_view output) {
  auto records = parseCSV(output);
  if (!records) return core::fail(records.error());
  if (records->size() < 2) return core::fail(core::errorf("rocm-smi returned no GPU rows"));
  const auto& header = records->front();
  int productCol = -1;
  int memoryCol = -1;
  // Columns are found by header text, ignoring case, and the first match wins: a later heading
  // that also mentions memory does not replace an earlier one.
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name = core::toLower(core::trim(header[i]));
    if (productCol < 0 && core::contains(name, "product")) productCol = static_cast<int>(i);
    if (memoryCol < 0 && (core::contains(name, "vram") || core::contains(name, "memory"))) {
      memoryCol = static_cast<int>(i);
    }
  }
  if (productCol < 0 || memoryCol < 0) {
    return core::fail(core::errorf("rocm-smi csv missing product or memory columns: {}",
                                   core::formatList(header)));
  }
  Host h;
  h.DriverVersion = "ROCm";
  setProcessFields(h);
  double total = 0;
  for (size_t j = 1; j < records->size(); ++j) {
    const auto& rec = (*records)[j];
    // Short rows are dropped before either column is indexed, which would otherwise read past the
    // end of the record.
    if (static_cast<int>(rec.size()) <= productCol || static_cast<int>(rec.size()) <= memoryCol) {
      continue;
    }
    std::string product = core::trim(rec[productCol]);
    if (product.empty()) continue;
    auto mem = parseAMDMemoryValue(rec[memoryCol]);
    if (!mem || *mem == 0) continue;
    // Record 0 is the header, so j - 1 makes the first data row index 0.
    h.GPUs.push_back(GPUSpec{static_cast<int>(j - 1), product, *mem, "ROCm"});
    if (h.GPUCount == 0) {
      h.GPUModel = product;
      h.VRAMGBPerGPU = *mem;
    }
    ++h.GPUCount;
    total += *mem;
  }
  if (h.GPUCount == 0) return core::fail(core::errorf("rocm-smi returned no AMD GPU rows"));
  h.TotalVRAMGB = core::roundTo(total, 2);
  h.GPUModelSummary = FormattedGPUSummary(h);
  return h;
}

// The query flags and ParseNvidiaSMI must change together: the column order, the missing header
// and the bare MiB numbers are what the parser relies on.
core::Result<Host> ScanNVIDIA(const core::Context& ctx, const Tools& tools) {
  auto cmd = toolCommand("nvidia-smi", {"--query-gpu=name,memory.total,driver_version",
                                        "--format=csv,noheader,nounits"});
  auto out = tools.run(ctx, cmd);
  if (!out.ok()) {
    return core::fail(
        core::wrap(out.status.error(), "unsupported host: nvidia-smi is unavailable or failed"));
  }
  return ParseNvidiaSMI(out.out);
}

core::Result<Host> ScanAMD(const core::Context& ctx, const Tools& tools) {
  auto cmd = toolCommand("rocm-smi", {"--showproductname", "--showmeminfo", "vram", "--csv"});
  auto out = tools.run(ctx, cmd);
  if (!out.ok()) {
    return core::fail(
        core::wrap(out.status.error(), "unsupported host: rocm-smi is unavailable or failed"));
  }
  return ParseROCmSMICSV(out.out);
}

// Gives the dotted number after the label, such as "12.4" from "CUDA Version: 12.4", or an empty
// string when no digits follow it. The pattern is compiled once, on the first call.
std::string parseCUDAVersion(std::string_view text) {
  static const RE2 re(R"(CUDA Version\s*:\s*([0-9]+(?:\.[0-9]+)*))");
  std::string version;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &version)) return version;
  return "";
}

// Never fails: a scan error becomes a record whose model is "None" and whose GPURuntimeError holds
// the message. nvidia-smi takes precedence, and if it is on the path but fails, rocm-smi is not
// tried.
Host scanGPURuntime(const core::Context& ctx, const Tools& tools, const std::string& os,
                    bool readCUDAVersion) {
  // Starts as a failure, so this message is what remains when neither tool is on the path.
  core::Result<Host> scanned = core::fail(
      core::errorf("unsupported host: no NVIDIA, AMD ROCm, or macOS GPU detector found"));
  bool nvidia = false;
  auto onPath = [&](const char* name) { return tools.lookPath(name).has_value(); };
  if (onPath("nvidia-smi")) {
    scanned = ScanNVIDIA(ctx, tools);
    nvidia = true;
  } else if (onPath("rocm-smi")) {
    scanned = ScanAMD(ctx, tools);
  }
  if (!scanned) {
    Host h;
    h.GPUModel = "None";
    h.GPURuntimeError = scanned.error().message();
    h.OS = os;
    return h;
  }
  Host h = std::move(*scanned);
  // Replaces the value that setProcessFields stored during parsing with the caller's.
  h.OS = os;
  if (nvidia && readCUDAVersion) {
    // The version is read from the banner of a plain run, as the CSV query does not ask for it. A
    // failed run leaves it empty and keeps the scan result.
    auto plain = tools.run(ctx, toolCommand("nvidia-smi", {}));
    if (plain.ok()) h.CUDAVersion = parseCUDAVersion(plain.out);
  }
  return h;
}

void applyAdapterInventory(Host& host, int count, const std::string& vendors) {
  host.PhysicalGPUCount = count;
  host.PhysicalGPUVendor = vendors;
  // With no adapters listed, the runtime's GPUs stand in for them, and the vendor comes from the
  // first GPU's model alone.
  if (count == 0 && host.GPUCount > 0) {
    host.PhysicalGPUCount = host.GPUCount;
    host.PhysicalGPUVendor = gpuVendor(host.GPUModel);
  }
}

}  // namespace korvanta::hardware
