// "korvanta power": samples system and GPU power for a short time.
#include "bench/power/power.h"
#include "cli/commands.h"

namespace korvanta::cli {

int powerCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                 std::ostream& err) {
  return bench::runPowerCommand(ctx, r.MeasurePower, args, out, err);
}

}  // namespace korvanta::cli
