// Live log fan-out for the dashboard. Everything the process writes to
// standard error (the benchmark log above all) is captured once and offered to
// every browser that follows a run. Writers must never wait for a slow browser,
// so each follower has a bounded queue and misses pieces while it is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace korvanta::server {

// One follower's queue of log pieces.
class LogQueue {
 public:
  static constexpr size_t kDefaultCapacity = 200;
  explicit LogQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Never blocks; false when the queue is full or closed (the piece is lost).
  bool offer(std::string piece);
  enum class Wait { Piece, Timeout, Closed };
  // The oldest piece, waiting up to timeout for one. Pieces queued before a
  // close are still delivered; Closed comes after the last of them.
  Wait next(std::chrono::milliseconds timeout, std::string& piece);
  void close();
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  bool closed_ = false;
};

class LogBroker {
 public:
  void Register(const std::shared_ptr<LogQueue>& q);
  // Removes and closes the queue.
  void Unregister(const std::shared_ptr<LogQueue>& q);
  // Offers the text to every registered queue without blocking.
  void Broadcast(std::string_view text);
  size_t subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<LogQueue>> queues_;
};

// The one broker of the process, fed by the standard-error capture.
LogBroker& processLogBroker();

// Redirects the process's standard error into the process broker, while still
// copying it to the original standard error. At most once per process; does
// nothing when the redirection cannot be set up.
void StartStderrCapture();
// Gives standard error back and waits until everything captured so far has
// been copied, so that nothing written before the program exits is lost.
void StopStderrCapture();

// The mechanism behind the two for any descriptor: fd becomes the write end of a
// pipe whose reader copies every read (up to 2048 bytes) to the descriptor's
// earlier target and broadcasts it.
class DescriptorCapture {
 public:
  // Null when the pipe cannot be set up (fd is then left as it was).
  static std::unique_ptr<DescriptorCapture> start(int fd, LogBroker& broker);
  ~DescriptorCapture();
  DescriptorCapture(const DescriptorCapture&) = delete;
  DescriptorCapture& operator=(const DescriptorCapture&) = delete;
  // Points fd at its earlier target again and waits for the reader to copy
  // what is still in the pipe. Idempotent.
  void stop();

 private:
  DescriptorCapture() = default;
  int fd_ = -1;
  int restore_ = -1;  // the earlier target, for stop()
  std::thread reader_;
};

}  // namespace korvanta::server
