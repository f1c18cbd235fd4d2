// Fake tools for tests: shell scripts in a temporary folder put in front of
// PATH (or, when isolated, as the whole PATH) until the FakeBin goes away.
#pragma once

#include <string>
#include <string_view>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace korvanta::testing {

class FakeBin {
 public:
  // isolated: PATH becomes only this folder, so no real tool is found. Scripts
  // then need absolute paths (/bin/cat) for anything they call.
  explicit FakeBin(bool isolated = false);

  // Writes "#!/bin/sh\n" + body as an executable NAME and returns its path.
  std::string add(std::string_view name, std::string_view body) const;
  const std::string& path() const { return dir_.path(); }
  // A scratch folder beside the scripts, for files they write or read.
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  EnvGuard env_;
};

}  // namespace korvanta::testing
