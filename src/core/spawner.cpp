#include "core/spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/files.h"

namespace korvanta::core {

namespace {

// Everything below that runs in a forked child uses async-signal-safe calls
// only: the other threads' locks were copied in whatever state they were in.

void closeFrom(int first, int keep) {
  auto closeRange = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
    for (unsigned fd = lo; fd <= hi && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep >= first) {
    closeRange(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1));
    closeRange(static_cast<unsigned>(keep + 1), ~0U);
  } else {
    closeRange(static_cast<unsigned>(first), ~0U);
  }
}

void defaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// One registration message to the guard: +pgid to guard, -pgid to release.
using guardMessage = std::int32_t;

constexpr int kMaxGuarded = 4096;

[[noreturn]] void guardLoop(int lifeFd, int regFd) {
  // Not the terminal's to stop: an interrupt for the program must leave the
  // guard in place until the program has gone.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(sig, &ign, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  static pid_t groups[kMaxGuarded];
  int count = 0;
  auto drain = [&]() {
    guardMessage msgs[256];
    for (;;) {
      ssize_t n = ::read(regFd, msgs, sizeof msgs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(guardMessage)); ++i) {
        const guardMessage m = msgs[i];
        if (m > 0) {
          if (count < kMaxGuarded) groups[count++] = m;
        } else {
          for (int k = 0; k < count; ++k) {
            if (groups[k] == -m) {
              groups[k] = groups[--count];
              break;
            }
          }
        }
      }
    }
  };
  for (;;) {
    pollfd fds[2] = {{lifeFd, POLLIN, 0}, {regFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) drain();
    if (fds[0].revents != 0) break;  // the program is gone (nothing is ever written)
  }
  drain();
  for (int k = 0; k < count; ++k) ::kill(-groups[k], SIGKILL);
  ::_exit(0);
}

class Spawner {
 public:
  static Spawner& get() {
    // Never destroyed: children may be started and reaped while static
    // destructors run.
    static auto* s = new Spawner;
    return *s;
  }

  // Runs fn on the spawner thread and waits for it.
  void run(const std::function<void()>& fn) {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = ++submitted_;
    queue_.push_back(&fn);
    cv_.notify_all();
    cv_.wait(lock, [&] { return finished_ >= ticket; });
  }

  void guard(pid_t pgid) { tell(static_cast<guardMessage>(pgid)); }
  void release(pid_t pgid) { tell(-static_cast<guardMessage>(pgid)); }

  // Called on the spawner thread only.
  void startGuard() {
    if (guardStarted_) return;
    guardStarted_ = true;
    int life[2], reg[2];
    if (::pipe2(life, O_CLOEXEC) != 0) return;
    if (::pipe2(reg, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(life[0]);
      ::close(life[1]);
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      // Our copies of the write ends would keep the guard from ever seeing
      // the program go, and any other descriptor it kept would outlive the
      // program: a child's output pipe held here never reaches end of file.
      // Move the read ends clear and close everything around them, the
      // descriptors between the two included (F_DUPFD takes the lowest free
      // number, which can sit below ones in use).
      int lifeFd = ::fcntl(life[0], F_DUPFD, 3);
      int regFd = ::fcntl(reg[0], F_DUPFD, lifeFd + 1);
      ::syscall(SYS_close_range, 3u, static_cast<unsigned>(lifeFd - 1), 0);
      ::syscall(SYS_close_range, static_cast<unsigned>(lifeFd + 1),
                static_cast<unsigned>(regFd - 1), 0);
      ::syscall(SYS_close_range, static_cast<unsigned>(regFd + 1), ~0U, 0);
      for (int fd : {life[0], life[1], reg[0], reg[1]}) {
        if (fd != lifeFd && fd != regFd) ::close(fd);
      }
      int flags = ::fcntl(regFd, F_GETFL);
      ::fcntl(regFd, F_SETFL, flags | O_NONBLOCK);
      guardLoop(lifeFd, regFd);
    }
    ::close(life[0]);
    ::close(reg[0]);
    if (pid < 0) {
      ::close(life[1]);
      ::close(reg[1]);
      return;
    }
    // Kept open for the life of the process; closing it is our death notice.
    lifeWrite_ = life[1];
    std::lock_guard lock(regMu_);
    regWrite_ = reg[1];
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // Signals are for the program's own watcher, never for this thread; the
    // children it forks start from this mask and reset it themselves.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      const std::function<void()>* fn = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        fn = queue_.front();
        queue_.pop_front();
      }
      (*fn)();
      {
        std::lock_guard lock(mu_);
        ++finished_;
      }
      cv_.notify_all();
    }
  }

  void tell(guardMessage m) {
    std::lock_guard lock(regMu_);
    if (regWrite_ < 0) return;
    for (;;) {
      ssize_t n = ::write(regWrite_, &m, sizeof m);
      if (n == static_cast<ssize_t>(sizeof m)) return;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{regWrite_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<const std::function<void()>*> queue_;
  std::uint64_t submitted_ = 0, finished_ = 0;

  bool guardStarted_ = false;  // spawner thread only
  int lifeWrite_ = -1;
  std::mutex regMu_;
  int regWrite_ = -1;
};

struct preparedExec {
  std::vector<char*> argv, envp;
};

[[noreturn]] void childExec(const SpawnRequest& req, const preparedExec& p, pid_t parent,
                            int errFd) {
  auto report = [errFd](int err) {
    [[maybe_unused]] auto n = ::write(errFd, &err, sizeof err);
    ::_exit(127);
  };
  defaultSignals();
  ::setpgid(0, 0);
  // Dies with the program. The check after it closes the gap in which the
  // program died before the request was made.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  int in = req.stdinFd;
  if (in < 0) {
    in = ::open("/dev/null", O_RDONLY);
    if (in < 0) report(errno);
  }
  if (::dup2(in, 0) < 0 || ::dup2(req.stdoutFd, 1) < 0 || ::dup2(req.stderrFd, 2) < 0) {
    report(errno);
  }
  // Nothing of ours beyond the three standard streams reaches the child.
  closeFrom(3, errFd);
  if (!req.dir.empty() && ::chdir(req.dir.c_str()) != 0) report(errno);
  ::execve(req.path.c_str(), p.argv.data(), p.envp.data());
  report(errno);
  ::_exit(127);
}

}  // namespace

Result<pid_t> spawnChild(const SpawnRequest& req) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> argvStore = req.argv;
  std::vector<std::string> envStore = req.envp;
  preparedExec p;
  for (auto& a : argvStore) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : envStore) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);

  Spawner& s = Spawner::get();
  pid_t pid = -1;
  int startErr = 0;
  s.run([&] {
    s.startGuard();
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      startErr = errno;
      return;
    }
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) childExec(req, p, parent, errPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
      startErr = errno;
      ::close(errPipe[0]);
      return;
    }
    // Set here as well, so that the group exists before anyone signals it.
    ::setpgid(pid, pid);
    s.guard(pid);
    int childErr = 0;
    ssize_t n;
    do {
      n = ::read(errPipe[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      s.release(pid);
      startErr = childErr;
      pid = -1;
    }
  });
  if (pid < 0) return fail(errorf("fork/exec {}: {}", req.path, errnoText(startErr)));
  return pid;
}

void releaseGroup(pid_t pgid) { Spawner::get().release(pgid); }

}  // namespace korvanta::core
