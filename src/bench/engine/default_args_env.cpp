// Production wiring of the argument builders' outside world.
#include "appdirs/appdirs.h"
#include "bench/engine/launch_args.h"
#include "hardware/scan.h"
#include "hardware/visible.h"

namespace korvanta::bench {

// The closures hold copies of what they need from s, so the table may outlive it. The host is
// scanned anew on each call.
ArgsEnv argsEnvFor(const settings::Settings& s) {
  return ArgsEnv{
      .scanHost = [] { return hardware::ScanHost(); },
      .visibleGPUCount = [visible = s.cudaVisibleDevices](
                             int physical) { return hardware::VisibleGPUCount(physical, visible); },
      .modelStorageDir = [s] { return appdirs::ModelStorageDir(s); },
  };
}

// Built once, on first use, from default settings; the reference stays valid afterwards.
const ArgsEnv& defaultArgsEnv() {
  static const ArgsEnv env = argsEnvFor(settings::Settings{});
  return env;
}

}  // namespace korvanta::bench
