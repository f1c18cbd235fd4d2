// The probes behind the environment check: executable lookup with the managed
// environments as fallback, Python discovery, version texts, TCP reachability and
// the CUDA toolkit location.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "bench/engine/cuda.h"
#include "bench/engine/engine_version.h"
#include "bench/engine/executables.h"
#include "bench/engine/server_env.h"
#include "cli/diagnose.h"
#include "core/env.h"
#include "core/process.h"
#include "core/strings.h"
#include "hardware/scan.h"

namespace korvanta::cli {

namespace fs = std::filesystem;

namespace {

// A path that cannot be examined counts as absent, which lets the searches below move on to their
// next candidate.
bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

}  // namespace

core::Result<std::string> lookUpEngineExecutable(const std::string& name) {
  return bench::lookPathWithVLLMMetalFallback(name);
}

// Takes the first pair of numbers found anywhere in the text and compares them as integers, so
// 3.10 ranks above 3.9. "Python 3.8.10" gives 3 and 8 and is rejected; the patch number is matched
// but not used. Text without such a pair is rejected with its own reason.
std::pair<bool, std::string> checkPythonVersionMin(std::string_view version) {
  static const re2::RE2 re(R"(([0-9]+)\.([0-9]+)(?:\.([0-9]+))?)");
  int major = 0, minor = 0;
  if (!re2::RE2::PartialMatch(re2::StringPiece(version.data(), version.size()), re, &major,
                              &minor)) {
    return {false, "could not parse Python version (requires >= 3.9)"};
  }
  if (major < 3 || (major == 3 && minor < 9)) {
    return {false, "Too old! Korvanta requires Python >= 3.9. Please upgrade or reinstall Python."};
  }
  return {true, ""};
}

core::Result<std::string> resolveWorkingPython(std::string_view os) {
  // The order is the preference: on other systems than Windows the newest versioned name comes
  // first and the generic names last. The first candidate that runs and reports at least 3.9 wins.
  std::vector<std::string> names =
      os == "windows"
          ? std::vector<std::string>{"python", "python3"}
          : std::vector<std::string>{"python3.13", "python3.12", "python3.11", "python3.10",
                                     "python3.9",  "python3",    "python"};
  std::vector<std::string> candidates;
  for (const auto& n : names) {
    if (auto p = core::lookPath(n); !p.empty()) candidates.push_back(p);
  }
  // Holds the reason for the latest rejection. If every candidate fails, the caller learns why the
  // last one did; the general "not found" error appears only when no name was on the PATH.
  std::optional<core::Error> last;
  for (const auto& c : candidates) {
    core::Command cmd = commandFor(c, {"--version"});
    // Python 2 prints its version on stderr. Combining the streams lets such an interpreter be
    // reported as too old instead of unreadable.
    cmd.combineOutput = true;
    auto out = core::run(core::Context::background(), cmd);
    if (!out.ok()) {
      last = core::wrap(out.status.error(), "found Python at {} but it is not functional", c);
      continue;
    }
    if (!checkPythonVersionMin(out.out).first) {
      last =
          core::errorf("found Python at {} but its version is too old: {}", c, core::trim(out.out));
      continue;
    }
    return c;
  }
  if (last) return core::fail(*last);
  return core::fail(
      core::Error("python executable (>=3.9) not found on PATH or common directories"));
}

// Names the directory without creating it. On Linux, vllm gives .venv-vllm with a usable GPU and
// .venv-vllm-cpu without, so the two kinds of install stay apart; on macOS it gives
// .venv-vllm-metal. For llama.cpp the environment holds only model tools, so neither host nor GPU
// matters. Any other engine name falls under vllm.
std::string managedVenvDir(std::string_view home, std::string_view engineType,
                           const hardware::Host& host) {
  if (isLlamaCppEngine(engineType)) return (fs::path(home) / ".venv-model-tools").string();
  std::string name = ".venv-";
  name += core::equalFold(engineType, "sglang") || core::equalFold(engineType, "sg-lang") ? "sglang"
                                                                                          : "vllm";
  if (host.OS == "darwin") {
    name += "-metal";
  } else if (host.OS == "linux" && host.GPUCount == 0) {
    name += "-cpu";
  }
  return (fs::path(home) / name).string();
}

// Builds the path without checking it; diagnose tests for the file to tell whether the environment
// exists.
std::string venvPython(std::string_view venvDir, std::string_view os) {
  if (os == "windows") return (fs::path(venvDir) / "Scripts" / "python.exe").string();
  return (fs::path(venvDir) / "bin" / "python3").string();
}

// Relies on the interpreter lying beside the engine executable. The presence of python.exe selects
// the Windows form, and the other path is returned unchecked.
std::string enginePythonPath(std::string_view engineExecutable) {
  auto dir = fs::path(engineExecutable).parent_path();
  if (isFile(dir / "python.exe")) return (dir / "python.exe").string();
  return (dir / "python").string();
}

core::Status runCommandWithPrefix(std::ostream& w, const std::string& executable,
                                  const std::vector<std::string>& args) {
  std::mutex mu;
  core::Command cmd = commandFor(executable, args);
  cmd.combineOutput = true;
  // Output is passed on and flushed chunk by chunk, so progress shows while the command still
  // runs. The lock keeps chunks whole if the callback is entered from more than one thread.
  cmd.onStdout = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    w << chunk;
    w.flush();
  };
  return core::run(core::Context::background(), cmd).status;
}

