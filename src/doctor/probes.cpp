/*
 * Reads single facts from the machine through the search path, child processes, the environment
 * and sockets. machineProbes binds four of these reads into the Probes that the inventory
 * functions call. A version read picks its arguments and environment by engine name, runs the
 * executable and parses what it printed. A site check takes the "host:port" text that probeAddress
 * derives from a URL and tries the resolved addresses in turn. Apart from the executable lookup,
 * which returns a Result, failures come back as empty or unreachable values.
 */
#include "doctor/probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "bench/engine/cuda.h"
#include "bench/engine/engine_version.h"
#include "bench/engine/executables.h"
#include "bench/engine/server_env.h"
#include "core/env.h"
#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "doctor/python_env.h"

namespace korvanta::doctor {

namespace fs = std::filesystem;

core::Result<std::string> lookUpEngineExecutable(const std::string& name) {
  return bench::lookPathWithVLLMMetalFallback(name);
}

// For "/opt/venv/bin/vllm" without a python.exe beside it this gives "/opt/venv/bin/python". That
// last path is not tested for existence, so the caller must expect it to be missing.
std::string enginePythonPath(std::string_view engineExecutable) {
  auto dir = fs::path(engineExecutable).parent_path();
  if (core::isFile(dir / "python.exe")) return (dir / "python.exe").string();
  return (dir / "python").string();
}

std::pair<std::string, bool> detectNinjaPath(std::string_view venvDir, std::string_view os) {
  if (auto p = core::lookPath("ninja"); !p.empty()) return {p, true};
  if (!venvDir.empty()) {
    // The layout follows the os argument, not the platform this was built for: "/v" gives
    // "/v/bin/ninja" on anything but "windows".
    auto p = os == "windows" ? fs::path(venvDir) / "Scripts" / "ninja.exe"
                             : fs::path(venvDir) / "bin" / "ninja";
    if (core::isFile(p)) return {p.string(), true};
  }
  return {"", false};
}

std::string formatIndexRange(const std::vector<int>& indices) {
  if (indices.empty()) return "";
  if (indices.size() == 1) return std::to_string(indices[0]);
  bool consecutive = true;
  // Each index must be its predecessor plus one, so {4,5} becomes "4..5", while {0,1,3} breaks at
  // 3 and is listed as "0,1,3". Unsorted or repeated indices are listed too, in the order given.
  for (size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] != indices[i - 1] + 1) consecutive = false;
  }
  if (consecutive) return fmt::format("{}..{}", indices.front(), indices.back());
  std::vector<std::string> parts;
  for (int i : indices) parts.push_back(std::to_string(i));
  return core::join(parts, ",");
}

std::string detectCUDAHome() { return bench::DetectCUDAHome().value_or(""); }

EnvOverrides preferVenvNCCLLibrary(std::string_view executable) {
  const auto old = core::lookupEnv("LD_LIBRARY_PATH");
  bench::EnvList env;
  // An unset variable is left out of the list rather than passed as an empty one.
  if (old) env.push_back("LD_LIBRARY_PATH=" + *old);
  for (const auto& entry : bench::PreferVenvNCCLLibrary(env, std::string(executable))) {
    if (!entry.starts_with("LD_LIBRARY_PATH=")) continue;
    auto value = entry.substr(std::string_view("LD_LIBRARY_PATH=").size());
    // Only a changed value becomes an override; when the helper leaves the variable as it was, the
    // child simply inherits it.
    if (!old || value != *old) return {{"LD_LIBRARY_PATH", value}};
  }
  return {};
}

// engineVersionAt appends these to the library path override. The two lists share no variable, so
// their order does not matter.
EnvOverrides vllmCPUEnvironment() {
  return {{"VLLM_TARGET_DEVICE", "cpu"},
          {"CUDA_VISIBLE_DEVICES", ""},
          {"VLLM_LOGGING_LEVEL", "DEBUG"},
          {"VLLM_SHM_BROADCAST_TIMEOUT_MS", "240000"}};
}

