// GPU process inspection and termination on Linux. The parent and start time
// come from /proc. Every process to be signalled is first opened as a pidfd, and
// its identity (the start time recorded when the user was shown it, the parent
// it is expected to have) is checked while the pidfd is held and confirmed by
// the pidfd still being alive afterwards; signals then go through the pidfd, so
// a process id recycled at any point, even while the user was being asked, is
// never hit.
#ifdef __linux__

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/strings.h"
#include "hardware/gpu_process.h"

namespace korvanta::hardware {

namespace fs = std::filesystem;

namespace {

// How long a killed process gets to disappear before we report it stuck.
constexpr auto kKillWait = std::chrono::seconds(5);

struct PidFD {
  int pid = 0;
  int fd = -1;
};

class PidFDs {
 public:
  ~PidFDs() {
    for (auto& p : list_) ::close(p.fd);
  }
  void add(PidFD p) { list_.push_back(p); }
  std::vector<PidFD>& list() { return list_; }

 private:
  std::vector<PidFD> list_;
};

int pidfdOpen(int pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

int pidfdSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

bool alive(int fd) { return pidfdSignal(fd, 0) == 0; }

struct ProcStat {
  char state = '?';
  int ppid = 0;
  std::uint64_t startTime = 0;
};

// Fields after the command name: state is the first, the parent id the second,
// the start time (field 22 of the whole line) the twentieth.
constexpr size_t kStartTimeField = 19;

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces and
// parentheses, so the fields after it are found from the last ')'.
core::Result<ProcStat> readStat(int pid) {
  auto text = core::readFileLimited(fmt::format("/proc/{}/stat", pid), 4096);
  if (!text) return core::fail(ProcessExited());
  auto close = text->rfind(')');
  if (close == std::string::npos) return core::fail(ProcessExited());
  auto fields = core::fields(std::string_view(*text).substr(close + 1));
  if (fields.size() <= kStartTimeField) return core::fail(ProcessExited());
  auto ppid = core::parseInt(fields[1]);
  if (!ppid || *ppid < 0 || *ppid > std::numeric_limits<int>::max())
    return core::fail(core::errorf("parse /proc/{}/stat: bad parent id", pid));
  auto start = core::parseInt(fields[kStartTimeField]);
  if (!start || *start < 0)
    return core::fail(core::errorf("parse /proc/{}/stat: bad start time", pid));
  return ProcStat{fields[0].empty() ? '?' : fields[0][0], static_cast<int>(*ppid),
                  static_cast<std::uint64_t>(*start)};
}

std::string commName(int pid) {
  auto text = core::readFileLimited(fmt::format("/proc/{}/comm", pid), 4096);
  return text ? core::trim(*text) : "";
}

// Every process's parent, from one pass over /proc.
std::multimap<int, int> childrenByParent() {
  std::multimap<int, int> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = core::parseInt(it->path().filename().string());
    if (!pid || *pid > std::numeric_limits<int>::max()) continue;
    if (auto st = readStat(static_cast<int>(*pid)))
      children.emplace(st->ppid, static_cast<int>(*pid));
  }
  return children;
}

// The descendants of root, each opened as a pidfd whose parent was confirmed
// while its parent's pidfd was still alive.
void collectDescendants(const PidFD& root, PidFDs& out) {
  const auto children = childrenByParent();
  std::vector<PidFD> queue{root};
  for (size_t i = 0; i < queue.size(); ++i) {
    const PidFD parent = queue[i];
    auto [lo, hi] = children.equal_range(parent.pid);
    for (auto it = lo; it != hi; ++it) {
      int fd = pidfdOpen(it->second);
      if (fd < 0) continue;
      auto st = readStat(it->second);
      if (!st || st->ppid != parent.pid || !alive(parent.fd)) {
        ::close(fd);
        continue;
      }
      PidFD child{it->second, fd};
      out.add(child);
      queue.push_back(child);
    }
  }
}

// Waits until every process has exited or the time is up; marks exited ones.
void waitExited(std::vector<PidFD>& procs, std::vector<bool>& exited,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<pollfd> fds;
    std::vector<size_t> index;
    for (size_t i = 0; i < procs.size(); ++i) {
      if (exited[i]) continue;
      fds.push_back({.fd = procs[i].fd, .events = POLLIN, .revents = 0});
      index.push_back(i);
    }
    if (fds.empty()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents != 0) exited[index[k]] = true;
    }
  }
}

}  // namespace

bool isLinuxSystemParent(int parentPID, int selfPID) {
  return parentPID <= 4 || parentPID == selfPID;
}

core::Result<ProcessParent> inspectGPUProcessLinux(int pid) {
  auto st = readStat(pid);
  if (!st) return core::fail(st.error());
  // A zombie holds no memory and can no longer be signalled: it has exited.
  if (st->state == 'Z' || st->state == 'X') return core::fail(ProcessExited());
  ProcessParent info;
  info.PID = pid;
  info.ParentPID = st->ppid;
  info.StartTime = st->startTime;
  if (st->ppid > 0) info.ParentName = commName(st->ppid);
  info.ParentSystem = isLinuxSystemParent(st->ppid, static_cast<int>(::getpid()));
  return info;
}

core::Status terminateGPUProcessLinux(const gpuProcess& p, std::chrono::milliseconds grace) {
  PidFDs procs;
  int fd = pidfdOpen(p.PID);
  if (fd < 0) {
    if (errno == ESRCH) return core::fail(ProcessExited());
    return core::fail(core::errorf("open process {}: {}", p.PID, core::errnoText(errno)));
  }
  const PidFD root{p.PID, fd};
  procs.add(root);
  auto now = inspectGPUProcessLinux(p.PID);
  if (!now) return core::fail(now.error());
  // Alive after the inspection: the /proc entry read above was this process's.
  if (!alive(root.fd)) return core::fail(ProcessExited());
  // Another start time: the listed process ended and its id went to another.
  if (now->StartTime != p.StartTime) return core::fail(ProcessExited());
  if (now->ParentPID != p.ParentPID) {
    return core::fail(
        core::errorf("process parent changed from {} to {}; refusing to kill reused PID",
                     p.ParentPID, now->ParentPID));
  }
  if (!now->ParentSystem) collectDescendants(root, procs);

  auto& list = procs.list();
  if (pidfdSignal(root.fd, SIGTERM) != 0 && errno != ESRCH) {
    return core::fail(core::errorf("signal process {}: {}", p.PID, core::errnoText(errno)));
  }
  for (size_t i = 1; i < list.size(); ++i) (void)pidfdSignal(list[i].fd, SIGTERM);
  std::vector<bool> exited(list.size(), false);
  waitExited(list, exited, grace);
  for (size_t i = 0; i < list.size(); ++i) {
    if (!exited[i]) (void)pidfdSignal(list[i].fd, SIGKILL);
  }
  waitExited(list, exited, kKillWait);
  if (!exited[0] && alive(root.fd)) {
    return core::fail(core::errorf("process {} did not exit after SIGKILL", p.PID));
  }
  return {};
}

}  // namespace korvanta::hardware

#endif  // __linux__
