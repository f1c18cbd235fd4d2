// Waiting for an inference server to serve its model list, while watching its
// captured output so that a server that already failed is reported at once with
// the line that explains it instead of after the start-up time limit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace korvanta::bench {

struct Input;

// The server's captured output so far; empty when the product did not start it.
// It may be called from a helper thread while a poll is in flight (never from two
// threads at once).
using OutputSource = std::function<std::string()>;

// Per-request timeout the orchestration polls with.
inline constexpr std::chrono::milliseconds kReadinessRequestTimeout{120000};

// 900 s for large or quantized models, else 300 s.
std::chrono::seconds startupReadinessTimeout(const Input& in);

// Polls base + "/models" (base ends in "/v1") once a second until it lists at
// least one model; returns the advertised IDs in order. requestTimeout bounds each
// poll.
core::Result<std::vector<std::string>> waitForModels(const core::Context& ctx,
                                                     std::chrono::milliseconds requestTimeout,
                                                     const std::string& base);
core::Result<std::vector<std::string>> waitForModelsWithStartupOutputTimeout(
    const core::Context& ctx, std::chrono::milliseconds requestTimeout, const std::string& base,
    const OutputSource& output, std::chrono::steady_clock::duration limit);

// A start-up failure visible in the output, or none while the server may still be
// starting.
std::optional<core::Error> capturedVLLMStartupError(const OutputSource& output);

// The line that explains a failed start: a failure to bind a port, as "port
// 8000 is in use by another program"; else the lowest exception line, else the
// lowest engine failure phrase, from the start of the match, at most 500 bytes
// (+ "...").
std::optional<std::string> vllmStartupRootCause(std::string_view output);

// The error after polling gave up (deadline or cancellation), explained by the
// output when it can be.
core::Error vllmReadinessError(const std::optional<core::Error>& last, const OutputSource& output);

// What was started, so that a refused option can be named with the engine
// version found.
struct EngineStart {
  std::string engine;             // "llama-server"; "" unknown
  std::string version;            // as detected, "" unknown
  std::vector<std::string> args;  // the engine's arguments
};

// The error of a server whose own process ended while it was starting, named
// with its exit and explained by its output, in this order: a root-cause line
// ("inference server startup failed: LINE (server exited: exit status 1)");
// an argument the engine refused, with its option and the engine's version
// ("... startup failed: llama-server (version b4748 (c392e5094)) refused
// option \"--flash-attn on\": error: invalid argument: on (server exited: ...)");
// the lines that carry a cause (binding, invalid arguments, memory, missing
// files, permissions: "... server exited (exit status 1); startup output: L1 |
// L2"); else the last line that is not routine ("...; last startup output:
// LINE"). The exit stays the cause.
core::Error serverExitedError(const core::Error& exit, const OutputSource& output,
                              const EngineStart& started = {});

// The advertised name to request: the first candidate equal to an advertised ID,
// then the first equal ignoring case (advertised spelling).
core::Result<std::string> selectServedModelName(std::string_view configured,
                                                const std::vector<std::string>& candidates,
                                                const std::vector<std::string>& advertised);

// vLLM's start-up rejection for too little free GPU memory.
struct VLLMMemoryRejection {
  std::string device;
  double freeGiB = 0;
  double totalGiB = 0;
  double utilization = 0;
};
std::optional<VLLMMemoryRejection> parseVLLMMemoryRejection(std::string_view output);

// Output with terminal escape sequences removed.
std::string stripTerminalEscapes(std::string_view output);

}  // namespace korvanta::bench