std::string engineVersionAt(const core::Context& ctx, const std::string& name,
                            const std::string& path, const hardware::Host& host) {
  core::Command cmd = commandFor(path, {name == "sglang" ? "version" : "--version"});
  // Lets the parser see a version that is printed on standard error.
  cmd.combineOutput = true;
  if (name == "vllm") {
    cmd.envOverrides = preferVenvNCCLLibrary(path);
    if (host.GPUCount == 0) {
      auto cpu = vllmCPUEnvironment();
      cmd.envOverrides.insert(cmd.envOverrides.end(), cpu.begin(), cpu.end());
    }
  }
  auto out = core::run(ctx, cmd);
  // A failed run yields no version, even if it printed something that looks like one.
  if (!out.ok()) return "";
  return bench::parseVersionOutput(out.out);
}

std::string detectEngineVersionLocally(const core::Context& ctx, const std::string& name,
                                       const hardware::Host& host) {
  auto path = lookUpEngineExecutable(name);
  if (!path) return "";
  return engineVersionAt(ctx, name, *path, host);
}

Probes machineProbes() {
  // resolveWorkingPython is overloaded, so its bare name cannot initialise the member; the lambda
  // picks the overload that takes a context.
  return {.lookPath = lookUpEngineExecutable,
          .findPython =
              [](const core::Context& ctx, std::string_view os) {
                return resolveWorkingPython(ctx, os);
              },
          .engineVersion = engineVersionAt,
          .reach = checkHostConnectivity};
}

std::string probeAddress(std::string_view url) {
  auto sep = url.find("://");
  // The scheme is mandatory: "localhost:8000" alone gives an empty address.
  if (sep == std::string_view::npos) return "";
  std::string scheme = core::toLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The path, query and fragment go first, so that an '@' or ':' inside them is not taken for user
  // information or a port: "hub/a:b" leaves "hub".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return "";
  std::string host(rest);
  bool hasPort = false;
  // The colons inside a bracketed IPv6 address are no port separator; only one right after the
  // bracket is. With https, "[::1]" becomes "[::1]:443", while "[::1]:8080" stays as it is.
  if (host.front() == '[') {
    auto close = host.find(']');
    hasPort = close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':';
  } else {
    hasPort = host.find(':') != std::string::npos;
  }
  if (hasPort) return host;
  return host + (scheme == "https" ? ":443" : ":80");
}

Reachability checkHostConnectivity(const core::Context& ctx, std::string_view hostPort) {
  std::string hp(hostPort);
  // The last colon is the separator, since an IPv6 host has colons of its own. "[::1]:443" splits
  // into "[::1]" and "443", and the brackets come off below because getaddrinfo does not accept
  // them.
  auto colon = hp.rfind(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string host = hp.substr(0, colon), port = hp.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto start = std::chrono::steady_clock::now();
  // One deadline for all addresses together, running from before the name lookup.
  const auto deadline = start + std::chrono::seconds(4);
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return {};
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // On the non-blocking socket a connection is either made at once, under way (EINPROGRESS) or
    // failed, in which case the next address is tried.
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Short slices, so that the end of ctx is noticed at once.
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      int ready = 0;
      // poll returns 0 when a slice runs out, and only then does the wait go on.
      while (ready == 0 && left.count() > 0 && !ctx.cancelled()) {
        ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
      }
      if (ready == 1) {
        // A ready socket is not yet a connected one: a refused connection wakes poll as well, and
        // SO_ERROR tells the two apart.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
      }
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline || ctx.cancelled()) break;
  }
  ::freeaddrinfo(res);
  if (!ok) return {};
  // The latency covers the name lookup and any addresses that failed before this one, not just the
  // final handshake.
  return {true, std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)};
}

}  // namespace korvanta::doctor
