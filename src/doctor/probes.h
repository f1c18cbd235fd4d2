// The small reads of the machine the environment check is made of: where an
// engine or download tool is, its version, a working Python, whether a site
// answers, the CUDA toolkit, ninja, and the variables an engine probe needs.
// The ones the dashboard shares with the doctor are also members of Probes, so
// that both are tested against the same fakes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "hardware/host.h"

namespace korvanta::doctor {

// Engine and model-tool lookup as the benchmark does it: the search path, then
// the managed virtual environments under the home directory.
core::Result<std::string> lookUpEngineExecutable(const std::string& name);

// The version the engine executable at path reports; "" when it cannot be
// determined. name is the executable's name ("vllm", "sglang", "llama-server",
// ...): SGLang is asked with "version", every other with "--version". The host
// decides vLLM's CPU settings.
std::string engineVersionAt(const core::Context& ctx, const std::string& name,
                            const std::string& path, const hardware::Host& host);
// engineVersionAt of the executable the lookup finds for name.
std::string detectEngineVersionLocally(const core::Context& ctx, const std::string& name,
                                       const hardware::Host& host);

struct Reachability {
  bool reachable = false;
  std::chrono::milliseconds latency{0};  // 0 when unreachable
};
// A TCP connection to "host:port" within 4 seconds (or until ctx ends), closed
// at once.
Reachability checkHostConnectivity(const core::Context& ctx, std::string_view hostPort);

// "host:port" of a service's base URL; a URL without a port gets 443 for https
// and 80 otherwise. Empty when the URL names no host.
std::string probeAddress(std::string_view url);

// What the checks shared with the dashboard ask of the machine. Tests replace
// members; an empty member is "not configured", and what it would have found
// counts as missing or unreachable.
struct Probes {
  // Engines and download tools (lookUpEngineExecutable).
  core::LookPathFunc lookPath;
  // The first working Python >= 3.9 for the operating system
  // (resolveWorkingPython).
  std::function<core::Result<std::string>(const core::Context& ctx, std::string_view os)>
      findPython;
  // The version of the engine executable found at path (engineVersionAt).
  std::function<std::string(const core::Context& ctx, const std::string& name,
                            const std::string& path, const hardware::Host& host)>
      engineVersion;
  // Whether "host:port" answers (checkHostConnectivity).
  std::function<Reachability(const core::Context& ctx, std::string_view hostPort)> reach;
};

// This machine's probes: the functions named above.
Probes machineProbes();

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

}  // namespace korvanta::doctor
