// System installs through the host's package managers: Python, its development
// headers, the CUDA toolkit and FFmpeg.
#include <fmt/format.h>

#include "core/env.h"
#include "doctor/install_sources.h"
#include "doctor/repair/repair.h"
#include "doctor/repair/steps.h"

namespace korvanta::doctor {

using namespace repair;

namespace {

// Windows FFmpeg build that ships the shared libraries TorchCodec loads.
constexpr const char* kFFmpegWingetID = "Gyan.FFmpeg.Shared";

// An unset hook reads as "no toolkit found", so installCUDAToolkit can ask before and after the
// install without testing the hook itself.
std::optional<std::string> detectCUDA(const RepairEnv& env) {
  return env.detectCUDAHome ? env.detectCUDAHome() : std::nullopt;
}

// Uses the first package manager found, apt-get before dnf before yum, and does not try the next
// one if its install fails. installPython's caller checks the version afterwards, as a
// distribution's python3 may be older than 3.9.
core::Status installPythonLinux(const RepairEnv& env, std::ostream& w) {
  // The privilege prefix of every system install: as root without sudo (a
  // common container) the manager runs alone. It goes by its full path so that
  // sudo runs the one we found.
  if (auto apt = core::lookPath("apt-get"); !apt.empty()) {
    w << "   [→] Installing Python via apt-get...\n";
    // A failed update is only a warning: one unreachable source is enough to fail it, while the
    // package lists already on disk may still serve the install.
    if (auto st = runPrivileged(env, w, apt, {"update"}); !st) {
      w << fmt::format("   [!] Warning: apt-get update failed: {}\n", st.error().message());
    }
    // Debian and Ubuntu package venv separately from python3. Without python3-venv, ensureVenv
    // would have to fall back to virtualenv.
    if (auto st =
            runPrivileged(env, w, apt, {"install", "-y", "python3", "python3-pip", "python3-venv"});
        !st) {
      return core::fail(core::wrap(st.error(), "failed to install Python via apt-get"));
    }
    return {};
  }
  // dnf comes first because on newer systems yum, where present, is usually just another name for
  // it. No venv package is listed, unlike for apt.
  for (const char* manager : {"dnf", "yum"}) {
    auto path = core::lookPath(manager);
    if (path.empty()) continue;
    w << fmt::format("   [→] Installing Python via {}...\n", manager);
    if (auto st = runPrivileged(env, w, path, {"install", "-y", "python3", "python3-pip"}); !st) {
      return core::fail(core::wrap(st.error(), "failed to install Python via {}", manager));
    }
    return {};
  }
  return core::fail(core::Error(
      "no supported package manager found (apt-get, dnf, yum). Please install python3 manually"));
}

}  // namespace

// Covers one route per OS and returns an error for any other. Success means only that the package
// manager succeeded: the new interpreter is not located here, so ensureSystemPython searches
// again.
core::Status installPython(const RepairEnv& env, std::ostream& w, std::string_view os) {
  w << "   [→] Python not found on system. Attempting to install Python...\n";
  if (os == "linux") {
    if (auto st = installPythonLinux(env, w); !st) return st;
  } else if (os == "darwin") {
    if (core::lookPath("brew").empty()) {
      return core::fail(core::errorf(
          "homebrew not found on PATH. Please download and install Python (>=3.9) from {}",
          kPythonDownloads));
    }
    w << "   [→] Installing Python via Homebrew...\n";
    if (auto st = runShown(env, w, "brew", {"install", "python"}); !st) {
      return core::fail(core::wrap(st.error(), "failed to install Python via brew"));
    }
  } else if (os == "windows") {
    if (core::lookPath("winget").empty()) {
      return core::fail(core::errorf(
          "winget not found on PATH. Please download and install Python (>=3.9) from {}",
          kPythonDownloads));
    }
    w << "   [→] Installing latest Python 3 via Winget...\n";
    // --exact keeps winget from matching similar ids, and the two accept flags answer the
    // agreement questions that would otherwise wait for input.
    if (auto st = runShown(env, w, "winget",
                           {"install", "--id", "Python.Python.3", "--exact", "--silent",
                            "--accept-source-agreements", "--accept-package-agreements"});
        !st) {
      return core::fail(core::wrap(st.error(), "failed to install Python via winget"));
    }
    w << fmt::format("   {}[✓]{} Latest Python 3 installed successfully!\n", kGreen, kReset);
    return {};
  } else {
    return core::fail(
        core::errorf("unsupported operating system for auto-installing Python: {}", os));
  }
  w << fmt::format("   {}[✓]{} Python installed successfully!\n", kGreen, kReset);
  return {};
}

// Installs a compiler together with the headers, since Python.h is of use only for building
// extensions. Other systems return success at once, with nothing to do.
core::Status installPythonDevHeaders(const RepairEnv& env, std::ostream& w, std::string_view os) {
  if (os != "linux") return {};
  w << "   [→] Installing Python development headers (python3-dev / python3-devel)...\n";
  auto manager = firstOnPath({"apt-get", "dnf", "yum", "pacman"});
  if (!manager) {
    return core::fail(
        core::Error("no supported package manager found to install python3-dev (please run 'sudo "
                    "apt-get install -y python3-dev build-essential')"));
  }
  const std::string& name = manager->first;
  if (name == "apt-get") {
    (void)runPrivileged(env, w, name, {"update", "-qq"});
    return runPrivileged(env, w, name, {"install", "-y", "python3-dev", "build-essential"});
  }
  // pacman gets "python" and no separate header package, because Arch ships the headers with the
  // interpreter.
  if (name == "pacman") return runPrivileged(env, w, name, {"-S", "--noconfirm", "python", "gcc"});
  return runPrivileged(env, w, name, {"install", "-y", "python3-devel", "gcc", "gcc-c++"});
}

// Looks for a toolkit, installs one if there is none, and looks again. On success the CUDA
// variables are configured, which the llama.cpp build relies on. A host that already has the
// toolkit never reaches the package manager.
core::Status installCUDAToolkit(const RepairEnv& env, std::ostream& w) {
  if (auto home = detectCUDA(env)) {
    configureCUDAEnvironment(env, *home);
    w << fmt::format("   {}[✓]{} Found CUDA Toolkit at {} (environment variables configured).{}\n",
                     kGreen, kReset, *home, kReset);
    return {};
  }
  w << "   [→] Installing CUDA Toolkit via system package manager...\n";
  auto manager = firstOnPath({"apt-get", "dnf", "pacman"});
  if (!manager) {
    return core::fail(
        core::Error("no supported package manager found to install CUDA toolkit (please install "
                    "CUDA Toolkit or set CUDA_HOME)"));
  }
  const std::string& name = manager->first;
  // Holds the package manager's result until the second search below, instead of returning at the
  // first failure.
  core::Status installed;
  if (name == "apt-get") {
    (void)runPrivileged(env, w, name, {"update", "-qq"});
    installed = runPrivileged(env, w, name, {"install", "-y", "nvidia-cuda-toolkit"});
    // The package name depends on which repository is set up, so the second name is tried only
    // when the first one fails, and its result replaces the first.
    if (!installed) installed = runPrivileged(env, w, name, {"install", "-y", "cuda-toolkit"});
  } else if (name == "dnf") {
    installed = runPrivileged(env, w, name, {"install", "-y", "cuda-toolkit"});
  } else {
    installed = runPrivileged(env, w, name, {"-S", "--noconfirm", "cuda"});
  }
  // A toolkit that turns up counts even when the package command failed (the
  // distribution's package may be named differently but already installed).
  auto home = detectCUDA(env);
  if (!home) {
    // With no toolkit found, a failed install returns its own error. The message below is for the
    // other case: the packages went in but detection still finds nothing.
    if (!installed) return installed;
    return core::fail(
        core::Error("CUDA toolkit installation completed, but nvcc could not be found; set "
                    "CUDA_HOME and retry"));
  }
  configureCUDAEnvironment(env, *home);
  w << fmt::format("   {}[✓]{} CUDA Toolkit successfully configured: {}{}\n", kGreen, kReset, *home,
                   kReset);
  return {};
}

// Picks the installer by OS and returns its result. A missing brew or winget falls through to the
// error at the end. repairTorchCodec turns a failure into a warning.
core::Status installFFmpeg(const RepairEnv& env, std::ostream& w, std::string_view os) {
  if (os == "darwin" && !core::lookPath("brew").empty()) {
    return runShown(env, w, "brew", {"install", "ffmpeg"});
  }
  if (os == "windows" && !core::lookPath("winget").empty()) {
    return runShown(env, w, "winget",
                    {"install", "--id", kFFmpegWingetID, "--exact", "--silent",
                     "--accept-source-agreements", "--accept-package-agreements"});
  }
  if (os == "linux") {
    if (auto manager = firstOnPath({"apt-get", "dnf", "yum", "pacman"})) {
      std::vector<std::string> args = manager->first == "pacman"
                                          ? std::vector<std::string>{"-S", "--noconfirm", "ffmpeg"}
                                          : std::vector<std::string>{"install", "-y", "ffmpeg"};
      // Without sudo the manager runs directly, which works for root in a container. With it, the
      // manager's full path becomes sudo's first argument: {"install", "-y", "ffmpeg"} turns into
      // {"/usr/bin/apt-get", "install", "-y", "ffmpeg"}.
      if (core::lookPath("sudo").empty()) return runShown(env, w, manager->second, args);
      args.insert(args.begin(), manager->second);
      return runShown(env, w, "sudo", args);
    }
  }
  return core::fail(
      core::Error("no supported package manager found; install FFmpeg shared libraries manually"));
}

}  // namespace korvanta::doctor
