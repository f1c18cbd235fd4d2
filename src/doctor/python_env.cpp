/*
 * Finds a Python interpreter by running it, not merely by locating it, and answers related
 * questions about virtual environments and C headers. The search collects the candidates on the
 * search path first, then asks each for its version and stops at the first one that runs and is
 * new enough. The version rule is a function of its own, which the inventory applies again to the
 * interpreter it is given. Child commands are built by commandFor, and callers set further options
 * on the result.
 */
#include "doctor/python_env.h"

#include <re2/re2.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/env.h"
#include "core/files.h"
#include "core/strings.h"

namespace korvanta::doctor {

namespace fs = std::filesystem;

std::pair<bool, std::string> checkPythonVersionMin(std::string_view version) {
  static const re2::RE2 re(R"(([0-9]+)\.([0-9]+)(?:\.([0-9]+))?)");
  int major = 0, minor = 0;
  // The first "digits.digits" anywhere in the text counts, so "Python 3.11.4" gives 3 and 11; the
  // patch number is matched but not read. A number too large for int fails the match as well.
  if (!re2::RE2::PartialMatch(re2::StringPiece(version.data(), version.size()), re, &major,
                              &minor)) {
    return {false, "could not parse Python version (requires >= 3.9)"};
  }
  // Compared as numbers: 3.10 passes because 10 is not below 9, where a comparison of text would
  // reject it.
  if (major < 3 || (major == 3 && minor < 9)) {
    return {false, "Too old! Korvanta requires Python >= 3.9. Please upgrade or reinstall Python."};
  }
  return {true, ""};
}

core::Result<std::string> resolveWorkingPython(std::string_view os) {
  return resolveWorkingPython(core::Context::background(), os);
}

core::Result<std::string> resolveWorkingPython(const core::Context& ctx, std::string_view os) {
  std::vector<std::string> names =
      os == "windows"
          ? std::vector<std::string>{"python", "python3"}
          : std::vector<std::string>{"python3.13", "python3.12", "python3.11", "python3.10",
                                     "python3.9",  "python3",    "python"};
  std::vector<std::string> candidates;
  for (const auto& n : names) {
    if (auto p = core::lookPath(n); !p.empty()) candidates.push_back(p);
  }
  // Overwritten by each rejected candidate, so when none works the error describes the last one
  // tried.
  std::optional<core::Error> last;
  for (const auto& c : candidates) {
    core::Command cmd = commandFor(c, {"--version"});
    // Python 2 prints its version on standard error; with the streams joined it is reported as too
    // old, not as unreadable.
    cmd.combineOutput = true;
    auto out = core::run(ctx, cmd);
    // Checked before the run's own result, or a child stopped by ctx would be recorded as a broken
    // interpreter and the search would carry on.
    if (ctx.cancelled()) return core::fail(*ctx.err());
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

// Builds the path only; whether the interpreter exists is for the caller to find out.
std::string venvPython(std::string_view venvDir, std::string_view os) {
  if (os == "windows") return (fs::path(venvDir) / "Scripts" / "python.exe").string();
  return (fs::path(venvDir) / "bin" / "python3").string();
}

std::pair<bool, std::string> checkPythonDevHeaders(const std::string& python) {
  if (python.empty()) return {false, ""};
  // The interpreter knows its own include directory best. The "or ''" prints an empty line instead
  // of the word None when it has no such path.
  core::Command cmd =
      commandFor(python, {"-c", "import sysconfig; print(sysconfig.get_path('include') or '')"});
  auto out = core::run(core::Context::background(), cmd);
  if (out.ok()) {
    auto dir = core::trim(out.out);
    if (!dir.empty() && core::isFile(fs::path(dir) / "Python.h")) {
      return {true, (fs::path(dir) / "Python.h").string()};
    }
  }
  // Also reached when the interpreter answered but its directory holds no Python.h.
  for (auto p :
       {"/usr/include/python3.12/Python.h", "/usr/include/python3.11/Python.h",
        "/usr/include/python3.10/Python.h", "/usr/include/python3.9/Python.h",
        "/usr/include/python3.8/Python.h", "/usr/local/include/python3.12/Python.h",
        "/usr/local/include/python3.11/Python.h", "/usr/local/include/python3.10/Python.h"}) {
    if (core::isFile(p)) return {true, p};
  }
  return {false, ""};
}

core::Command commandFor(std::string program, std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

}  // namespace korvanta::doctor
