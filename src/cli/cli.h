/*
 * Declares the command-line entry, whose caller supplies the context, arguments and both output
 * streams.
 */
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"

namespace korvanta::cli {
int RunContext(const core::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);
}  // namespace korvanta::cli
