#include "vornex/paths.h"

#include <filesystem>
#include <initializer_list>
#include <system_error>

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
    if (p.empty()) continue;
    if (!out.empty()) {
      while (!p.empty() && p.front() == sep) p.remove_prefix(1);
      if (out.back() != sep) out.push_back(sep);
    }
    out.append(p);
  }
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
      p.ConnectorService = joinPath('/', {"/etc/systemd/system", kConnectorUnit});
      p.ModelService = joinPath('/', {"/etc/systemd/system", kModelUnit});
    } else {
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
    p.ConnectorService = joinPath('\\', {base, "vorn-connector.cmd"});
    p.ModelService = joinPath('\\', {base, "vorn-vllm.cmd"});
    p.LogFile = joinPath('\\', {base, "vorn.log"});
    return p;
  }
  return core::fail(core::errorf("Vorn service management does not support {}", goos));
}

std::vector<std::string> LegacyConfigPaths(std::string_view goos, std::string_view home) {
  char sep = goos == "windows" ? '\\' : '/';
  std::vector<std::string> out;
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

std::string programPath() {
#if defined(__linux__)
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && p.is_absolute()) return p.string();
#endif
  return "";
}

}  // namespace korvanta::vornex
