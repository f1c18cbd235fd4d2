/*
 * Writes, reads and names files, reporting failures as Error texts made with errnoText. Writing
 * goes through a temporary file that is renamed over the target once complete. The read functions
 * differ in how they open the path and what they check first, then share readAll, which enforces
 * the size limit and closes the descriptor on every way out.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/strings.h"

namespace korvanta::core {

// Lowers the first letter so the text reads on after a colon: "Permission denied" becomes
// "permission denied". Two leading capitals are taken for an abbreviation and left alone.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = ".";
  // The temporary file sits in the target's directory because rename cannot cross file systems;
  // for a.json the pattern is .a.json.tmp-XXXXXX, whose X's mkstemp fills in inside buf.
  name.append(path.filename().string()).append(".tmp-XXXXXX");
  std::string tmpl = (dir / name).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return fail(errorf("create temp file in {}: {}", dir.string(), errnoText(errno)));
  std::string tmp(buf.data());
  // err comes in by value since close and unlink may overwrite errno.
  auto cleanup = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errorf("{} {}: {}", what, tmp, errnoText(err)));
  };
  // mkstemp creates the file as 0600; fchmod sets the exact mode, untouched by the umask.
  if (::fchmod(fd, mode) != 0) return cleanup("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so a crash should not leave the new name on unwritten data.
  if (::fsync(fd) != 0) return cleanup("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errorf("close {}: {}", tmp, errnoText(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errorf("rename {} {}: {}", tmp, path.string(), errnoText(err)));
  }
  return {};
}

namespace {

// Reads fd to its end, at most limit bytes, and closes it.
Result<std::string> readAll(int fd, const std::filesystem::path& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errorf("read {}: {}", path.string(), errnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after appending, so out may briefly pass limit by up to one buffer; exactly limit
    // bytes is still accepted.
    if (out.size() > limit) {
      ::close(fd);
      return fail(errorf("read {}: file too large", path.string()));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> readFileLimited(const std::filesystem::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open {}: {}", path.string(), errnoText(errno)));
  return readAll(fd, path, limit);
}

Result<std::string> readRegularFile(const std::filesystem::path& path, size_t limit) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errorf("open {}: {}", path.string(), errnoText(errno)));
  struct stat st {};
  // Testing the open descriptor instead of the path ensures that the file checked is the one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errorf("open {}: not a regular file", path.string()));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return fail(errorf("read {}: file too large", path.string()));
  }
  return readAll(fd, path, limit);
}

Result<std::string> readFile(const std::filesystem::path& path) {
  return readFileLimited(path, static_cast<size_t>(-1) / 2);
}

Status makeDirs(const std::filesystem::path& path, unsigned mode) {
  std::string p = path.string();
  if (p.empty()) return {};
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errorf("mkdir {}: not a directory", p));
  }
  auto parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  // EEXIST passes, as another process may have made the directory since the stat.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(errorf("mkdir {}: {}", p, errnoText(errno)));
  }
  return {};
}

bool isFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

bool isDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Works on the text alone, without looking at symbolic links. "../a/./b/.." gives "../a", "/../b"
// gives "/b" since nothing lies above the root, and "a/.." gives ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> out;
  for (auto& part : split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = join(out, "/");
  if (rooted) return "/" + s;
  return s.empty() ? "." : s;
}

}  // namespace korvanta::core
