// A child whose output a person watches while it runs: package managers,
// installers, the creation of an environment, a connector in the foreground.
// Its output reaches the caller's writer chunk by chunk and is flushed at once,
// so a slow step is seen working. The callers differ only in what surrounds
// the output (a command line announced first, the end of the output kept for
// the error report, standard error kept apart, a terminal handed over); those
// are the options.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace korvanta::core {

struct StreamOptions {
  // Written to the writer, and flushed, before the child starts
  // ("   $ apt-get update\n").
  std::string announce{};
  // Where standard error goes on its own. Null: both streams go to the one
  // writer, in the order the child wrote them.
  std::ostream* err = nullptr;
  // How many bytes of the end of the output the result keeps for an error
  // report; 0 keeps nothing. Hours of progress bars must not pile up.
  std::size_t keepTail = 0;
  // When the writer is the program's own terminal, the child writes to that
  // terminal itself (download tools draw their progress bars only on one);
  // nothing is streamed or kept then.
  bool handOverTerminal = false;
};

struct StreamedRun {
  Status status;     // as core::run reports it
  std::string tail;  // the last keepTail bytes of the output
};

// Runs cmd to completion (or the end of ctx) and copies its output to w as it
// arrives; w may be null when only the tail is wanted. The writers are used
// from the child's reader threads, one at a time, and never after the return.
StreamedRun runStreamed(const Context& ctx, Command cmd, std::ostream* w,
                        const StreamOptions& options = {});

}  // namespace korvanta::core
