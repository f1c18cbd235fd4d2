// Average electrical power beside a workload: a system (CPU package) figure and
// the summed draw of all NVIDIA GPUs. Each sampler runs on its own thread and
// hands back its average when stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace korvanta::bench {

// JSON keys: systemPowerWattsAvg, gpuPowerWattsAvg, systemAvailable,
// gpuAvailable, systemDetail and gpuDetail (both omitted when empty).
struct PowerMeasurement {
  double SystemPowerWattsAvg = 0;
  double GPUPowerWattsAvg = 0;
  bool SystemAvailable = false;
  bool GPUAvailable = false;
  std::string SystemDetail;
  std::string GPUDetail;

  bool operator==(const PowerMeasurement&) const = default;
};
std::string toJSON(const PowerMeasurement& m);

// A running sampler. stop() ends sampling and returns the average in watts; it
// may be called any number of times, from any thread, and always gives the
// same value. A default-constructed sampler gives 0.
class PowerSampler {
 public:
  PowerSampler() = default;
  double stop() const;
  // Blocks until sampling ended on its own (a failed or invalid reading);
  // stop() then returns at once.
  void wait() const;

  struct State;
  explicit PowerSampler(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// A sampler that has already finished with the given average.
PowerSampler finishedPowerSampler(double watts);

// Text of one reading -> watts, or nothing when it is not a valid reading.
using PowerParser = std::function<std::optional<double>(std::string_view)>;

inline constexpr std::chrono::milliseconds kPowerSampleInterval{500};

// Runs the command back to back with a pause between runs and averages the
// valid readings; stops at the first failing run. A program that is not on the
// search path gives a sampler that always returns 0.
PowerSampler startCommandPowerSampler(const core::Context& ctx, const core::Command& cmd,
                                      PowerParser parse,
                                      std::chrono::milliseconds pause = kPowerSampleInterval);

// Sums power.draw of all GPUs from nvidia-smi on a fixed ticker; the first
// failed or invalid reading ends sampling with the average so far.
PowerSampler startNVIDIAPowerSampler(const core::Context& ctx,
                                     std::chrono::milliseconds tick = kPowerSampleInterval);

// Package energy counters of the Linux powercap interface (RAPL):
// ROOT/class/powercap/intel-rapl:N zones named "package-*". The average is the
// energy used between the first and the last good reading over that time;
// counters that wrap are followed with max_energy_range_uj.
using PowerClock = std::function<std::chrono::steady_clock::time_point()>;
PowerSampler startRAPLPowerSampler(const core::Context& ctx, const std::string& sysfsRoot,
                                   std::chrono::milliseconds tick = kPowerSampleInterval,
                                   PowerClock clock = {});

// Microjoules used between two readings of a counter that wraps at maxRange.
double raplEnergyDeltaUJ(double previous, double current, double maxRange);

// The package zones of the powercap tree under sysfsRoot.
std::vector<std::string> raplPackageZones(const std::string& sysfsRoot);

std::optional<double> parseWindowsPower(std::string_view text);
std::optional<double> parseNVIDIAPowerDraw(std::string_view text);

core::Command windowsPowerCommand();
core::Command nvidiaPowerCommand();

// The platform's system power sampler: the Win32_PowerMeter script on
// Windows, the RAPL counters under sysfsRoot on Linux.
PowerSampler startSystemPowerSampler(const core::Context& ctx,
                                     const std::string& sysfsRoot = "/sys");
// Why the system figure is missing on this platform.
std::string systemPowerUnavailableDetail(const std::string& sysfsRoot = "/sys");

// Samples both for the duration (1 s when zero or less) or until ctx ends.
PowerMeasurement MeasurePower(const core::Context& ctx, std::chrono::milliseconds duration,
                              const std::string& sysfsRoot = "/sys");

// The power command's work once the operation is known: flags, messages and
// exit code. measure may be empty ("not configured").
using PowerMeasureFunc =
    std::function<PowerMeasurement(const core::Context&, std::chrono::milliseconds)>;
int runPowerCommand(const core::Context& ctx, const PowerMeasureFunc& measure,
                    const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Go's time.ParseDuration ("1s", "1.5m", "300ms", "1h2m").
core::Result<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

}  // namespace korvanta::bench