std::pair<bool, std::string> checkPythonDevHeaders(const std::string& python) {
  if (python.empty()) return {false, ""};
  // The interpreter itself knows best where its headers are. The "or ''" turns a None into an
  // empty line, which is rejected below instead of being taken for a directory named None.
  core::Command cmd =
      commandFor(python, {"-c", "import sysconfig; print(sysconfig.get_path('include') or '')"});
  auto out = core::run(core::Context::background(), cmd);
  if (out.ok()) {
    auto dir = core::trim(out.out);
    if (!dir.empty() && isFile(fs::path(dir) / "Python.h")) {
      return {true, (fs::path(dir) / "Python.h").string()};
    }
  }
  // Fixed locations serve as a fallback when the interpreter gives no usable directory; the first
  // existing header is returned.
  for (auto p :
       {"/usr/include/python3.12/Python.h", "/usr/include/python3.11/Python.h",
        "/usr/include/python3.10/Python.h", "/usr/include/python3.9/Python.h",
        "/usr/include/python3.8/Python.h", "/usr/local/include/python3.12/Python.h",
        "/usr/local/include/python3.11/Python.h", "/usr/local/include/python3.10/Python.h"}) {
    if (isFile(p)) return {true, p};
  }
  return {false, ""};
}

// The PATH comes first. The managed environment is searched as well because it need not be
// activated, so its tools may be missing from the PATH.
std::pair<std::string, bool> detectNinjaPath(std::string_view venvDir, std::string_view os) {
  if (auto p = core::lookPath("ninja"); !p.empty()) return {p, true};
  if (!venvDir.empty()) {
    auto p = os == "windows" ? fs::path(venvDir) / "Scripts" / "ninja.exe"
                             : fs::path(venvDir) / "bin" / "ninja";
    if (isFile(p)) return {p.string(), true};
  }
  return {"", false};
}

// {0, 1, 2, 3} gives "0..3", {0, 2} gives "0,2" and {5} gives "5". The input is not sorted, so {1,
// 0} stays "1,0".
std::string formatIndexRange(const std::vector<int>& indices) {
  if (indices.empty()) return "";
  if (indices.size() == 1) return std::to_string(indices[0]);
  bool consecutive = true;
  for (size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] != indices[i - 1] + 1) consecutive = false;
  }
  if (consecutive) return fmt::format("{}..{}", indices.front(), indices.back());
  std::vector<std::string> parts;
  for (int i : indices) parts.push_back(std::to_string(i));
  return core::join(parts, ",");
}

std::string detectCUDAHome() { return bench::DetectCUDAHome().value_or(""); }

