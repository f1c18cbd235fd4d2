// Pieces the `vorn` subcommand files share: the wizard's entry, the missing
// address messages, duration flags and the waits' HTTP client and checks.
#pragma once

#include <chrono>
#include <initializer_list>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/vorn/vorn_cmd.h"
#include "core/flags.h"
#include "vornex/manager/manager.h"

namespace korvanta::cli {

// `vorn install` and `vorn configure` (word): the wizard; returns the exit code.
int runVornexWizard(const core::Context& ctx, const VornexModelLister& lister,
                    std::string_view word, const std::vector<std::string>& args, std::istream& in,
                    std::ostream& out, const vornex::vornexManager& m, std::ostream& err);

}  // namespace korvanta::cli

namespace korvanta::cli::vorn_detail {

// The network addresses have no built-in default; a subcommand that needs one
// names the setting (the model API's message is vornex::kModelsAddressUnset).
inline constexpr std::string_view kNoServerURL =
    "the worker network's server address is not set; set VORN_SERVER_URL or pass --server-url";

// A subcommand's flags did not parse; the flag set has printed why and its
// usage, and the command exits 2.
const core::Error& ErrFlagUsage();

// A text from the network as printed: as it is, or quoted with escapes when it
// holds a control character (a model name must not drive the terminal).
std::string displayText(std::string_view text);

// Trimmed value of the first of the two variables in the manager's environment
// that has one; "" when neither does.
std::string envWithFallback(const vornex::vornexManager& m, std::string_view primary,
                            std::string_view fallback);

// Duration flags are string flags read as Go durations ("15m", "90s"); their
// usage lines read like Go's ("-timeout duration ... (default 15m0s)").
void useDurationUsage(core::FlagSet& fs, std::ostream& err,
                      std::initializer_list<std::string_view> durationFlags);
// The flag's value as a duration; an invalid one prints Go's message and the
// usage and gives nullopt (exit 2).
std::optional<std::chrono::nanoseconds> parseDurationFlag(const core::FlagSet& fs,
                                                          std::string_view name,
                                                          const std::string& text,
                                                          std::ostream& err);

// The HTTP client of the readiness probes (loopback; each probe is bounded).
vornex::HTTPClient probeHTTPClient();

// With a managed model service under systemd: fails once the model unit has
// failed, so a wait does not outlast a crashed vLLM. Empty where no service
// manager can tell.
VornexWaitCheck modelServiceFailureCheck(const vornex::vornexManager& m);

}  // namespace korvanta::cli::vorn_detail
