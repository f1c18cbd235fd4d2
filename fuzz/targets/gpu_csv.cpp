// The GPU tools' output: nvidia-smi's CSV query, rocm-smi's CSV and memory
// cells, and the CSV reader under both.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hardware/csv.h"
#include "hardware/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanta::hardware;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseCSV(text);
  if (auto h = ParseNvidiaSMI(text); h && h->GPUCount < 0) __builtin_trap();
  if (auto h = ParseROCmSMICSV(text); h && h->GPUCount < 0) __builtin_trap();
  (void)parseAMDMemoryValue(text);
  (void)parseCUDAVersion(text);
  return 0;
}
