// The power command: measure for a short time and print both averages.
#include <fmt/core.h>

#include <cmath>

#include "bench/power/power.h"
#include "core/flags.h"
#include "core/strings.h"

namespace korvanta::bench {

// Sums number-and-unit pairs in nanoseconds: "1h2m" is 3600e9 + 120e9. A sign is accepted just
// once, at the front, and applies to the whole sum.
core::Result<std::chrono::nanoseconds> parseGoDuration(std::string_view text) {
  const std::string orig(text);
  auto bad = [&] {
    return core::fail(core::errorf("time: invalid duration {}", core::quote(orig)));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    // Digits and points are taken as the number and everything up to the next digit or point as
    // the unit. An exponent is therefore refused: "1e3s" reads as 1 with the unknown unit "e".
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return bad();
    auto num = core::parseDouble(s.substr(0, i));
    if (!num) return bad();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale = 0;
    // Microseconds have two non-ASCII spellings because the micro sign and the Greek letter mu
    // look alike but are different characters.
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else if (unit.empty())
      return core::fail(core::errorf("time: missing unit in duration {}", core::quote(orig)));
    else
      return core::fail(core::errorf("time: unknown unit {} in duration {}", core::quote(unit),
                                     core::quote(orig)));
    total += static_cast<long double>(*num) * scale;
  }
  // The limit is about 292 years, the reach of a signed 64-bit nanosecond count.
  if (total > 9.2233720368547758e18L) return bad();
  auto ns = static_cast<long long>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

// Returns 2 for bad arguments, 1 when measuring is not configured or gives no system figure, and 0
// otherwise. Arguments are checked first, so a bad duration is reported even without a measure
// function.
int runPowerCommand(const core::Context& ctx, const PowerMeasureFunc& measure,
                    const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  core::FlagSet fs("power");
  fs.setOutput(err);
  std::string* durationText = fs.String("duration", "1s", "power sampling duration");
  bool* asJSON = fs.Bool("json", false, "print JSON using upload field names");
  // Set before parsing so that the text is in place when a flag is rejected.
  fs.setUsage([&] {
    err << "Usage of power:\n"
        << "  -duration duration\n    \tpower sampling duration (default 1s)\n"
        << "  -json\n    \tprint JSON using upload field names\n";
  });
  if (!fs.parse(args)) return 2;
  auto duration = parseGoDuration(*durationText);
  if (!duration) {
    err << fmt::format("invalid value {} for flag -duration: parse error\n",
                       core::quote(*durationText));
    fs.printUsage();
    return 2;
  }
  if (duration->count() <= 0) {
    err << "--duration must be greater than zero\n";
    return 2;
  }
  if (!measure) {
    err << "power measurement is not configured\n";
    return 1;
  }
  // Rounding up keeps a tiny duration positive: 300 ns becomes 1 ms. Truncation would give 0,
  // which MeasurePower replaces with a full second.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*duration);
  const PowerMeasurement m = measure(ctx, ms);
  if (*asJSON) {
    out << toJSON(m) << "\n";
  } else {
    if (m.SystemAvailable) {
      out << fmt::format("System/CPU power: {:.2f} W (performance.systemPowerWattsAvg)\n",
                         m.SystemPowerWattsAvg);
    } else {
      out << fmt::format("System/CPU power: unavailable ({})\n", m.SystemDetail);
    }
    if (m.GPUAvailable) {
      out << fmt::format("GPU power: {:.2f} W (performance.gpuPowerWattsAvg)\n",
                         m.GPUPowerWattsAvg);
    } else {
      out << fmt::format("GPU power: unavailable ({})\n", m.GPUDetail);
    }
  }
  // A missing GPU figure does not affect the exit code. The output, JSON included, has already
  // been written when this returns 1.
  return m.SystemAvailable ? 0 : 1;
}

}  // namespace korvanta::bench
