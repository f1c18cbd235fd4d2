/*
 * Carries the repairs from their settings to the commands they run. defaultRepairEnv fills a
 * record with the real machine's values and probes, and the helpers below take that record instead
 * of asking the machine for them again. A package-manager command passes through runPrivileged,
 * which may put sudo in front, to runShown, which prints it as a shell line and streams its output
 * into the report. configureCUDAEnvironment writes to the variable list that copies of the record
 * share, and runShown reads that list at each start, so it has to run before the commands that
 * need the toolkit.
 */
#include "doctor/repair/steps.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "bench/engine/cuda.h"
#include "core/env.h"
#include "core/escape.h"
#include "core/process.h"
#include "core/run_streamed.h"
#include "core/strings.h"
#include "doctor/python_env.h"
#include "hardware/region.h"
#include "hardware/scan.h"

namespace korvanta::doctor {

namespace fs = std::filesystem;

std::string runtimeArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

RepairEnv defaultRepairEnv(const settings::Settings& s, std::istream* in,
                           std::function<bool()> isTerminal) {
  RepairEnv env;
  env.home = core::homeDir();
  env.in = in;
  env.isTerminal = std::move(isTerminal);
  // The region options are worked out here and kept by value, so the callback doesn't depend on
  // the settings outliving it; the region test itself runs when the callback is called.
  env.isChinaMainland = [region = hardware::regionOptions(s)] {
    return hardware::IsChinaMainland(region);
  };
  env.githubAPI = s.githubAPIURL;
  env.sglangRepository = s.sglangRepository;
  env.arch = runtimeArch();
  env.cpuCount = hardware::usableCPUCount();
  env.detectCUDAHome = [] { return bench::DetectCUDAHome(); };
  env.pythonDevHeaders = [](const std::string& python) { return checkPythonDevHeaders(python); };
  return env;
}

namespace repair {

std::string askLine(const RepairEnv& env, std::ostream& w, std::string_view question) {
  w << question;
  // The question has no line end, so without the flush it could stay in the buffer while getline
  // waits for the answer.
  w.flush();
  std::string answer;
  // With no stream, or one at its end, the answer stays empty, which isYes takes as a no.
  if (env.in) std::getline(*env.in, answer);
  return core::toLower(core::trim(answer));
}

bool isYes(std::string_view answer) { return answer == "y" || answer == "yes"; }

std::string outsideText(std::string_view text) {
  // The limit counts raw bytes before escaping, so the printed text can be longer than 256. A text
  // of 300 bytes gives its first 256, escaped, then "... (300 bytes in all)".
  if (text.size() <= kMaxOutsideText) return core::escapeControl(text);
  return core::escapeControl(text.substr(0, kMaxOutsideText)) +
         fmt::format("... ({} bytes in all)", text.size());
}

namespace {

bool plainShellWord(std::string_view s) {
  // An empty argument must be shown as '' or it would vanish from the printed line.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) ||
          std::string_view("_./:=@+,%-").find(static_cast<char>(c)) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Single quotes keep a shell from expanding anything inside; a quote in the word closes them, adds
// an escaped quote and opens them again, so it's becomes 'it'\''s'. The result is for display:
// runShown starts the process from the separate arguments.
std::string shellWord(std::string_view s) {
  if (plainShellWord(s)) return std::string(s);
  if (hasControl(s)) return core::quote(s);
  return "'" + core::replaceAll(s, "'", "'\\''") + "'";
}

}  // namespace

std::string shellLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = shellWord(program);
  for (const auto& a : args) line += " " + shellWord(a);
  return line;
}

core::Status runShown(const RepairEnv& env, std::ostream& w, const std::string& program,
                      const std::vector<std::string>& args) {
  core::Command cmd = commandFor(program, args);
  // The variables are copied at this moment, so a later change to the shared list reaches the next
  // command, not this one.
  if (env.childEnv) cmd.envOverrides = *env.childEnv;
  return core::runStreamed(env.ctx, std::move(cmd), &w,
                           {.announce = "   $ " + shellLine(program, args) + "\n"})
      .status;
}

std::optional<std::pair<std::string, std::string>> firstOnPath(
    std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto path = core::lookPath(name); !path.empty()) return std::pair{std::string(name), path};
  }
  return std::nullopt;
}

core::Status runPrivileged(const RepairEnv& env, std::ostream& w, const std::string& manager,
                           const std::vector<std::string>& args) {
  if (core::lookPath("sudo").empty()) return runShown(env, w, manager, args);
  std::vector<std::string> withManager{manager};
  withManager.insert(withManager.end(), args.begin(), args.end());
  return runShown(env, w, "sudo", withManager);
}

// The record is const but the list behind its pointer is not, which is how a change made here
// reaches the other copies.
void configureCUDAEnvironment(const RepairEnv& env, const std::string& cudaHome) {
  if (!env.childEnv) return;
  auto& vars = *env.childEnv;
  // Replaces a value in place, so a second configuration leaves one entry per name.
  auto set = [&vars](const std::string& name, std::string value) {
    for (auto& [n, v] : vars) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    vars.emplace_back(name, std::move(value));
  };
  set("CUDA_HOME", cudaHome);
  const fs::path bin = fs::path(cudaHome) / "bin";
  std::error_code ec;
  // Without nvcc the PATH entry is left as it was, while CUDA_HOME stays set.
  if (!fs::exists(bin / "nvcc", ec)) return;
  // Starts from the program's own PATH unless an earlier step has already set one for the repair,
  // so that step's folders are kept behind the new one. For /opt/cuda and /usr/bin the result is
  // /opt/cuda/bin:/usr/bin on Linux.
  std::string path = core::getEnv("PATH");
  for (const auto& [n, v] : vars) {
    if (n == "PATH") path = v;
  }
#ifdef _WIN32
  constexpr const char* kListSeparator = ";";
#else
  constexpr const char* kListSeparator = ":";
#endif
  set("PATH", path.empty() ? bin.string() : bin.string() + kListSeparator + path);
}

}  // namespace repair
}  // namespace korvanta::doctor
