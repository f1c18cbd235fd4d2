/*
 * Both checks ask stat, which follows links; an empty path or a failed stat, whatever the reason,
 * gives false.
 */
#include "bench/engine/path_checks.h"

#include <sys/stat.h>

namespace korvanta::bench {

bool isRegularFile(const std::string& path) {
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

}  // namespace korvanta::bench
