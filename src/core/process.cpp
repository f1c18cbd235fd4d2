/*
 * Runs child processes and collects their output and exit status. spawn() starts the child, then a
 * waiter thread for its exit, a reader per output pipe, a writer when there is stdin data, and a
 * supervisor that ends the process group on a stop or when the Context ends. They meet in State,
 * guarded by mu and announced through cv; a child is finished once it has exited and its readers
 * are done. The exited child stays unreaped until run() or stop() calls reap(), because its pid
 * must keep naming the group while signals may be sent.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/files.h"
#include "core/spawner.h"
#include "core/strings.h"

extern char** environ;

namespace korvanta::core {

namespace {

// The wording of Go's signal names, which callers and users already know.
std::string signalName(int sig) {
  switch (sig) {
    case SIGABRT:
      return "aborted";
    case SIGALRM:
      return "alarm clock";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGHUP:
      return "hangup";
    case SIGILL:
      return "illegal instruction";
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    case SIGPIPE:
      return "broken pipe";
    case SIGQUIT:
      return "quit";
    case SIGSEGV:
      return "segmentation fault";
    case SIGTERM:
      return "terminated";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return fmt::format("signal {}", sig);
  }
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; one holding
  // a write end would keep our reader from seeing the end of output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errnoText(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child's environment: ours, then defaults where absent, overrides, removals.
std::vector<std::string> buildEnv(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto find = [&](std::string_view key) {
    for (size_t i = 0; i < env.size(); ++i) {
      std::string_view kv = env[i];
      // The '=' must follow directly, so "PATH" does not match "PATHEXT=x". A variable set to
      // nothing still counts as present and keeps a default out.
      if (kv.size() > key.size() && kv.substr(0, key.size()) == key && kv[key.size()] == '=') {
        return static_cast<long>(i);
      }
    }
    return -1L;
  };
  for (auto& [k, v] : cmd.envDefaults) {
    if (find(k) < 0) env.push_back(k + "=" + v);
  }
  // No child prompts on the user's terminal behind the program's back: git
  // would otherwise ask for a user name on /dev/tty when a hub answers 401.
  std::vector<std::pair<std::string, std::string>> overrides = {{"GIT_TERMINAL_PROMPT", "0"}};
  // The caller's overrides come last and are applied in order, so its own GIT_TERMINAL_PROMPT
  // replaces this one.
  overrides.insert(overrides.end(), cmd.envOverrides.begin(), cmd.envOverrides.end());
  for (auto& [k, v] : overrides) {
    if (auto i = find(k); i >= 0) {
      env[static_cast<size_t>(i)] = k + "=" + v;
    } else {
      env.push_back(k + "=" + v);
    }
  }
  for (auto& k : cmd.envUnset) {
    for (auto i = find(k); i >= 0; i = find(k)) env.erase(env.begin() + i);
  }
  return env;
}

// Shared with the Context callback, which may outlive the Process.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
  bool coreDumped = false;
  // Readers still draining a pipe; output is complete once the child has exited and this is zero.
  int readersLeft = 0;
  bool ctxEnded = false;
  bool stopRequested = false;
  std::chrono::milliseconds stopGrace{0};
  bool shutdown = false;
  // The Context's error when it ended a child that was still running.
  std::optional<Error> endedBy;
  std::string out, err;

  bool finished() const { return exited && readersLeft == 0; }
};

}  // namespace

struct Process::Impl {
  Context ctx = Context::background();
  Context::CallbackId callbackId = 0;
  std::chrono::milliseconds killGrace{0};
  std::function<void(const Status&)> onExit;
  pid_t pid = -1;
  bool reaped = false;
  std::mutex reapMu;
  std::shared_ptr<State> st = std::make_shared<State>();
  Fd abortFd;  // eventfd that unblocks readers and the stdin writer
  std::vector<std::thread> threads;
  std::thread waiter;
  std::thread supervisor;

  ~Impl() {
    // The order matters: the supervisor must still be running to carry out the stop, and the
    // threads are joined only after the child is gone. With no child started, stop() returns at
    // once.
    stop(killGrace);
    ctx.removeCallback(callbackId);
    {
      std::lock_guard lock(st->mu);
      st->shutdown = true;
    }
    st->cv.notify_all();
    if (supervisor.joinable()) supervisor.join();
    if (waiter.joinable()) waiter.join();
    // The stdin writer is not counted in readersLeft, so it may still be blocked on a full pipe.
    abort();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  void abort() {
    if (abortFd.get() < 0) return;
    uint64_t one = 1;
    // Nothing reads the eventfd back to zero, so one write wakes every loop that polls it, now or
    // later.
    [[maybe_unused]] auto n = ::write(abortFd.get(), &one, sizeof one);
  }

  void signalGroup(int sig) {
    std::lock_guard lock(reapMu);
    // While the leader is not reaped its pid cannot be reused, so the group id
    // still names our tree.
    if (!reaped) ::kill(-pid, sig);
  }

  // Called after the exit was seen, so waitpid has a zombie to collect. Afterwards signalGroup()
  // does nothing, which keeps the destructor's stop() from sweeping what run() chose to leave.
  void reap() {
    std::lock_guard lock(reapMu);
    if (reaped) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    releaseGroup(pid);
  }

  // Waits for exit without reaping: the zombie keeps the process group id ours
  // until stop() has swept the whole tree.
  void waitLoop() {
    Status exitStatus;
    siginfo_t info{};
    for (;;) {
      std::memset(&info, 0, sizeof info);
      int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      if (rc == 0 || errno != EINTR) break;
    }
    {
      std::lock_guard lock(st->mu);
      st->exited = true;
      if (info.si_code == CLD_EXITED) {
        st->exitCode = info.si_status;
      } else {
        st->exitCode = -1;
        st->signal = info.si_status;
        st->coreDumped = info.si_code == CLD_DUMPED;
      }
      // Taken under the lock but delivered without it, so the callback may ask running() or
      // poll(). It runs on this thread, possibly before the output is drained, and must not
      // destroy the Process, whose destructor joins this thread.
      if (onExit) exitStatus = exitedStatus();
    }
    st->cv.notify_all();
    if (onExit) onExit(exitStatus);
  }

  // Sleeps until there is something to stop, then escalates: SIGTERM, a grace period, SIGKILL, and
  // a second grace period for the pipes. With a grace of 5 seconds, pipes held open elsewhere are
  // given up about 10 seconds after SIGTERM.
  void supervise() {
    std::unique_lock lock(st->mu);
    st->cv.wait(
        lock, [&] { return st->finished() || st->ctxEnded || st->stopRequested || st->shutdown; });
    if (st->finished() || (st->shutdown && !st->stopRequested && !st->ctxEnded)) return;
    // Fixed here: a stop() that comes while the Context's end is being handled waits out this
    // grace, not its own.
    auto grace = st->stopRequested ? st->stopGrace : killGrace;
    // A child that had already exited keeps its own status, as does one that stop() was asked to
    // end.
    if (st->ctxEnded && !st->exited && !st->stopRequested) st->endedBy = ctx.err();
    lock.unlock();
    signalGroup(SIGTERM);
    lock.lock();
    // finished() includes the pipes, so descendants in the group that outlive the leader and hold
    // its output open are killed too.
    if (!st->cv.wait_for(lock, grace, [&] { return st->finished(); })) {
      lock.unlock();
      signalGroup(SIGKILL);
      lock.lock();
      st->cv.wait(lock, [&] { return st->exited; });
      // Something outside the group may still hold our pipes; do not wait on it forever.
      if (!st->cv.wait_for(lock, grace, [&] { return st->finished(); })) {
        lock.unlock();
        abort();
        lock.lock();
        st->cv.wait(lock, [&] { return st->finished(); });
      }
    }
  }

  void readLoop(Fd fd, std::function<void(std::string_view)> cb, std::string State::*sink) {
    std::string buf(64 * 1024, '\0');
    pollfd pfds[2] = {{fd.get(), POLLIN, 0}, {abortFd.get(), POLLIN, 0}};
    for (;;) {
      int rc = ::poll(pfds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Abort wins over data still in the pipe, so a writer outside our group cannot keep the loop
      // going.
      if (pfds[1].revents != 0) break;
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      if (cb) {
        // The chunk points into buf, which the next read overwrites, so a callback that keeps the
        // text must copy it. No lock is held here.
        cb(chunk);
      } else {
        std::lock_guard lock(st->mu);
        ((*st).*sink).append(chunk);
      }
    }
    {
      std::lock_guard lock(st->mu);
      // Counted down after the last callback, so none runs once wait() has returned.
      --st->readersLeft;
    }
    st->cv.notify_all();
  }

  void writeLoop(Fd fd, std::string data) {
    // A child that stops reading must not kill us with SIGPIPE.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // With the signal blocked in this thread, a write to a closed pipe returns EPIPE instead of
    // ending the program.
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    size_t off = 0;
    pollfd pfds[2] = {{fd.get(), POLLOUT, 0}, {abortFd.get(), POLLIN, 0}};
    while (off < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        int rc = ::poll(pfds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || pfds[1].revents != 0) break;
        continue;
      }
      break;  // EPIPE: the child closed its stdin
    }
    fd.reset();
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }

  Status status() const {
    // Called with st->mu held and the child exited.
    if (st->endedBy) {
      return fail(st->endedBy->withPayload(ExitInfo{st->exitCode, st->signal}));
    }
    return exitedStatus();
  }

  // How the child itself ended, whoever ended it.
  Status exitedStatus() const {
    if (st->signal != 0) {
      std::string text = "signal: " + signalName(st->signal);
      if (st->coreDumped) text += " (core dumped)";
      return fail(Error(text).withPayload(ExitInfo{-1, st->signal}));
    }
    if (st->exitCode != 0) {
      return fail(errorf("exit status {}", st->exitCode).withPayload(ExitInfo{st->exitCode, 0}));
    }
    return {};
  }

  void stop(std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    {
      std::unique_lock lock(st->mu);
      if (!st->finished()) {
        // The first stop sets the grace; later or concurrent ones wait for the same end.
        // supervise() sends the signals.
        if (!st->stopRequested) {
          st->stopRequested = true;
          st->stopGrace = grace;
        }
        st->cv.notify_all();
        st->cv.wait(lock, [&] { return st->finished(); });
      }
    }
    // The leader is gone; sweep anything it left behind in its group, then reap.
    signalGroup(SIGKILL);
    reap();
  }
};

namespace {

Result<std::unique_ptr<Process::Impl>> spawn(const Context& ctx, const Command& cmd) {
  if (auto e = ctx.err()) return fail(*e);

  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    path = lookPath(cmd.program);
    if (path.empty()) {
      return fail(errorf("exec: {}: executable file not found in $PATH", quote(cmd.program)));
    }
  }
  if (!cmd.dir.empty()) {
    struct stat sb {};
    if (::stat(cmd.dir.c_str(), &sb) != 0) {
      return fail(errorf("chdir {}: {}", cmd.dir, errnoText(errno)));
    }
    if (!S_ISDIR(sb.st_mode)) return fail(errorf("chdir {}: not a directory", cmd.dir));
  }

  // pid stays -1 until the child exists, so a return before that destroys impl without signalling
  // or waiting.
  auto impl = std::make_unique<Process::Impl>();
  impl->ctx = ctx;
  impl->killGrace = cmd.killGrace;
  impl->onExit = cmd.onExit;
  int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) return fail(errorf("eventfd: {}", errnoText(errno)));
  impl->abortFd = Fd(efd);

  // With a console descriptor the child writes to it directly: there are no pipes or readers, the
  // captured output stays empty and finished() means exited.
  const bool console = cmd.consoleFd >= 0;
  std::optional<Pipe> outPipe;
  if (!console) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    outPipe = std::move(*p);
  }
  std::optional<Pipe> errPipe;
  if (!console && !cmd.combineOutput) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    errPipe = std::move(*p);
  }
  std::optional<Pipe> inPipe;
  if (cmd.stdinData) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    inPipe = std::move(*p);
  }

  SpawnRequest req;
  req.path = path;
  req.argv.push_back(cmd.program);
  req.argv.insert(req.argv.end(), cmd.args.begin(), cmd.args.end());
  req.envp = buildEnv(cmd);
  req.dir = cmd.dir;
  req.stdinFd = inPipe ? inPipe->read.get() : -1;
  req.stdoutFd = console ? cmd.consoleFd : outPipe->write.get();
  // With combined output both streams share one pipe, so onStdout or out receives them in the
  // order written.
  req.stderrFd = console ? cmd.consoleFd : errPipe ? errPipe->write.get() : outPipe->write.get();
  auto spawned = spawnChild(req);
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  impl->pid = pid;

  // Our copies must go: while we hold a write end the readers see no end of output, and while we
  // hold the stdin read end a write gets no EPIPE.
  if (outPipe) outPipe->write.reset();
  if (errPipe) errPipe->write.reset();
  if (inPipe) inPipe->read.reset();

  auto* raw = impl.get();
  // Set before the readers start, since each counts it down, and before the supervisor looks at
  // finished().
  raw->st->readersLeft = (outPipe ? 1 : 0) + (errPipe ? 1 : 0);
  raw->waiter = std::thread([raw] { raw->waitLoop(); });
  if (outPipe) {
    raw->threads.emplace_back([raw, fd = std::move(outPipe->read), cb = cmd.onStdout]() mutable {
      raw->readLoop(std::move(fd), std::move(cb), &State::out);
    });
  }
  if (errPipe) {
    raw->threads.emplace_back([raw, fd = std::move(errPipe->read), cb = cmd.onStderr]() mutable {
      raw->readLoop(std::move(fd), std::move(cb), &State::err);
    });
  }
  if (inPipe) {
    raw->threads.emplace_back(
        [raw, fd = std::move(inPipe->write), data = *cmd.stdinData]() mutable {
          raw->writeLoop(std::move(fd), std::move(data));
        });
  }
  raw->supervisor = std::thread([raw] { raw->supervise(); });
  // A weak pointer, so a callback that fires after the Process is gone finds nothing and returns.
  std::weak_ptr<State> weak = raw->st;
  raw->callbackId = ctx.onDone([weak] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard lock(s->mu);
        s->ctxEnded = true;
      }
      s->cv.notify_all();
    }
  });
  return impl;
}

}  // namespace

// Compares buffers, not stream objects, so another stream built on std::cout's buffer counts as
// well. A null stream, or one redirected to a file, gives -1.
int terminalFdOf(const std::ostream* w) {
  if (w == nullptr) return -1;
  if (w->rdbuf() == std::cerr.rdbuf() && ::isatty(2) == 1) return 2;
  if (w->rdbuf() == std::cout.rdbuf() && ::isatty(1) == 1) return 1;
  return -1;
}

// Blocks until the child has exited and its pipes are closed, so a descendant that holds the
// output open keeps this waiting until the Context ends.
CommandOutput run(const Context& ctx, const Command& cmd) {
  CommandOutput res;
  auto impl = spawn(ctx, cmd);
  if (!impl) {
    res.status = fail(impl.error());
    return res;
  }
  auto& p = **impl;
  {
    std::unique_lock lock(p.st->mu);
    p.st->cv.wait(lock, [&] { return p.st->finished(); });
    res.out = std::move(p.st->out);
    res.err = std::move(p.st->err);
    res.exitCode = p.st->exitCode;
    res.status = p.status();
  }
  // A finished command may leave daemons it started on purpose: reap, do not sweep.
  p.reap();
  return res;
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() = default;

Result<std::unique_ptr<Process>> Process::start(const Context& ctx, const Command& cmd) {
  auto impl = spawn(ctx, cmd);
  if (!impl) return fail(impl.error());
  return std::unique_ptr<Process>(new Process(std::move(*impl)));
}

pid_t Process::pid() const { return impl_->pid; }

bool Process::running() const {
  std::lock_guard lock(impl_->st->mu);
  return !impl_->st->exited;
}

// Does not reap, so it may be called again; the child stays a zombie until stop() or the
// destructor collects it.
Status Process::wait() {
  std::unique_lock lock(impl_->st->mu);
  impl_->st->cv.wait(lock, [&] { return impl_->st->finished(); });
  return impl_->status();
}

// Looks at the exit alone, so it may answer while output is still being read.
std::optional<Status> Process::poll() {
  std::lock_guard lock(impl_->st->mu);
  if (!impl_->st->exited) return std::nullopt;
  return impl_->status();
}

void Process::stop(std::chrono::milliseconds grace) { impl_->stop(grace); }

void Process::stop() { impl_->stop(impl_->killGrace); }

// A copy of what has arrived so far on stdout, with stderr mixed in when combined; empty when
// onStdout took it.
std::string Process::output() const {
  std::lock_guard lock(impl_->st->mu);
  return impl_->st->out;
}

}  // namespace korvanta::core
