// The doctor's environment repair: mirrors, Python, the managed virtual
// environment, build prerequisites, the hub tools and the Python engines, in the
// order a benchmark needs them.
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "bench/engine/engine_checks.h"
#include "bench/engine/engine_fixes.h"
#include "bench/engine/executables.h"
#include "bench/engine/managed_venv.h"
#include "core/env.h"
#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "doctor/install_sources.h"
#include "doctor/python_env.h"
#include "doctor/repair/llama_cpp.h"
#include "doctor/repair/repair.h"
#include "doctor/repair/steps.h"
#include "domain/engine.h"
#include "domain/model_source.h"

namespace korvanta::doctor {

namespace fs = std::filesystem;
using namespace repair;

namespace {

// The official installer, fetched over verified HTTPS only.
constexpr const char* kOllamaInstallerURL = "https://ollama.com/install.sh";

// What the steps of one repair share.
struct DepsPlan {
  std::optional<domain::EngineKind> kind;  // none for a name that is no engine
  bool pythonEngine = false;
  // Borrowed from the caller of fixDependencies, which sets it before the first step runs, so the
  // steps read it without a null check.
  const hardware::Host* host = nullptr;
  std::string venv, python, pip;  // the managed environment D, its P and Q
  std::string systemPython;       // the working Python outside it
  // Set by choosePipMirror only. It decides the index for the virtualenv fallback in ensureVenv
  // and whether the environment's own pip is configured afterwards.
  bool mirror = false;
};

// Uses the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing. Links are followed: a link to a Python that was removed reports false, which is how
// venvIsValid notices such an environment.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Only builds the path and checks nothing: for "/x/env" on linux it gives "/x/env/bin/pip",
// whether or not that file is there yet. Any OS other than windows gets the bin layout.
std::string venvPip(std::string_view venvDir, std::string_view os) {
  if (os == "windows") return (fs::path(venvDir) / "Scripts" / "pip.exe").string();
  return (fs::path(venvDir) / "bin" / "pip").string();
}

// The leading newline separates the numbered sections of the repair. The numbers are part of the
// titles, so fixDependencies and fixEngineDependency must keep them in step by hand.
void heading(std::ostream& w, std::string_view title) {
  w << fmt::format("\n{}{}{}\n", kBold, title, kReset);
}

// For steps the repair can do without: the failure is printed here and the caller carries on,
// where a required step returns a core::Status instead.
void warn(std::ostream& w, std::string_view what, std::string_view detail) {
  w << fmt::format("   {}[!] Warning: {}: {}{}\n", kBoldYellow, what, detail, kReset);
}

// An unset isTerminal hook counts as no terminal, so an unattended run is never left waiting for
// an answer. Each caller picks its own default for that case.
bool prompting(const RepairEnv& env) { return env.isTerminal && env.isTerminal(); }

// Decides plan.mirror and installs nothing. A mirror that is already configured is kept without
// asking. With no terminal the answer is yes, since the choice only affects where Python packages
// come from.
void choosePipMirror(const RepairEnv& env, std::ostream& w, DepsPlan& plan) {
  bool configured = false;
  // Before the environment exists there is no pip in it to ask, so the system Python's
  // configuration is read instead. If no working Python is found either, configured stays false
  // and the question is still put.
  if (!exists(plan.pip)) {
    if (auto python = resolveWorkingPython(plan.host->OS)) {
      configured = isPipUsingChinaHostMirror(env, *python);
    }
  } else {
    configured = isPipUsingChinaMirror(env, plan.pip);
  }
  if (configured) {
    w << "   [→] Detected PyPI mirror is already configured to a China Mainland source.\n";
    plan.mirror = true;
    return;
  }
  if (!prompting(env)) {
    plan.mirror = true;
    return;
  }
  auto answer = askLine(env, w,
                        "\n   [?] Detect you are in China Mainland. Would you like to use Tsinghua "
                        "PyPI mirror to speed up Python package installations? [Y/n]: ");
  // The prompt offers [Y/n], so just pressing Enter accepts the mirror.
  plan.mirror = answer.empty() || isYes(answer);
}

// Changing the system's package sources reaches beyond the managed environment, so it needs an
// explicit yes: without a terminal nothing is changed, and a failed change is a warning that does
// not stop the repair.
void offerAptMirror(const RepairEnv& env, std::ostream& w, const DepsPlan& plan) {
  if (plan.host->OS != "linux") return;
  // Either sign of an apt system is enough. The source list is looked up below env.root when that
  // is set and below "/" otherwise, the same root setting the rest of the repair carries in env.
  const bool apt = !core::lookPath("apt-get").empty() ||
                   exists((fs::path(env.root.empty() ? "/" : env.root) / kAPTSourceList));
  if (!apt) return;
  if (isAptUsingChinaMirror(env)) {
    w << "   [→] Detected Linux package sources are already using a China Mainland mirror.\n";
    return;
  }
  if (!prompting(env)) return;
  auto answer = askLine(env, w,
                        "   [?] Detect you are on Linux and in China Mainland. Would you like to "
                        "change system package sources to use a China Mainland mirror (Tsinghua "
                        "APT mirror)? [y/N]: ");
  // Here the prompt offers [y/N], the opposite of the pip question, so an empty answer leaves the
  // sources alone.
  if (!isYes(answer)) return;
  if (auto st = changeLinuxSourcesToChina(env, w); !st) {
    warn(w, "failed to change Linux package sources", st.error().message());
  }
}

// Fills plan.systemPython, which the header probe and ensureVenv use, so it has to succeed before
// either of them runs. A Python that already qualifies is taken as it is, with no prompt and no
// install.
core::Status ensureSystemPython(const RepairEnv& env, std::ostream& w, DepsPlan& plan) {
  heading(w, "1. Virtual Environment Setup:");
  const std::string& os = plan.host->OS;
  if (auto python = resolveWorkingPython(os)) {
    plan.systemPython = *python;
    return {};
  }
  w << "   [!] A functional Python (>= 3.9) was not found on your system.\n";
  // The question is asked only on a terminal. An unattended run skips it and goes straight to the
  // install; on a terminal, anything but a yes ends the repair with an error.
  if (prompting(env) &&
      !isYes(
          askLine(env, w, "   [?] Do you want to automatically install/upgrade Python? [y/N]: "))) {
    return core::fail(core::Error(
        "Python installation was declined by the user. Please install Python (>= 3.9) manually"));
  }
  if (auto st = installPython(env, w, os); !st) {
    return core::fail(core::wrap(st.error(), "failed to auto-install Python"));
  }
  // The installer's success does not say where the interpreter went or which version it is, so the
  // search is repeated. It also applies the 3.9 minimum to what was just installed.
  auto python = resolveWorkingPython(os);
  if (!python) {
    return core::fail(core::wrap(python.error(),
                                 "Python was installed but could not be located on PATH or common "
                                 "directories"));
  }
  plan.systemPython = *python;
  return {};
}

// Prepares what Python engines may need to compile extensions: Python.h on Linux and, with a GPU,
// the CUDA toolkit. It returns nothing because each failure is only a warning; prebuilt packages
// may still install without them.
void ensureBuildPrerequisites(const RepairEnv& env, std::ostream& w, const DepsPlan& plan) {
  const std::string& os = plan.host->OS;
  if (!plan.pythonEngine) return;
  // An unset probe counts as missing headers, so the install is attempted. The probe is asked
  // about the system Python because the virtual environment is created from it later.
  if (os == "linux" && !(env.pythonDevHeaders && env.pythonDevHeaders(plan.systemPython).first)) {
    w << "   [→] Python development headers (Python.h) are missing. Attempting installation...\n";
    if (auto st = installPythonDevHeaders(env, w, os); !st) {
      warn(w, "Could not install python3-dev", st.error().message());
    }
  }
  if (plan.host->GPUCount <= 0) return;
  // A toolkit that is already there only needs its environment variables set. Otherwise an install
  // is tried on Linux and Windows; on any other OS the step ends silently.
  if (auto home = env.detectCUDAHome ? env.detectCUDAHome() : std::nullopt) {
    configureCUDAEnvironment(env, *home);
  } else if (os == "linux" || os == "windows") {
    w << "   [→] CUDA Toolkit (nvcc) was not found on your system. Attempting auto-fix...\n";
    if (auto st = installCUDAToolkit(env, w); !st) {
      warn(w, "Could not install CUDA Toolkit automatically", st.error().message());
    }
  }
}

// Whether a name in the environment's script folder is one of the interpreter
// entries venv creation makes: python, python3, python3.11, python.exe, pythonw.exe.
bool isInterpreterEntry(std::string_view name) {
  if (name == "python" || name == "python.exe" || name == "pythonw.exe") return true;
  if (!name.starts_with("python3")) return false;
  name.remove_prefix(std::string_view("python3").size());
  if (name.empty()) return true;
  // What follows "python3" must be a dot and then digits only. "python3.11" leaves ".11" and
  // matches; "python3." leaves a lone dot and "python3-config" leaves "-config", so both stay.
  return name.size() > 1 && name[0] == '.' &&
         name.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// A broken environment is made again in place, never removed: the folder may
// hold what we did not create (for llama.cpp it is also the install root with
// the releases and a server the user put in bin). Only the interpreter entries
// go, because venv keeps a stale link to a Python that no longer exists.
void removeInterpreterLinks(const DepsPlan& plan) {
  const fs::path scripts = fs::path(plan.python).parent_path();
  std::error_code ec;
  // Matches are collected first and removed after the loop, because it is unspecified whether a
  // directory iterator sees changes made to the folder while it is being read.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(scripts, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    // symlink_status looks at the entry itself, so a link to a directory is not skipped here,
    // while a real directory is left alone even if its name matches.
    if (it->symlink_status(typeErr).type() == fs::file_type::directory) continue;
    if (isInterpreterEntry(it->path().filename().string())) stale.push_back(it->path());
  }
  // fs::remove deletes a link and not its target, so the system interpreter behind it is
  // untouched. Errors are not reported; if an entry stays, the creation step that follows decides
  // the outcome.
  for (const auto& p : stale) fs::remove(p, ec);
}

// Files alone prove little, so the interpreter is also started: it has to run and report 3.9 or
// newer. An environment made from an older Python therefore fails the check and is repaired like a
// broken one.
bool venvIsValid(const RepairEnv& env, const DepsPlan& plan) {
  if (!exists(plan.python) || !exists(plan.pip)) return false;
  core::Command cmd = commandFor(plan.python, {"--version"});
  // The version text is read from both output streams, so it is found whichever one the
  // interpreter prints it to.
  cmd.combineOutput = true;
  auto out = core::run(env.ctx, cmd);
  return out.ok() && checkPythonVersionMin(out.out).first;
}

// Leaves a valid environment untouched, otherwise creates one with the system Python: first with
// the built-in venv module, then with virtualenv. plan.pip must not be used before this has
// succeeded.
core::Status ensureVenv(const RepairEnv& env, std::ostream& w, const DepsPlan& plan) {
  if (venvIsValid(env, plan)) {
    w << fmt::format("   {}[✓]{} Virtual environment already exists and is valid at: {}\n", kGreen,
                     kReset, plan.venv);
    return {};
  }
  if (exists(plan.venv)) {
    w << fmt::format(
        "   [→] Outdated, corrupt, or broken virtual environment detected. Repairing it in place "
        "(everything else in the folder is kept): {}...\n",
        plan.venv);
    removeInterpreterLinks(plan);
  }
  w << fmt::format("   [→] Creating virtual environment at: {}...\n", plan.venv);
  const std::string& py = plan.systemPython;
  if (!runShown(env, w, py, {"-m", "venv", plan.venv})) {
    w << "   [→] python3-venv module is not available. Attempting to install and use "
         "'virtualenv' as a fallback...\n";
    std::vector<std::string> install = {"-m", "pip", "install"};
    // The index is passed on the command line because this pip belongs to the system Python. The
    // environment's own pip is configured only after the environment exists.
    if (plan.mirror) {
      install.push_back("-i");
      install.push_back(std::string(kChinaPyPIIndexURL));
    }
    auto withUser = install;
    withUser.push_back("--user");
    withUser.push_back("virtualenv");
    install.push_back("virtualenv");
    // The per-user install comes first as it needs no system rights; the plain one covers
    // interpreters that refuse --user. Both results are ignored because the virtualenv run below
    // shows whether the module is usable, including when it was already installed.
    if (!runShown(env, w, py, withUser)) (void)runShown(env, w, py, install);
    if (auto st = runShown(env, w, py, {"-m", "virtualenv", plan.venv}); !st) {
      return core::fail(core::Error(fmt::format("failed to create virtual environment: {} (ensure "
                                                "python3-venv is installed on Linux)",
                                                st.error().message()))
                            .withCause(st.error()));
    }
  }
  w << fmt::format("   {}[✓]{} Virtual environment created successfully!\n", kGreen, kReset);
  return {};
}

// Installs the one client that matches the model source, into the managed environment. A failure
// ends the repair, before any engine is installed.
core::Status installHubTools(const RepairEnv& env, std::ostream& w, const DepsPlan& plan,
                             std::string_view modelSource) {
  heading(w, "2. Installing Model Hub CLI Tools:");
  // Anything that does not parse as ModelScope, an empty or unknown name included, falls back to
  // Hugging Face, so exactly one hub is chosen.
  const auto hub = domain::parseModelSourceFold(modelSource) == domain::ModelSource::ModelScope
                       ? domain::ModelSource::ModelScope
                       : domain::ModelSource::HuggingFace;
  w << (hub == domain::ModelSource::ModelScope ? "   [→] Installing ModelScope...\n"
                                               : "   [→] Installing Hugging Face Hub...\n");
  const std::string package(domain::modelSourcePackage(hub));
  if (auto st = runShown(env, w, plan.pip, {"install", package}); !st) {
    return core::fail(core::wrap(st.error(), "failed to install {}", package));
  }
  w << fmt::format("   {}[✓]{} {} installed successfully!\n", kGreen, kReset,
                   hub == domain::ModelSource::ModelScope ? "ModelScope" : "HuggingFace Hub");
  return {};
}

// Only a notice: the install is still attempted, and the callers add the platform hint again to
// the error if pip fails.
void warnNativeWindows(std::ostream& w, std::string_view engine) {
  w << fmt::format("   {}[!] Warning: {} does not officially support native Windows.{}\n", kYellow,
                   engine, kReset);
  w << "       We will attempt to install it, but we highly recommend using WSL2 (Windows "
       "Subsystem for Linux) or Docker.\n";
}

// Installs into the managed environment with its own pip. Success means that pip reported success;
// whether the engine loads is not tested here.
core::Status installVLLM(const RepairEnv& env, std::ostream& w, const DepsPlan& plan) {
  heading(w, "3. Installing Inference Engine (vLLM):");
  const bool windows = plan.host->OS == "windows";
  if (windows) warnNativeWindows(w, "vLLM");
  w << fmt::format("   [→] Installing the latest compatible {} release and its dependencies...\n",
                   "vllm");
  // The ordinary upgrade goes first and is the cheaper one. Only if it fails does the second run
  // reinstall packages that are already present, which can replace a half-installed set. The error
  // returned is that of the second run.
  if (!runShown(env, w, plan.pip, {"install", "--upgrade", "vllm"})) {
    if (auto st = runShown(env, w, plan.pip, {"install", "--force-reinstall", "--upgrade", "vllm"});
        !st) {
      if (windows) {
        return core::fail(core::wrap(st.error(),
                                     "failed to install {} on Windows. Note: vLLM requires "
                                     "Linux/macOS or WSL2. Root cause",
                                     "vllm"));
      }
      return core::fail(core::wrap(st.error(), "failed to install {}", "vllm"));
    }
  }
  w << fmt::format("   {}[✓]{} {} installed successfully!\n", kGreen, kReset, "vllm");
  return {};
}

// Three routes by OS: macOS builds from source through the bench module, and the others install
// with the environment's pip, Windows after a warning.
core::Status installSGLang(const RepairEnv& env, std::ostream& w, const DepsPlan& plan) {
  heading(w, "3. Installing Inference Engine (SGLang):");
  const std::string& os = plan.host->OS;
  if (os == "darwin") {
    w << "   [→] Compiling and installing SGLang from source for macOS Apple Silicon...\n";
    if (auto st =
            bench::InstallSGLangOnDarwin(env.ctx, core::systemLookPath, env.sglangRepository, w);
        !st) {
      return core::fail(core::wrap(st.error(), "failed to build SGLang from source"));
    }
    w << fmt::format("   {}[✓]{} SGLang installed successfully from source natively on macOS!\n",
                     kGreen, kReset);
    return {};
  }
  if (os == "windows") warnNativeWindows(w, "SGLang");
  w << "   [→] Installing sglang[all] and ensuring openai package compatibility...\n";
  // Both requirements go to pip in one command so that its resolver has to satisfy them together.
  // In two separate runs, the second could change the openai version the first one chose.
  if (auto st =
          runShown(env, w, plan.pip, {"install", "--upgrade", "openai>=1.66.0", "sglang[all]"});
      !st) {
    if (os == "windows") {
      return core::fail(core::wrap(st.error(),
                                   "failed to install sglang on Windows. Note: SGLang requires "
                                   "Linux/macOS or WSL2. Root cause"));
    }
    return core::fail(core::wrap(st.error(), "failed to install sglang"));
  }
  w << fmt::format("   {}[✓]{} SGLang installed successfully!\n", kGreen, kReset);
  return {};
}

// Checks, installs FFmpeg, then checks again. It returns nothing: a codec that stays broken is
// reported as a warning and the engine install before it still counts.
void repairTorchCodec(const RepairEnv& env, std::ostream& w, const DepsPlan& plan) {
  auto codec = bench::CheckTorchCodecRuntime(env.ctx, plan.python);
  // Only the combination "installed but does not load" is worth a repair. An absent TorchCodec is
  // not added, and one that loads needs nothing.
  if (!codec.installed || codec.status) return;
  w << "   [→] TorchCodec cannot load its FFmpeg runtime. Attempting system FFmpeg "
       "installation...\n";
  if (auto st = installFFmpeg(env, w, plan.host->OS); !st) {
    warn(w, "Could not install FFmpeg", st.error().message());
    return;
  }
  // The package manager's success does not prove that TorchCodec finds the libraries, so the same
  // check decides whether to warn or to report a repair.
  codec = bench::CheckTorchCodecRuntime(env.ctx, plan.python);
  if (codec.installed && !codec.status) {
    warn(w, "TorchCodec still cannot load after FFmpeg installation",
         bench::SummarizeRuntimeOutput(codec.output));
    return;
  }
  w << fmt::format("   {}[✓]{} TorchCodec/FFmpeg runtime repaired successfully!\n", kGreen, kReset);
}

// The installer is downloaded to a file first and run only when the download
// succeeded: piped into sh, a failed curl would still leave sh's success (an
// empty script) as the result.
core::Status installOllamaLinux(const RepairEnv& env, std::ostream& w) {
  std::error_code ec;
  // mkdtemp replaces the six X characters in place with a unique name and creates the folder for
  // this user only, hence the writable string passed through data().
  std::string dir = (fs::temp_directory_path(ec) / "korvanta-ollama-XXXXXX").string();
  if (ec || ::mkdtemp(dir.data()) == nullptr) {
    return core::fail(core::errorf("create a folder for the Ollama installer: {}",
                                   ec ? ec.message() : core::errnoText(errno)));
  }
  // Removes the folder on every return below, failures included. It is set up only after mkdtemp
  // has succeeded, so it cannot act on a folder that was not created here.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  const std::string script = (fs::path(dir) / "install.sh").string();
  // -f makes curl fail on an HTTP error instead of saving the error page as the script, and
  // "--proto =https" also holds for the redirects that -L follows.
  if (auto st = runShown(env, w, "curl",
                         {"-fsSL", "--proto", "=https", "-o", script, kOllamaInstallerURL});
      !st) {
    return core::fail(core::wrap(st.error(), "download the Ollama installer"));
  }
  // An empty file would run in sh without an error and look like a finished install. On a failed
  // size query file_size returns a huge value, not 0, so ec is tested as well.
  if (fs::file_size(script, ec) == 0 || ec) {
    return core::fail(core::Error("download the Ollama installer: nothing was downloaded"));
  }
  if (auto st = runShown(env, w, "sh", {script}); !st) {
    return core::fail(core::wrap(st.error(), "run the Ollama installer"));
  }
  return {};
}

}  // namespace

// Runs the steps in a fixed order: refusals that change nothing, the mirrors, system Python, build
// prerequisites, the environment, then the packages in it. Each step relies on plan fields or
// files left by those before it. The first required step that fails ends the repair, and what was
// already installed stays.
core::Status fixDependencies(const RepairEnv& env, std::ostream& w, std::string_view modelSource,
                             std::string_view engineType, bool cpuOnlyAllowed,
                             const hardware::Host& host) {
  DepsPlan plan;
  plan.kind = domain::parseEngineKind(engineType);
  plan.pythonEngine = plan.kind && domain::isPythonEngine(*plan.kind);
  plan.host = &host;
  // Checked before anything is downloaded or changed. Only Python engines are held to it; for the
  // others a host without a GPU passes without the flag.
  if (plan.pythonEngine && host.GPUCount == 0 && !cpuOnlyAllowed) {
    return core::fail(
        core::Error("no usable GPU runtime detected; repair the GPU driver/runtime, or explicitly "
                    "approve a CPU-only test with --allow-cpu-only"));
  }
  if (env.home.empty()) {
    return core::fail(
        core::wrap(core::Error("$HOME is not defined"), "could not determine user home directory"));
  }
  plan.venv = bench::managedVenvDir(env.home, engineType, host);
  plan.python = venvPython(plan.venv, host.OS);
  plan.pip = venvPip(plan.venv, host.OS);

  // Returns before the mirror questions, so an Ollama repair neither prompts nor touches Python.
  // Ollama itself is installed by fixEngineDependency.
  if (plan.kind == domain::EngineKind::Ollama) {
    heading(w, "1. Python Environment:");
    w << fmt::format("   {}[✓]{} Skipped: Ollama manages model downloads without Python.\n", kGreen,
                     kReset);
    return {};
  }
  if (env.isChinaMainland && env.isChinaMainland()) {
    choosePipMirror(env, w, plan);
    offerAptMirror(env, w, plan);
  }
  if (auto st = ensureSystemPython(env, w, plan); !st) return st;
  ensureBuildPrerequisites(env, w, plan);
  if (auto st = ensureVenv(env, w, plan); !st) return st;
  // Has to follow ensureVenv, since it runs the environment's own pip, and to come before the
  // installs below, which then pick up the index. The result is ignored: without the setting pip
  // keeps the index it had.
  if (plan.mirror) {
    w << "   [→] Configuring virtualenv pip to use Tsinghua mirror...\n";
    (void)runShown(env, w, plan.pip,
                   {"config", "set", "global.index-url", std::string(kChinaPyPIIndexURL)});
  }
  // Needed only where a Python engine will use CUDA. Unlike the build prerequisites above, a
  // failure here ends the repair.
  if (plan.pythonEngine && host.GPUCount > 0 && (host.OS == "linux" || host.OS == "windows")) {
    w << "   [→] Installing ninja build system for CUDA JIT compilation...\n";
    if (auto st = runShown(env, w, plan.pip, {"install", "ninja"}); !st) {
      return core::fail(core::wrap(st.error(), "failed to install required ninja build system"));
    }
    w << fmt::format("   {}[✓]{} Ninja Build System installed successfully!\n", kGreen, kReset);
  }
  if (auto st = installHubTools(env, w, plan, modelSource); !st) return st;
  // Engines that are not Python packages, such as llama.cpp, match neither case: they get the
  // environment and the hub tools here and their server from fixEngineDependency.
  if (plan.kind == domain::EngineKind::VLLM) {
    if (auto st = installVLLM(env, w, plan); !st) return st;
  } else if (plan.kind == domain::EngineKind::SGLang) {
    if (auto st = installSGLang(env, w, plan); !st) return st;
  }
  if (plan.pythonEngine) repairTorchCodec(env, w, plan);
  return {};
}

// The counterpart of fixDependencies for engines that are not Python packages. It picks the
// installer by OS and by the tool found on the path, and where none fits, the error tells the user
// where to download the engine.
core::Status fixEngineDependency(const RepairEnv& env, std::ostream& w, std::string_view engineType,
                                 const hardware::Host& host) {
  const auto engine = domain::parseEngineKind(engineType);
  // Python engines were already handled with their environment in fixDependencies, so this returns
  // success before printing a heading.
  if (engine && domain::isPythonEngine(*engine)) return {};
  w << fmt::format("\n{}3. Installing Inference Engine ({}):{}\n", kBold, engineType, kReset);
  const std::string& os = host.OS;
  if (engine == domain::EngineKind::Ollama) {
    if (os == "darwin" && !core::lookPath("brew").empty()) {
      w << "   [→] Installing Ollama via Homebrew...\n";
      return runShown(env, w, "brew", {"install", "ollama"});
    }
    if (os == "linux" && !core::lookPath("curl").empty()) {
      w << "   [→] Installing Ollama via official installer script...\n";
      return installOllamaLinux(env, w);
    }
    if (os == "windows" && !core::lookPath("winget").empty()) {
      w << "   [→] Installing Ollama via Winget...\n";
      return runShown(env, w, "winget", {"install", "Ollama.Ollama", "--silent"});
    }
    return core::fail(core::errorf(
        "could not auto-install Ollama. Please download and install it manually from {}",
        kOllamaSite));
  }
  if (engine == domain::EngineKind::LlamaCpp) {
    if (os == "darwin" && !core::lookPath("brew").empty()) {
      w << "   [→] Installing llama.cpp via Homebrew...\n";
      return runShown(env, w, "brew", {"install", "llama.cpp"});
    }
    if (os == "windows" && !core::lookPath("winget").empty()) {
      w << "   [→] Installing llama.cpp via Winget...\n";
      return runShown(env, w, "winget", {"install", kLlamaCppWingetID});
    }
    // The GPU count picks the variant: with one GPU or more llama.cpp is built from source with
    // CUDA, with none the prebuilt release is downloaded.
    if (os == "linux") return installLlamaCppLinux(env, w, env.arch, host.GPUCount > 0);
    return core::fail(core::errorf(
        "could not auto-install llama.cpp. Please download llama-server binary from {}",
        kLlamaCppReleases));
  }
  return {};
}

}  // namespace korvanta::doctor
