// Production wiring of the argument builders' outside world.
#include "appdirs/appdirs.h"
#include "bench/engine/launch_args.h"
#include "hardware/scan.h"
#include "hardware/visible.h"

namespace korvanta::bench {

const ArgsEnv& defaultArgsEnv() {
  static const ArgsEnv env{
      .scanHost = [] { return hardware::ScanHost(); },
      .visibleGPUCount = [](int physical) { return hardware::VisibleGPUCount(physical); },
      .modelStorageDir = [] { return appdirs::ModelStorageDir(); },
  };
  return env;
}

}  // namespace korvanta::bench
