#include "server/log_broker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvanta::server {

bool LogQueue::offer(std::string piece) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || pieces_.size() >= capacity_) return false;
    pieces_.push_back(std::move(piece));
  }
  cv_.notify_one();
  return true;
}

LogQueue::Wait LogQueue::next(std::chrono::milliseconds timeout, std::string& piece) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !pieces_.empty() || closed_; })) {
    return Wait::Timeout;
  }
  if (pieces_.empty()) return Wait::Closed;
  piece = std::move(pieces_.front());
  pieces_.pop_front();
  return Wait::Piece;
}

void LogQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t LogQueue::size() const {
  std::lock_guard lock(mu_);
  return pieces_.size();
}

void LogBroker::Register(const std::shared_ptr<LogQueue>& q) {
  std::lock_guard lock(mu_);
  queues_.insert(q);
}

void LogBroker::Unregister(const std::shared_ptr<LogQueue>& q) {
  std::lock_guard lock(mu_);
  if (queues_.erase(q) > 0) q->close();
}

void LogBroker::Broadcast(std::string_view text) {
  std::lock_guard lock(mu_);
  for (const auto& q : queues_) q->offer(std::string(text));
}

size_t LogBroker::subscribers() const {
  std::lock_guard lock(mu_);
  return queues_.size();
}

LogBroker& processLogBroker() {
  static LogBroker* broker = new LogBroker;  // outlives every thread that logs at exit
  return *broker;
}

namespace {

void writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void copyLoop(int readFd, int copyFd, LogBroker& broker) {
  char buf[2048];
  for (;;) {
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writeAll(copyFd, buf, static_cast<size_t>(n));
    broker.Broadcast(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(readFd);
  ::close(copyFd);
}

}  // namespace

std::unique_ptr<DescriptorCapture> DescriptorCapture::start(int fd, LogBroker& broker) {
  int restore = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  int p[2] = {-1, -1};
  bool ok = restore >= 0 && copy >= 0 && ::pipe2(p, O_CLOEXEC) == 0 && ::dup2(p[1], fd) >= 0;
  if (p[1] >= 0) ::close(p[1]);  // fd is now the pipe's only write end
  if (!ok) {
    for (int x : {restore, copy, p[0]}) {
      if (x >= 0) ::close(x);
    }
    return nullptr;
  }
  std::unique_ptr<DescriptorCapture> c(new DescriptorCapture);
  c->fd_ = fd;
  c->restore_ = restore;
  c->reader_ = std::thread([r = p[0], copy, &broker] { copyLoop(r, copy, broker); });
  return c;
}

void DescriptorCapture::stop() {
  if (restore_ < 0) return;
  ::dup2(restore_, fd_);  // closes the pipe's write end: the reader drains and ends
  ::close(restore_);
  restore_ = -1;
  if (reader_.joinable()) reader_.join();
}

DescriptorCapture::~DescriptorCapture() { stop(); }

namespace {

std::mutex captureMu;
DescriptorCapture* stderrCapture = nullptr;  // lives until StopStderrCapture

}  // namespace

void StartStderrCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard lock(captureMu);
    stderrCapture = DescriptorCapture::start(STDERR_FILENO, processLogBroker()).release();
  });
}

void StopStderrCapture() {
  std::lock_guard lock(captureMu);
  if (stderrCapture) stderrCapture->stop();
}

}  // namespace korvanta::server
