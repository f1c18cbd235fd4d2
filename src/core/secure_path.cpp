#include "core/secure_path.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <system_error>

#include "core/files.h"

namespace korvanta::core {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxEntries = 100000;

// One file or folder, not followed when it is a link (a link's own owner and
// mode do not matter, only where it leads, which is checked separately).
Status checkOne(const fs::path& p, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return fail(errorf("{}: {}", p.string(), errnoText(errno)));
  if (S_ISLNK(st.st_mode)) return {};
  if (st.st_uid != 0) {
    return fail(errorf("{} is owned by uid {}, not by root", p.string(), st.st_uid));
  }
  bool sharedWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  bool stickyFolder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (sharedWrite && !stickyFolder) {
    return fail(errorf("{} is writable by group or others (mode {:04o})", p.string(),
                       st.st_mode & 07777));
  }
  return {};
}

Status checkAncestors(const fs::path& p) {
  for (fs::path dir = p.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (auto ok = checkOne(dir, true); !ok) return ok;
    if (dir == dir.root_path()) break;
  }
  return {};
}

Status checkTree(const fs::path& dir) {
  std::error_code ec;
  size_t seen = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxEntries) {
      return fail(errorf("{} holds more than {} entries to check", dir.string(), kMaxEntries));
    }
    const fs::path entry = it->path();
    if (auto ok = checkOne(entry, false); !ok) return ok;
    // A link inside may lead anywhere: where it leads must pass too.
    if (it->is_symlink(ec)) {
      fs::path target = fs::canonical(entry, ec);
      if (ec) return fail(errorf("{}: {}", entry.string(), ec.message()));
      if (auto ok = checkOne(target, true); !ok) return ok;
      if (auto ok = checkAncestors(target); !ok) return ok;
    }
  }
  if (ec) return fail(errorf("{}: {}", dir.string(), ec.message()));
  return {};
}

}  // namespace

Status checkRootOnlyPath(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fail(errorf("{}: {}", path.string(), ec.message()));
  if (!fs::exists(abs, ec)) {
    fs::path existing = abs.lexically_normal();
    while (!existing.empty() && existing != existing.root_path() && !fs::exists(existing, ec)) {
      existing = existing.parent_path();
    }
    if (auto ok = checkOne(existing, true); !ok) return ok;
    return checkAncestors(fs::canonical(existing, ec));
  }
  // The path as given is what gets run or loaded later: the folders it names
  // must hold still as well as those its links lead to.
  if (auto ok = checkAncestors(abs.lexically_normal()); !ok) return ok;
  fs::path real = fs::canonical(abs, ec);
  if (ec) return fail(errorf("{}: {}", path.string(), ec.message()));
  if (auto ok = checkOne(real, true); !ok) return ok;
  if (auto ok = checkAncestors(real); !ok) return ok;
  if (fs::is_directory(real, ec)) return checkTree(real);
  return {};
}

}  // namespace korvanta::core
