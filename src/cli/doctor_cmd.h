// The doctor command and the environment report it shares with the bench
// command: the findings of doctor::diagnose printed as coloured lines while
// they are made, the summary, and the repairs behind --auto-fix-deps.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "doctor/diagnose.h"
#include "hardware/host.h"

namespace korvanta::cli {

struct Runner;

// The doctor's repairs behind --auto-fix-deps; an absent one fails the repair.
struct DoctorRepairs {
  std::function<core::Status(std::ostream& w, std::string_view modelSource,
                             std::string_view engineType, bool cpuOnlyAllowed,
                             const hardware::Host& host)>
      fixDependencies;
  std::function<core::Status(std::ostream& w, std::string_view engineType,
                             const hardware::Host& host)>
      fixEngineDependency;
};

// This machine's repairs, answering their prompts from the runner's input.
DoctorRepairs machineRepairs(const Runner& r, const core::Context& ctx);
// The runner's repairs when it has them, else this machine's.
DoctorRepairs repairsFor(const Runner& r, const core::Context& ctx);

// The repairs behind --auto-fix-deps with their progress lines: the dependency
// repair, then the engine's own setup (which only warns). False when the
// dependency repair failed.
bool autoFixDependencies(std::ostream& out, const DoctorRepairs& repairs,
                         std::string_view modelSource, std::string_view engineType,
                         bool cpuOnlyAllowed, const hardware::Host& host);

// The doctor command with the given repairs; doctorCommand passes this machine's.
int runDoctor(const Runner& r, const core::Context& ctx, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err, const DoctorRepairs& repairs);

// The environment check as the doctor prints it to w: the title, each finding
// as it is made, the summary. True when the environment can run a benchmark
// (possibly with warnings); a check cut short by ctx prints no summary and is
// false.
bool diagnose(const core::Context& ctx, std::ostream& w, const doctor::DiagnoseRequest& request);

}  // namespace korvanta::cli
