// Building blocks shared by the repairs: prompts, shown commands, the privilege
// prefix and the report's colours. Internal to the repair library.
#pragma once

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ansi.h"
#include "core/error.h"
#include "doctor/repair/repair_env.h"

namespace korvanta::doctor::repair {

// The repair report's colours, from the program's one table.
using core::ansi::kBold;
using core::ansi::kBoldYellow;
using core::ansi::kGreen;
using core::ansi::kReset;
using core::ansi::kYellow;

// Shows question and reads one answer, lower-cased and trimmed. Callers ask only
// on a terminal.
std::string askLine(const RepairEnv& env, std::ostream& w, std::string_view question);
bool isYes(std::string_view answer);  // "y" or "yes"

// Text from an outside answer (a status line, a decoder's complaint quoting the
// body) as part of an error: control characters escaped and at most
// kMaxOutsideText bytes of it, so a hostile answer can neither forge lines nor
// make a megabyte error line.
inline constexpr size_t kMaxOutsideText = 256;
std::string outsideText(std::string_view text);

// A command as the user would type it, each argument quoted where a shell would
// need it; control characters are escaped.
std::string shellLine(const std::string& program, const std::vector<std::string>& args);

// Announces the command in the report ("   $ sudo apt-get update"), runs it to
// completion bound to env.ctx, with the repair's child variables, its standard
// output and error copied to w.
core::Status runShown(const RepairEnv& env, std::ostream& w, const std::string& program,
                      const std::vector<std::string>& args);

// The first of the names found on the search path: {name, path}; nullopt when none.
std::optional<std::pair<std::string, std::string>> firstOnPath(
    std::initializer_list<std::string_view> names);

// A system package-manager command: "sudo" and the manager when sudo is on the
// search path, the manager alone otherwise.
core::Status runPrivileged(const RepairEnv& env, std::ostream& w, const std::string& manager,
                           const std::vector<std::string>& args);

// The CUDA toolkit folder as CUDA_HOME of the repair's later commands, and its
// bin folder first on their PATH when nvcc is there.
void configureCUDAEnvironment(const RepairEnv& env, const std::string& cudaHome);

}  // namespace korvanta::doctor::repair
