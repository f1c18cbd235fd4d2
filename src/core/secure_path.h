// Whether a path that came from outside may be used by a program running as
// root. sudo trusts a folder of its secure path only when no one but root can
// change it; the same rule keeps a request from making root run or load a file
// that another local user can replace.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace korvanta::core {

// The path (symbolic links resolved) and every folder above it must be owned
// by root and not writable by group or others; a folder with the sticky bit
// may be writable by others (/tmp), because they cannot replace what root owns
// in it. A folder is checked with everything inside it (up to 100,000 entries).
// A path that does not exist yet is checked from its nearest existing folder,
// so that no one else can create it later. The error names the first offender
// and why.
Status checkRootOnlyPath(const std::filesystem::path& path);

}  // namespace korvanta::core
