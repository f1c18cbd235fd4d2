// Placeholder until the power command lands; replaced by power_cmd.cpp.
#include "cli/commands.h"

namespace korvanta::cli {

int powerCommand(const Runner&, const core::Context&, const Args&, std::ostream&,
                 std::ostream& err) {
  err << "power measurement is not configured\n";
  return 1;
}

}  // namespace korvanta::cli
