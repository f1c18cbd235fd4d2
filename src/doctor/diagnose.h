// The environment check shared by the doctor and the bench command: a coloured
// report of what the machine offers a benchmark, and one verdict. The check is
// not read-only: it creates a missing managed virtual environment and applies the
// engines' small compatibility repairs on the way.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/repair/python_env.h"
#include "core/error.h"
#include "core/process.h"
#include "hardware/host.h"
#include "settings/settings.h"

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

// What the environment check is asked to judge. Every member has an initializer
// so that callers name only what they set.
struct DiagnoseRequest {
  // A server the user already runs: the engine section is skipped and a missing
  // Python is no failure.
  std::string endpoint{};
  // Whether the run will download a model (the doctor always expects it).
  bool downloadsExpected = true;
  // "huggingface", "hf", "modelscope" or another word; any case
  // (domain/model_source.h).
  std::string modelSource{};
  // Probed when non-empty.
  std::string resultsServiceURL{};
  hardware::Host host{};
  // Any spelling of an engine (domain/engine.h); an unknown name is looked up
  // as an executable of that name.
  std::string engineType{};
  // Whether a CPU-only vLLM/SGLang environment may be created.
  bool cpuOnlyAllowed = false;
  // The hubs probed and the GPUs CUDA_VISIBLE_DEVICES leaves to the engines.
  settings::Settings settings{};
};

// True when the environment can run a benchmark (possibly with warnings).
bool diagnose(const core::Context& ctx, std::ostream& w, const DiagnoseRequest& request);

// One "Fix:" line for a GPU whose driver or runtime is unusable.
void printGPURuntimeGuidance(std::ostream& w, const hardware::Host& host);

// Engine and model-tool lookup as the benchmark does it: the search path, then
// the managed virtual environments under the home directory.
core::Result<std::string> lookUpEngineExecutable(const std::string& name);

// The engine's version as it reports it; "" when it cannot be determined. The
// host decides vLLM's CPU settings.
std::string detectEngineVersionLocally(const core::Context& ctx, const std::string& name,
                                       const hardware::Host& host);

struct Reachability {
  std::string latency;  // "12ms"; empty when unreachable
  bool reachable = false;
};
// A TCP connection to "host:port" within 4 seconds, closed at once.
Reachability checkHostConnectivity(std::string_view hostPort);

// "host:port" of a service's base URL; a URL without a port gets 443 for https
// and 80 otherwise. Empty when the URL names no host.
std::string probeAddress(std::string_view url);

// python.exe beside the engine executable when present, else python there.
std::string enginePythonPath(std::string_view engineExecutable);

// ninja on the search path, else inside the managed environment.
std::pair<std::string, bool> detectNinjaPath(std::string_view venvDir, std::string_view os);

// {} -> "", {3} -> "3", {0,1,2,3} -> "0..3", {0,2,5} -> "0,2,5".
std::string formatIndexRange(const std::vector<int>& indices);

// The CUDA toolkit directory, "" when none is installed.
std::string detectCUDAHome();

// Variables a child gets whatever the inherited environment says.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;
// LD_LIBRARY_PATH with the engine environment's bundled NCCL first; empty when
// the environment bundles none.
EnvOverrides preferVenvNCCLLibrary(std::string_view engineExecutable);
// What vLLM needs to start on a host without GPUs.
EnvOverrides vllmCPUEnvironment();

}  // namespace korvanta::cli
