// "korvanta power": samples system and GPU power for a short time.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/power.h"
#include "core/context.h"

namespace korvanta::cli {

int powerCommand(
    const core::Context& ctx,
    std::function<bench::PowerMeasurement(const core::Context&, std::chrono::milliseconds)> measure,
    const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return bench::runPowerCommand(ctx, measure, args, out, err);
}

}  // namespace korvanta::cli