// Returns an override only if the library path would really change; an empty result lets the child
// keep the inherited value. An unset variable is kept apart from an empty one, so with none set
// any proposed value counts as a change.
EnvOverrides preferVenvNCCLLibrary(std::string_view executable) {
  const auto old = core::lookupEnv("LD_LIBRARY_PATH");
  bench::EnvList env;
  if (old) env.push_back("LD_LIBRARY_PATH=" + *old);
  for (const auto& entry : bench::PreferVenvNCCLLibrary(env, std::string(executable))) {
    if (!entry.starts_with("LD_LIBRARY_PATH=")) continue;
    auto value = entry.substr(std::string_view("LD_LIBRARY_PATH=").size());
    if (!old || value != *old) return {{"LD_LIBRARY_PATH", value}};
  }
  return {};
}

core::Command commandFor(std::string program, std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

// Both the probe and the version query add these on hosts without a usable GPU, so the two runs
// see the same settings. The broadcast timeout of 240000 ms is four minutes.
EnvOverrides vllmCPUEnvironment() {
  return {{"VLLM_TARGET_DEVICE", "cpu"},
          {"CUDA_VISIBLE_DEVICES", ""},
          {"VLLM_LOGGING_LEVEL", "DEBUG"},
          {"VLLM_SHM_BROADCAST_TIMEOUT_MS", "240000"}};
}

// An empty result covers every failure: engine not found, command failed or no version recognised.
// vLLM gets the same environment as in its probe, so the query does not fail where the probe
// passed.
std::string detectEngineVersionLocally(const core::Context& ctx, const std::string& name,
                                       const hardware::Host& host) {
  auto path = lookUpEngineExecutable(name);
  if (!path) return "";
  core::Command cmd = commandFor(*path, {name == "sglang" ? "version" : "--version"});
  cmd.combineOutput = true;
  if (name == "vllm") {
    cmd.envOverrides = preferVenvNCCLLibrary(*path);
    if (host.GPUCount == 0) {
      auto cpu = vllmCPUEnvironment();
      cmd.envOverrides.insert(cmd.envOverrides.end(), cpu.begin(), cpu.end());
    }
  }
  auto out = core::run(ctx, cmd);
  if (!out.ok()) return "";
  return bench::parseVersionOutput(out.out);
}

std::string detectEngineVersionLocally(const std::string& name) {
  hardware::Host host;
  host.GPUCount = 1;  // a failed scan adds no CPU settings
  // Only vLLM's settings depend on the host, so the scan is spared for other engines.
  if (name == "vllm") {
    if (auto scanned = hardware::ScanHost()) host = *scanned;
  }
  return detectEngineVersionLocally(core::Context::background(), name, host);
}

// Reduces a URL to host and port for checkHostConnectivity. With https, a bare "hub" becomes
// "hub:443", while "user@hub:8080/v1" becomes "hub:8080". An empty result means there is nothing
// to probe.
std::string probeAddress(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string scheme = core::toLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The path is cut off before the user part is removed; otherwise an @ inside the path would be
  // taken for the end of the user name.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return "";
  std::string host(rest);
  bool hasPort = false;
  // An IPv6 literal contains colons of its own, so only a colon right after the closing bracket
  // marks a port: "[::1]" still gets the default one.
  if (host.front() == '[') {
    auto close = host.find(']');
    hasPort = close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':';
  } else {
    hasPort = host.find(':') != std::string::npos;
  }
  if (hasPort) return host;
  return host + (scheme == "https" ? ":443" : ":80");
}

Reachability checkHostConnectivity(std::string_view hostPort) {
  std::string hp(hostPort);
  // The last colon separates the port, which also holds for "[::1]:443". The brackets are then
  // removed because getaddrinfo expects the bare literal. An empty address ends here as
  // unreachable.
  auto colon = hp.rfind(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string host = hp.substr(0, colon), port = hp.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The clock starts before the name lookup, so the reported latency includes resolving and any
  // addresses that failed first. The four-second deadline is shared by all addresses of the host.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(4);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return {};
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A non-blocking connect becomes writable on failure as well as on success, so SO_ERROR has
      // to tell the two apart. The time left must be positive, because poll waits without limit on
      // a negative timeout.
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
      }
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  if (!ok) return {};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  return {fmt::format("{}ms", ms.count()), true};
}

}  // namespace korvanta::cli
