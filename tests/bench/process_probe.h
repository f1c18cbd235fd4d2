// Helpers for tests that start real children: whether a pid still runs, and a
// named pipe a child writes one line to once it got somewhere.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace korvanta::bench::testprobe {

// False once the process is gone or only a zombie waiting to be reaped.
inline bool processRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits for the process to end (a zombie counts as ended) and reports whether
// it did; the bound only keeps a broken test from hanging.
inline bool processEnds(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 30000);
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  return rc == 1;
}

inline std::string makeFifo(const std::string& path) {
  ::mkfifo(path.c_str(), 0600);
  return path;
}

// Blocks until a writer opened the pipe and returns its first line.
inline std::string readFifoLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace korvanta::bench::testprobe
