// The local web server behind `serve` and `gui`: a JSON API over the result
// store, the host and tool check, the fit table, the host's results-service key,
// the live benchmark log and the dashboard pages.
//
// The server knows nothing of the command line: whatever it needs from there
// (the host scan, the registry, the doctor's probes, the benchmark run) arrives
// as operations in Options, and every outside address is
// a plain value the command fills in. An absent operation makes its route
// report that it is not configured.
//
// Every local user and any web page the user opens can send requests to
// loopback, so beyond the loopback-only listener the routes that read a secret
// or start work answer only to the launch token (access.h), every request must
// name this server in its Host header (a hostile DNS name pointed at 127.0.0.1
// is refused), requests that change state or start work must not come from
// another page, request heads and bodies are bounded, and the probes a request
// starts end at a time limit or with the server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "doctor/probes.h"
#include "hardware/host.h"
#include "hardware/scan.h"
#include "models/model.h"
#include "store/store.h"

namespace korvanta::server {

class LogBroker;
class vornexController;

// Query parameters of a dashboard benchmark run, defaults applied.
struct RunBenchRequest {
  std::string Model;
  std::string Quant;
  std::string Source;
  std::string Engine;
  bool Submit = false;
  bool Quick = false;
  bool Adaptive = true;
  std::string APIKey;
  bool SaveKey = true;
  std::string StorageDir;
  std::string WorkloadProfile;
  double InputPrice = 0;
  double OutputPrice = 0;
  double GPUCost = 0;
  double Utilization = 60;  // percent
  std::string InOutRatio = "1:1";
};

// Reads the run parameters from a query (name -> first value).
RunBenchRequest parseRunBenchRequest(
    const std::function<std::string(const std::string& name)>& param);

// Largest request head (request line and headers), and the time a connection
// has to send it.
inline constexpr size_t kMaxHeaderBytes = 64u << 10;
inline constexpr std::chrono::seconds kHeaderTimeout{5};

struct Options {
  // Roots of the three sites the reachability check contacts.
  std::string HuggingFaceURL = "https://huggingface.co";
  std::string ModelScopeURL = "https://modelscope.cn";
  std::string ResultsServiceURL;

  // The host's results-service key file (korvanta-key.json).
  std::string KeyFile;
  // "windows" shows a folder dialog for the folder picker; elsewhere there is none.
  std::string OS;

  hardware::HostScanFunc ScanHost;
  std::function<core::Result<models::Registry>()> LoadRegistry;
  // The results service's community models.
  std::function<core::Result<std::vector<models::Model>>(const core::Context&)>
      FetchUnofficialModels;
  // What the host and tool check and the reachability check ask of the
  // machine: the doctor's probes (doctor::machineProbes in production).
  doctor::Probes Doctor;
  // The application's model storage directory (default of a run's storageDir).
  std::function<core::Result<std::string>()> ModelStorageDir;
  // The body of a dashboard run: runs to completion on its own thread and
  // writes its log to standard error, which the capture brings to the stream.
  std::function<void(const core::Context& ctx, const RunBenchRequest& req)> RunBench;

  // Where handler warnings go (the process's standard error); null discards.
  std::ostream* Err = nullptr;
  // Fan-out of the live log; null means the process broker.
  LogBroker* Broker = nullptr;
  // Start the standard-error capture with the server (the commands do; tests
  // that share the process's standard error do not).
  bool CaptureStderr = false;
  // Whether the dashboard shows the worker-network tab.
  bool VornexEnabled = false;
  // Behind the worker-network routes, which exist only while VornexEnabled;
  // null makes them report that the controller is not configured.
  std::shared_ptr<vornexController> Vornex;
  // Worker threads; each open log stream holds one. A quarter of them at most
  // run the routes that probe the machine or the network.
  int Threads = 32;

  // The launch token the routes that matter ask for (access.h); empty makes
  // the server draw one. Token() tells it.
  std::string Token;
  // The limit of every probe a route starts (engine and Python versions,
  // reachability): a hung tool makes that answer say "timed out".
  std::chrono::milliseconds ProbeTimeLimit{hardware::kProbeTimeLimit};
  // The time a connection has to send its request head.
  std::chrono::milliseconds HeaderTimeout{kHeaderTimeout};
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a loopback address (port 0 picks one). Non-loopback addresses are
  // refused as in validateLoopbackBind.
  core::Status Listen(std::string_view address);
  // The bound address as "host:port" with the real port; empty before Listen.
  std::string Addr() const;
  // Serves until Stop or until ctx ends; needs Listen first.
  core::Status Serve(const core::Context& ctx);
  // Listen and Serve.
  core::Status ListenAndServe(const core::Context& ctx, std::string_view address);
  // Ends Serve; safe from any thread, more than once, and before Serve.
  void Stop();
  // The launch token.
  const std::string& Token() const;
  // The address that lets a browser in: "http://ADDR" + path + "?token=TOKEN".
  std::string OwnerURL(std::string_view path) const;

  struct Impl;

 private:
  friend std::unique_ptr<Server> New(store::DB& db, Options opts);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The server over an open store (which must outlive it), with every route
// registered.
std::unique_ptr<Server> New(store::DB& db, Options opts);

// The host key file: the user's stored key ("" when missing, unreadable or a
// guest key the program obtained itself), and a
// fresh file (0600, folder 0700) with the key and the time of writing.
std::string readHostKey(const std::string& path);
core::Status writeHostKey(const std::string& path, std::string_view key);

// Parses the embedded pages (once per process). The commands call it before
// they serve, so that a page that does not parse stops the program at start.
core::Status ParsePages();

// Largest accepted request bodies.
inline constexpr size_t kMaxResultBody = 1u << 20;
inline constexpr size_t kMaxKeyBody = 4u << 10;

}  // namespace korvanta::server
