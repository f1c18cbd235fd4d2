// The first part of a benchmark run: the user's input completed and checked,
// before anything is installed, downloaded or started. Each step reads what the
// steps before it settled (the engine depends on the quantization, the model
// cache on the engine and the storage folder), so the steps run in one fixed
// order, listed in run_preparation.cpp.
#pragma once

#include "bench/engine/engine_checks.h"
#include "bench/input/input.h"
#include "bench/run.h"
#include "bench/runner.h"
#include "core/error.h"
#include "domain/engine.h"

namespace korvanta::bench {

// The settled input and what the rest of the run decides on.
struct PreparedRun {
  Input in;
  domain::EngineKind kind = domain::EngineKind::VLLM;
  bool custom = false;    // the user's own server command
  bool existing = false;  // an endpoint someone else runs
  bool managed = false;   // a server this run provisions and starts
  // NAME=value entries the run's managed servers get in their environment (an
  // Ollama server's models folder). The program's own environment is never
  // changed: the dashboard runs benchmarks on worker threads, and other
  // threads start children of their own.
  EnvList serverEnv;
};

// Settles the input for a run with the runner's operations and the options'
// network checks. Errors are the run's own: plain text or an EnvironmentError.
core::Result<PreparedRun> prepareRun(const Runner& r, const RunOptions& o, Input in);

}  // namespace korvanta::bench
