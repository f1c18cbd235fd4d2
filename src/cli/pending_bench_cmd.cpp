// Placeholder until the bench command lands; replaced by bench_cmd.cpp.
#include "cli/commands.h"

namespace korvanta::cli {

int benchCommand(const Runner&, const core::Context&, const Args&, std::ostream&,
                 std::ostream& err) {
  err << "bench is not configured\n";
  return 1;
}

}  // namespace korvanta::cli
