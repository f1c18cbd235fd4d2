/*
 * Combines a script folder with a PATH guard; the guard is declared last, so PATH is restored
 * before the folder goes.
 */
#include "support/fake_exe.h"

#include <cstdlib>

namespace korvanta::testing {

FakeBin::FakeBin(bool isolated) {
  const char* old = std::getenv("PATH");
  std::string path = dir_.path();
  // An empty old PATH is not appended, because a trailing colon would make the shell search the
  // current directory.
  if (!isolated && old && *old) path += std::string(":") + old;
  env_.set("PATH", path);
}

std::string FakeBin::add(std::string_view name, std::string_view body) const {
  return dir_.write(name, "#!/bin/sh\n" + std::string(body), 0755);
}

}  // namespace korvanta::testing
