/*
 * Turns settings into paths below one application directory. dirFrom chooses between the
 * configured home and the default under the user's home, and Dir supplies it with the real
 * settings and lookup. The other functions call Dir afresh, hand its error back unchanged, and
 * otherwise append a name. Ensure alone creates the directory, so code about to write there needs
 * it first.
 */
#include "appdirs/appdirs.h"

#include <filesystem>

#include "core/env.h"
#include "core/files.h"
#include "core/strings.h"

namespace korvanta::appdirs {

namespace {

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

std::string join(const std::string& dir, std::string_view name) {
  // The path operator drops dir when name is absolute, which is one reason File refuses separators
  // before joining.
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

core::Result<std::string> dirFrom(const std::optional<std::string>& homeVariable,
                                  const std::function<std::string()>& userHome) {
  // A value of only blanks trims to empty and counts as unset, so it leads to the default rather
  // than to an error.
  std::string value = core::trim(homeVariable.value_or(""));
  if (!value.empty()) {
    if (!std::filesystem::path(value).is_absolute()) {
      return core::fail(core::errorf("{} must be an absolute path", kHomeVariable));
    }
    return core::cleanPath(value);
  }
  // An empty function is treated like an unknown home. The lookup runs only when the variable gave
  // nothing.
  std::string home = userHome ? userHome() : std::string();
  if (home.empty()) {
    return core::fail(
        core::wrap(core::Error("$HOME is not defined"), "resolve user home directory"));
  }
  return join(join(home, ".config"), "korvanta");
}

core::Result<std::string> Dir(const settings::Settings& s) {
  return dirFrom(s.korvantaHome, [] { return core::homeDir(); });
}

core::Result<std::string> Ensure(const settings::Settings& s) {
  auto dir = Dir(s);
  if (!dir) return dir;
  if (auto made = core::makeDirs(*dir, 0700); !made) {
    return core::fail(core::wrap(made.error(), "create Korvanta directory {}", *dir));
  }
  return dir;
}

core::Result<std::string> File(const settings::Settings& s, std::string_view name) {
  // ".." is a plain element too, but it names the parent, not a file in here.
  bool plain = !name.empty() && name != "." && name != "..";
  // Once false, plain stays false, so one separator anywhere rejects the name.
  for (char c : name) plain = plain && !isSeparator(c);
  if (!plain) return core::fail(core::errorf("invalid Korvanta file name {}", core::quote(name)));
  auto dir = Dir(s);
  if (!dir) return dir;
  return join(*dir, name);
}

core::Result<std::string> ReportsDir(const settings::Settings& s) {
  auto dir = Dir(s);
  if (!dir) return dir;
  return join(*dir, "reports");
}

core::Result<std::string> ModelStorageDir(const settings::Settings& s) {
  auto dir = Dir(s);
  if (!dir) return dir;
  return join(*dir, "models");
}

}  // namespace korvanta::appdirs
