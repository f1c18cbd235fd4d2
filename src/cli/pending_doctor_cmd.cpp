// Placeholder until the doctor command lands; replaced by doctor_cmd.cpp.
#include "cli/commands.h"

namespace korvanta::cli {

int doctorCommand(const Runner&, const Args&, std::ostream&, std::ostream& err) {
  err << "doctor is not configured\n";
  return 1;
}

}  // namespace korvanta::cli
