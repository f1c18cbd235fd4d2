/*
 * Works out where the configuration, virtual environment, log and service definitions belong on a
 * given system, which legacy configuration files to look for, and where the running program lies.
 * Paths and LegacyConfigPaths only join strings for the goos they are given, so they can answer
 * for a system other than the host. programPath instead asks the system it was compiled for. The
 * functions share no state and can be called in any order.
 */
#include "vornex/paths.h"

#include <filesystem>
#include <initializer_list>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include "core/files.h"
#include "core/strings.h"
#include "vornex/service_names.h"

namespace korvanta::vornex {
namespace {

// Joins non-empty elements with one separator between them; on POSIX the
// result is cleaned the way a path join does.
std::string joinPath(char sep, std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // An empty element adds no separator, so an empty home yields the relative ".vorn" and not
    // "/.vorn".
    if (p.empty()) continue;
    if (!out.empty()) {
      while (!p.empty() && p.front() == sep) p.remove_prefix(1);
      // Leading separators were stripped from the later part, so "/home/u/" and "/.vorn" join to
      // "/home/u/.vorn". The first part keeps its own, which keeps an absolute path absolute.
      if (out.back() != sep) out.push_back(sep);
    }
    out.append(p);
  }
  // Backslash paths are returned as joined, and an empty result stays empty because it skips
  // cleanPath.
  return sep == '/' && !out.empty() ? core::cleanPath(out) : out;
}

}  // namespace

core::Result<ServicePaths> Paths(std::string_view goos, std::string_view home) {
  ServicePaths p;
  if (goos == "linux" || goos == "darwin") {
    std::string base = joinPath('/', {home, ".vorn"});
    p.ConfigFile = joinPath('/', {base, "config.json"});
    p.VenvDir = joinPath('/', {base, "venv"});
    p.LogFile = joinPath('/', {base, "vorn.log"});
    if (goos == "linux") {
      // Units go into the system-wide folder, whatever home is; the other Linux paths stay under
      // home.
      p.ConnectorService = joinPath('/', {"/etc/systemd/system", kConnectorUnit});
      p.ModelService = joinPath('/', {"/etc/systemd/system", kModelUnit});
    } else {
      // macOS uses the user's own agents folder, and each file is named after its launchd label.
      std::string agents = joinPath('/', {home, "Library", "LaunchAgents"});
      p.ConnectorService = joinPath('/', {agents, std::string(kConnectorLabel) + ".plist"});
      p.ModelService = joinPath('/', {agents, std::string(kModelLabel) + ".plist"});
    }
    return p;
  }
  if (goos == "windows") {
    std::string base = joinPath('\\', {home, ".vorn"});
    p.ConfigFile = joinPath('\\', {base, "config.json"});
    p.VenvDir = joinPath('\\', {base, "venv"});
    // On Windows the service files are command scripts kept beside the configuration.
    p.ConnectorService = joinPath('\\', {base, "vorn-connector.cmd"});
    p.ModelService = joinPath('\\', {base, "vorn-vllm.cmd"});
    p.LogFile = joinPath('\\', {base, "vorn.log"});
    return p;
  }
  return core::fail(core::errorf("Vorn service management does not support {}", goos));
}

// Returns candidates without checking that they exist, those under home first. A Linux call with a
// home gives six, a Windows or macOS call three.
std::vector<std::string> LegacyConfigPaths(std::string_view goos, std::string_view home) {
  char sep = goos == "windows" ? '\\' : '/';
  std::vector<std::string> out;
  // A blank home would turn these into paths relative to the current directory, so they are left
  // out.
  if (!core::trimView(home).empty()) {
    out.push_back(joinPath(sep, {home, ".vornex", "config.json"}));
    out.push_back(joinPath(sep, {home, ".vornex", "vornex.json"}));
    out.push_back(joinPath(sep, {home, ".config", "korvanta", "vornex", "vornex.json"}));
  }
  if (goos == "linux") {
    out.push_back("/etc/vornex/vornex.json");
    out.push_back("/etc/vornex/config.json");
    out.push_back("/etc/vorn/config.json");
  }
  return out;
}

// Each system tells its own way: Linux through /proc, macOS through dyld
// (possibly a path through symbolic links, resolved here), Windows through the
// module's UTF-16 file name (made UTF-8 like every other path we write).
std::string programPath() {
#if defined(__linux__)
  std::error_code ec;
  // The error_code form does not throw when the link cannot be read; control then falls through to
  // the empty result at the end.
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && p.is_absolute()) return p.string();
#elif defined(__APPLE__)
  // The first call, with no buffer, is meant to fail: it stores the needed size, terminator
  // included.
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (size > 0 && _NSGetExecutablePath(raw.data(), &size) == 0) {
    // Cuts the string at its terminator; leftover NUL characters would otherwise become part of
    // the path.
    raw.resize(std::strlen(raw.c_str()));
    std::error_code ec;
    std::filesystem::path p = std::filesystem::canonical(raw, ec);
    if (!ec && p.is_absolute()) return p.string();
  }
#elif defined(_WIN32)
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
    if (n == 0) return "";
    // On success n leaves out the terminator and is below the buffer size; a cut-off name returns
    // the full size. The buffer then doubles from 260 through 520 and so on to 33280, the last
    // size tried.
    if (n < wide.size()) {
      wide.resize(n);
      break;
    }
    if (wide.size() >= 32768) return "";  // the longest path Windows has
    wide.resize(wide.size() * 2);
  }
  // The first call only measures. With an explicit length no terminator is counted, so bytes is
  // the exact string size. Invalid UTF-16 makes the call fail and gives "" instead of an altered
  // path.
  int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                  static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "";
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                      out.data(), bytes, nullptr, nullptr);
  return out;
#endif
  // Reached when the lookup failed or the system has no branch above; callers must take "" as
  // unknown.
  return "";
}

}  // namespace korvanta::vornex
