// One benchmark of one model on one engine, from environment check to result,
// and the network helpers it owns.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bench/input/input.h"
#include "bench/runner.h"
#include "core/context.h"
#include "core/error.h"
#include "hardware/host.h"
#include "result/result.h"

namespace korvanta::bench {

inline constexpr std::string_view kDefaultManagedAddr = "127.0.0.1:8000";
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:8000/v1";

// Settles engine, source and quantization, provisions the engine and the model,
// walks the tuning profiles, validates the winner and builds the result. The
// caller's input is not changed. Errors: plain text, the context's error after
// cancellation, or an EnvironmentError listing what is missing.
core::Result<result::BenchmarkResult> Run(const Runner& runner, const Input& in);

// The waits and network checks of a run, replaceable so that tests need no
// clock, no hub and no real port.
struct RunOptions {
  // A TCP connection to host:port within the timeout.
  std::function<bool(const std::string& host, int port, std::chrono::milliseconds)> dial;
  // Waits (for a started service to settle); cut short by cancellation.
  std::function<void(const core::Context&, std::chrono::milliseconds)> sleep;
  // Whether the managed server could bind its address ("host:port") now, as
  // portFreeForEngine judges.
  std::function<bool(const std::string& address)> portFree;
  // The machine: for an input without host data, and as the engines will see
  // it, for their GPU arguments (default: a fresh scan each time).
  hardware::HostScanFunc scanHost;
};
RunOptions defaultRunOptions();
core::Result<result::BenchmarkResult> Run(const Runner& runner, const Input& in,
                                          const RunOptions& options);

// A TCP connection to host:port within the timeout.
bool checkHubConnectivity(const std::string& host, int port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The model hubs tested before a download (port 443 unless the endpoint
// setting names another): the settings' HF_ENDPOINT and MODELSCOPE_ENDPOINT.
struct HubAddress {
  std::string host;
  int port = 443;
};
HubAddress huggingFaceHubAddress(const settings::Settings& s);
HubAddress modelScopeHubAddress(const settings::Settings& s);

// Whether an endpoint URL ("http://127.0.0.1:8000/v1") names this machine's
// loopback ("localhost", 127.0.0.0/8, ::1); an unparsable one does not.
bool isLoopbackEndpoint(std::string_view endpoint);

// Whether a server could bind address ("host:port", "[v6]:port") right now,
// judged as the strictest engine binds: without SO_REUSEADDR, on the address
// the engine is given. A port that still has connections in TIME-WAIT is not
// free. False for an address that does not parse.
bool portFreeForEngine(const std::string& address);
// Whether something accepts TCP connections at address within the timeout.
bool serverAnswersAt(const std::string& address,
                     std::chrono::milliseconds timeout = std::chrono::seconds(1));

// The preferred loopback address when it is free (portFreeForEngine), else a
// free port on the same host.
core::Result<std::string> findAvailableLoopbackAddr(const std::string& preferred);

// The most loaded NVIDIA GPU among those visible (CUDA_VISIBLE_DEVICES as the
// settings hold it; nullopt = unset).
core::Result<gpuMemoryStatus> probeNVIDIAMemory(const core::Context& ctx,
                                                const std::optional<std::string>& visible);
// The same decision from nvidia-smi's CSV rows and CUDA_VISIBLE_DEVICES
// (nullopt = unset).
core::Result<gpuMemoryStatus> parseNVIDIAMemoryRows(std::string_view csv,
                                                    const std::optional<std::string>& visible);

}  // namespace korvanta::bench
