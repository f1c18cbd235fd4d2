#include "server/log_broker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  LineAssembler lines;
  for (;;) {
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writeAll(copyFd, buf, static_cast<size_t>(n));
    std::string whole = lines.feed(std::string_view(buf, static_cast<size_t>(n)));
    if (!whole.empty()) broker.Broadcast(whole);
  }
  if (std::string rest = lines.finish(); !rest.empty()) broker.Broadcast(rest);
  ::close(readFd);
  ::close(copyFd);
}

// Where s, longer than max, may be cut at most max bytes in without splitting a
// character: back over up to three continuation bytes (10xxxxxx) to the start
// of theirs. Text that is not UTF-8 is cut where it is.
size_t characterBoundary(std::string_view s, size_t max) {
  size_t at = max;
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
       ++back) {
    --at;
  }
  return at > 0 ? at : max;
}

}  // namespace

std::string LineAssembler::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    char c = pending_[i];
    if (c == '\r') {
      if (i + 1 == pending_.size()) break;  // "\r" or "\r\n": the next read says
      if (pending_[i + 1] == '\n') ++i;
    } else if (c != '\n') {
      if (i - start < kMaxLine) continue;  // cut once the byte after the limit is known
      // An endless line: give out what fits, between two characters.
      size_t cut = start + characterBoundary(std::string_view(pending_).substr(start), kMaxLine);
      out.append(pending_, start, cut - start).push_back('\n');
      start = cut;
      i = cut - 1;
      continue;
    }
    out.append(pending_, start, i + 1 - start);
    start = i + 1;
  }
  pending_.erase(0, start);
  return out;
}

std::string LineAssembler::finish() {
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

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
