// The production operation table of the benchmark: executable lookup with
// fallbacks into the product's own engine environments, engine versions,
// engine installs, model downloads and managed engine servers.
#pragma once

#include <functional>
#include <ostream>

#include "bench/runner.h"
#include "core/error.h"
#include "hardware/host.h"

namespace korvanta::bench {

// What the production table reaches outside itself.
struct DefaultRunnerOptions {
  // Outside addresses, the visible GPUs and the proxy switch (default: the
  // build's defaults).
  settings::Settings settings;
  // Standard error of the program: install output, notes, default echo writer.
  std::ostream* err = nullptr;
  // The machine (default: a fresh host scan).
  hardware::HostScanFunc scanHost;
  // The command's context: every probe, version check and install the table
  // runs ends with it (an interrupt), so nothing is left running.
  core::Context ctx = core::Context::background();
};

Runner DefaultRunner(const settings::Settings& s, std::ostream& err);
Runner DefaultRunner(const DefaultRunnerOptions& options);

}  // namespace korvanta::bench
