/*
 * Reads environment variables and turns a tool's name into the path of something that can be run.
 * systemLookPath wraps lookPath, turning its empty result into an error.
 */
#include "core/env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/strings.h"

namespace korvanta::core {

std::optional<std::string> lookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string getEnv(std::string_view name) { return lookupEnv(name).value_or(""); }

namespace {
// stat follows symbolic links, so a link to a program counts, while a directory fails the regular
// file test despite its x bits.
bool isExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::string lookPath(std::string_view name) {
  if (name.empty()) return "";
  if (contains(name, "/")) {
    std::string p(name);
    return isExecutable(p) ? p : "";
  }
  for (auto& dir : split(getEnv("PATH"), ":")) {
    // An empty PATH entry means the current directory, so a tool found there comes back as ./name.
    std::string d = dir.empty() ? "." : dir;
    std::string p = d + "/" + std::string(name);
    if (isExecutable(p)) return p;
  }
  return "";
}

Result<std::string> systemLookPath(const std::string& name) {
  std::string path = lookPath(name);
  if (path.empty()) {
    return fail(errorf("exec: {}: executable file not found in $PATH", quote(name)));
  }
  return path;
}

std::string homeDir() {
  if (auto h = lookupEnv("HOME"); h && !h->empty()) return *h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace korvanta::core
