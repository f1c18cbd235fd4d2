#include "cli/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace korvanta::cli {
namespace {

int gSignalWriteFd = -1;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onSignal(int sig) {
  int saved = errno;
  if (gSignalWriteFd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(gSignalWriteFd, &b, 1);
  }
  errno = saved;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

int installSignalPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  gSignalWriteFd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // A dropped SSH session is a request to stop like any other.
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
  // A reader that went away (`korvanta bench 2>&1 | head`) makes a write fail
  // with an error; it must not kill the program and orphan its engines.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
  return fds[0];
}

void uninstallSignalPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
}

int runWithSignals(int signalFd, const SignalSteps& steps) {
  auto ctx = core::Context::withCancel(core::Context::background());
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return steps.run(ctx);

  // The stop signals are taken by the watcher alone: every thread the command
  // starts inherits them blocked, so no library call elsewhere is cut short by
  // one, and a thread that sits in a call that is never interrupted (accept, a
  // sanitizer's deferred delivery) cannot swallow them. Children get a clean
  // mask from the spawner.
  const sigset_t stops = stopSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  std::thread watcher([&, doneRead = done[0]] {
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    int received = 0;
    for (;;) {
      struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {doneRead, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);  // a negative fd is ignored
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        unsigned char b;
        if (::read(signalFd, &b, 1) != 1) continue;
        if (++received == 1) {
          ctx.cancel();
        } else {
          if (steps.forceStop) steps.forceStop();
          if (steps.exit) steps.exit(130);
          return;
        }
      } else if (fds[0].revents != 0) {
        return;  // signal source closed
      }
    }
  });
  int code = steps.run(ctx);
  ctx.cancel();
  ::close(done[1]);
  watcher.join();
  ::close(done[0]);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return code;
}

}  // namespace korvanta::cli
