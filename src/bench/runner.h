// The benchmark's table of replaceable operations. Run never starts a process,
// looks up an executable or sends a request except through these; the
// production table is DefaultRunner's, tests replace members.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/engine/engine_checks.h"
#include "bench/engine/managed.h"
#include "bench/input/input.h"
#include "bench/input/log.h"
#include "bench/input/metrics.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "settings/settings.h"

namespace korvanta::bench {

// The most loaded visible GPU.
struct gpuMemoryStatus {
  std::string Device;  // "cuda:N"
  double FreeGiB = 0;
  double TotalGiB = 0;
};

// The most recently started server as its own process: `ended` is cancelled
// the moment the process exits, and `status` then tells how ("exit status 3").
// A managed run measures only while its own server lives.
struct serverExitWatch {
  core::Context ended = core::Context::background();
  std::function<core::Status()> status;
};

struct Runner {
  core::LookPathFunc LookPath;
  std::function<std::string(const std::string& engineExecutable)> DetectEngineVersion;
  // The installed engine's --help text, "" when it cannot be read: which
  // spelling of an option this build takes.
  std::function<std::string(const std::string& engineExecutable)> EngineHelp;
  std::function<core::Result<std::vector<std::string>>()> InstallVLLM;
  std::function<core::Result<std::vector<std::string>>()> InstallSGLang;
  std::function<core::Result<std::vector<std::string>>(const Input&)> PullModel;
  // Starts the server the argument list names (see selectServerEngine); env
  // holds NAME=value entries set in its environment over this program's own.
  std::function<core::Result<StopFunc>(const std::vector<std::string>& args, const EnvList& env)>
      StartServer;
  std::function<core::Result<StopFunc>(const std::string& commandLine)> StartCustomServer;
  std::function<core::Result<Metrics>(const std::string& endpoint, const Input&)> RunWorkload;
  std::function<core::Result<std::string>(const std::string& preferred)> ResolveServerAddr;
  std::function<core::Result<gpuMemoryStatus>(const core::Context&)> ProbeGPUMemory;
  std::function<std::string()> LastServerOutput;
  std::function<void(LogMode, std::ostream*)> ConfigureLogging;
  // The watch of the server StartServer or StartCustomServer started last;
  // nullopt (or an empty member) when nothing is known about its process.
  std::function<std::optional<serverExitWatch>()> WatchServer;

  // The program's standard error: the benchmark log when the input names no
  // writer, and start-up hints that go to the terminal whatever the log
  // writer. Null discards them.
  std::ostream* Stderr = nullptr;

  // The hubs checked before a download and pinned as evidence, the visible
  // GPUs and the application directory. A default-constructed table has the
  // build's defaults; DefaultRunner's has the settings it was given.
  settings::Settings Settings;
};

}  // namespace korvanta::bench
