/*
 * Returns 2 for any arguments, reading nothing and writing to neither stream.
 */
#include "cli/cli.h"

namespace korvanta::cli {
int RunContext(const core::Context&, const std::vector<std::string>&, std::ostream&,
               std::ostream&) {
  return 2;
}
}  // namespace korvanta::cli
