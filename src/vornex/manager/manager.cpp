// The manager record's defaults, the platform checks, executable lookup, the
// client install and the configuration file.
#include "vornex/manager/manager.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench/engine/managed.h"
#include "bench/engine/managed_venv.h"
#include "core/env.h"
#include "core/files.h"
#include "core/process.h"
#include "core/run_streamed.h"
#include "core/strings.h"
#include "hardware/region.h"
#include "hardware/scan.h"
#include "models/hub.h"
#include "vornex/detail.h"
#include "vornex/paths.h"
#include "vornex/service_commands.h"

namespace korvanta::vornex {
namespace {

namespace fs = std::filesystem;

core::Result<std::string> currentHostname() {
  char name[256] = {};
  // The buffer starts zeroed and the call gets one byte less than its size, so at most 255 bytes
  // are filled and the last one stays zero. A name cut short without a terminator still ends
  // properly when it becomes a string.
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    return core::fail(core::Error(core::errnoText(errno)));
  }
  return std::string(name);
}

// Runs a tool to completion with its combined output streamed to w.
core::Status runTool(std::ostream& w, const std::string& executable,
                     const std::vector<std::string>& args) {
  core::Command cmd;
  cmd.program = executable;
  cmd.args = args;
  // The background context carries no deadline or cancellation from the caller, so this waits
  // until the tool ends. The command is moved away here, which is why the failure text below is
  // built from the parameters and not from cmd.
  auto ran = core::runStreamed(core::Context::background(), std::move(cmd), &w);
  if (!ran.status) {
    return core::fail(
        core::wrap(ran.status.error(), "{} {} failed", executable, core::join(args, " ")));
  }
  return {};
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path simply
// counts as not a regular file.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// NAME inside the client environment: bin/NAME, or Scripts\NAME.exe on Windows.
std::string venvExecutable(const vornexManager& m, std::string_view name) {
  if (m.goos == "windows") {
    return detail::joinFor(m.goos, detail::joinFor(m.goos, m.venvDir, "Scripts"),
                           std::string(name) + ".exe");
  }
  return detail::joinFor(m.goos, detail::joinFor(m.goos, m.venvDir, "bin"), name);
}

// Strips outer whitespace first, then single or double quotes at both ends. For "debian" in double
// quotes, b is 1 and e is 6, so substr(1, 6) yields debian. A text made up of quotes alone, or an
// empty one, gives an empty string.
std::string trimQuotes(std::string_view s) {
  std::string t = core::trim(s);
  size_t b = t.find_first_not_of("\"'");
  if (b == std::string::npos) return "";
  size_t e = t.find_last_not_of("\"'");
  return t.substr(b, e - b + 1);
}

}  // namespace

vornexManager newVornexManager(const settings::Settings& s) {
  vornexManager m;
  m.goos = hardware::runtimeOS();
  m.osReleasePath = "/etc/os-release";
  std::string home = core::homeDir();
  // An unsupported system leaves the paths empty; checkEnvironment refuses it.
  if (auto paths = vornex::Paths(m.goos, home)) {
    m.configPath = paths->ConfigFile;
    m.logPath = paths->LogFile;
    m.connectorServicePath = paths->ConnectorService;
    m.modelServicePath = paths->ModelService;
    m.venvDir = paths->VenvDir;
  }
  m.selfExecutable = vornex::programPath();
  m.uid = std::to_string(::getuid());
  // The real user id decides, and sudo sets that to 0 as well.
  m.isRoot = [] { return ::getuid() == 0; };
  m.lookPath = core::systemLookPath;
  m.run = runTool;
  m.catalogURL = s.vornCatalogURL;
  m.programSettings = s;
  // Handed to vornex::readConfig together with configPath, whereas writeConfig writes to
  // configPath alone.
  m.legacyConfigPaths = vornex::LegacyConfigPaths(m.goos, home);
  m.getenv = [](std::string_view name) { return core::getEnv(name); };
  // Absent where the platform has no way to inspect GPU processes (macOS).
  // A GPU process tree gets the grace engine servers get before it is killed.
  auto gpu = hardware::platformGPUProcessOps(bench::kServerStopGrace);
  m.listGPUProcesses = std::move(gpu.listGPUProcesses);
  m.terminateGPUProcess = std::move(gpu.terminateGPUProcess);
  m.modelsURL = s.vornModelsURL;
  m.serverURL = s.vornServerURL;
  m.hostname = currentHostname;
  m.prep.scanHost = [] { return hardware::ScanHost(); };
  // The settings are captured by value because s is a reference that may be gone by the time the
  // record calls this. The registry loader below does the same.
  m.prep.isChinaMainland = [s] { return hardware::IsChinaMainland(hardware::regionOptions(s)); };
  m.prep.homeDir = []() -> core::Result<std::string> {
    std::string home = core::homeDir();
    // An unknown home directory becomes an error here, so resolveVornexVLLM can skip the managed
    // environment instead of building a path from an empty string.
    if (home.empty()) return core::fail(core::Error("$HOME is not defined"));
    return home;
  };
  // The hub options are worked out once, when the record is built, and kept in the closure; later
  // changes to the settings do not reach it.
  m.prep.discoverHubModel = [hub = models::HubOptions::fromSettings(s)](const core::Context& ctx,
                                                                        std::string_view name) {
    return models::DiscoverHubModel(ctx, name, hub);
  };
  m.prep.loadDefaultRegistry = [s] { return models::LoadDefaultRegistry(s); };
  m.prep.argsEnv = bench::defaultArgsEnv();
  m.prep.managedVLLMDir = [](std::string_view home, const hardware::Host& host) {
    return bench::managedVenvDir(home, "vllm", host);
  };
  // The repair answers its prompts from the command's input, so the command
  // layer binds it (cli/vorn_command.cpp).
  return m;
}

// Lower-cases the whole text, then splits each line at its first equals sign, so case and quoting
// do not matter. ID must match exactly, while ID_LIKE may hold a list: ID=linuxmint with
// ID_LIKE="ubuntu debian" passes through the second test.
bool isDebianOSRelease(std::string_view osRelease) {
  for (const std::string& line : core::split(core::toLower(osRelease), "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimQuotes(std::string_view(line).substr(0, eq));
    std::string value = trimQuotes(std::string_view(line).substr(eq + 1));
    if (key == "id" && (value == "debian" || value == "ubuntu")) return true;
    if (key == "id_like" && core::contains(value, "debian")) return true;
  }
  return false;
}

// Maps the platform to its service tool and then looks that tool up. Linux has the extra
// distribution test, and an os-release file that cannot be read is refused rather than assumed to
// be Debian.
core::Result<std::string> vornexManager::checkEnvironment() const {
  std::string tool;
  if (goos == "linux") {
    auto text = core::readFileLimited(osReleasePath, kMaxConfigBytes);
    if (!text) {
      return core::fail(
          core::wrap(text.error(), "cannot verify Debian environment from {}", osReleasePath));
    }
    if (!isDebianOSRelease(*text)) {
      return core::fail(
          core::Error("Vornex service management supports Debian-based Linux, macOS, and Windows"));
    }
    tool = "systemctl";
  } else if (goos == "darwin") {
    tool = "launchctl";
  } else if (goos == "windows") {
    tool = "schtasks";
  } else {
    return core::fail(core::errorf("Vornex service management does not support {}", goos));
  }
  // With no lookPath set, the result is an empty path, which the next test reports in the same way
  // as a failed lookup.
  auto path = lookPath ? lookPath(tool) : core::Result<std::string>(std::string());
  if (!path || path->empty()) {
    return core::fail(
        core::errorf("{} is required for Vornex service management but was not found", tool));
  }
  return *path;
}

core::Status vornexManager::requireRoot() const {
  if (goos != "linux") return {};
  // An absent isRoot counts as not being root, so a record that was not fully filled in is refused
  // on Linux.
  if (!isRoot || !isRoot()) {
    return core::fail(core::Error("this operation requires root privileges; rerun with sudo"));
  }
  return {};
}

core::Result<std::string> vornexManager::launchdDomain() const {
  return vornex::launchdDomain(uid);
}

core::Result<std::string> vornexManager::findExecutable(
    const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    // Without a lookup function the loop ends at once and the caller gets the ordinary not-found
    // error. Otherwise the order of names is the order of preference.
    if (!lookPath) break;
    if (auto path = lookPath(name); path && !path->empty()) return *path;
  }
  return core::fail(core::errorf("none of {} were found on PATH", core::join(names, ", ")));
}

// The client environment is tried before the search path, so a client put there by installClient
// wins over another one installed elsewhere. Within both places vorn comes before vornex.
core::Result<std::string> vornexManager::findVornexExecutable() const {
  if (!core::trim(venvDir).empty()) {
    for (std::string_view name : {"vorn", "vornex"}) {
      std::string path = venvExecutable(*this, name);
      if (core::isFile(path)) return path;
    }
  }
  return findExecutable({"vorn", "vornex"});
}

core::Result<std::string> vornexManager::installClient(std::ostream& w,
                                                       std::string_view requirement) const {
  // With --upgrade, a bare package name moves an installed client to the latest release, while a
  // pinned requirement replaces whatever version is there with the pinned one.
  const std::vector<std::string> pipArgs = {"install", "--upgrade", std::string(requirement)};
  if (!core::trim(venvDir).empty()) {
    // The interpreter is often called plain python on Windows, so that name is tried first there.
    auto python = findExecutable(goos == "windows" ? std::vector<std::string>{"python", "python3"}
                                                   : std::vector<std::string>{"python3"});
    if (!python) {
      return core::fail(core::wrap(python.error(), "Python 3 is required to install vorn-client"));
    }
    w << "Creating the isolated Vorn client environment...\n";
    // This must come before the pip step, because the pip started below is the one inside the
    // environment. Without --clear, venv keeps the contents of an existing folder, so a repeated
    // install or an upgrade can pass through here too.
    if (auto st = run(w, *python, {"-m", "venv", venvDir}); !st) {
      return core::fail(core::wrap(
          st.error(), "create Vorn client environment (install python3-venv if needed)"));
    }
    w << "Installing vorn-client...\n";
    if (auto st = run(w, venvExecutable(*this, "pip"), pipArgs); !st) {
      return core::fail(core::wrap(st.error(), "vorn-client installation failed"));
    }
    std::string vorn = venvExecutable(*this, "vorn");
    return isRegularFile(vorn) ? vorn : venvExecutable(*this, "vornex");
  }
  // Reached when venvDir is blank: the client then goes wherever the pip on the search path
  // installs it.
  auto pip = findExecutable({"pip3", "pip"});
  if (!pip) {
    return core::fail(core::wrap(pip.error(), "Python pip is required to install vorn-client"));
  }
  w << "Installing vorn-client...\n";
  if (auto st = run(w, *pip, pipArgs); !st) {
    return core::fail(core::wrap(st.error(), "vorn-client installation failed"));
  }
  // The executable is looked up again after the install, since pip can succeed and still place its
  // scripts in a folder that is not on the search path.
  auto exe = findExecutable({"vorn", "vornex"});
  if (!exe) {
    return core::fail(
        core::wrap(exe.error(), "vorn-client installed but the vorn executable was not found"));
  }
  return *exe;
}

core::Result<vornex::Config> vornexManager::readConfig() const {
  return vornex::readConfig(configPath, legacyConfigPaths);
}

core::Status vornexManager::writeConfig(const vornex::Config& cfg) const {
  // The document is built before anything on disk is touched, so an invalid configuration leaves
  // the existing file as it was.
  auto doc = cfg.JSON();
  if (!doc) return core::fail(core::wrap(doc.error(), "invalid Vornex configuration"));
  if (auto st = core::makeDirs(detail::dirFor(goos, configPath), 0755); !st) {
    return core::fail(core::wrap(st.error(), "create Vornex config directory"));
  }
  // The atomic write keeps a reader from seeing a half-written file, and mode 0600 limits access
  // to the owner. The folder has to exist first, hence the step above.
  if (auto st = core::writeFileAtomic(configPath, *doc + "\n", 0600); !st) {
    return core::fail(core::wrap(st.error(), "write Vornex config {}", configPath));
  }
  return {};
}

core::Result<std::string> readVornexPrompt(std::istream& in, std::ostream& w,
                                           std::string_view prompt) {
  w << prompt;
  // The prompts end without a newline, so without the flush a buffered stream could leave the user
  // waiting at an empty line.
  w.flush();
  std::string line;
  std::getline(in, line);
  // End of input is not an error: it gives an empty answer, which selectVornexModelSource takes as
  // its default. A broken stream is the failure reported here.
  if (in.bad()) return core::fail(core::Error("input/output error"));
  return core::trim(line);
}

}  // namespace korvanta::vornex
