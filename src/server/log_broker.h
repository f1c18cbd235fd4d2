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

// Cuts a byte stream into whole lines. A read of a pipe ends wherever the
// writer happened to be: inside a line, or inside a multi-byte character.
// What is unfinished waits for the next read, so that a follower never sees a
// fragment of a progress bar or half a character.
class LineAssembler {
 public:
  // A line longer than this is given out in parts (cut between characters):
  // a writer that never ends its line must not grow the buffer without bound.
  static constexpr size_t kMaxLine = 16u << 10;
  // The lines completed by these bytes, each with its end ("\n", "\r\n" or a
  // lone "\r"); "" when none is complete yet. A final "\r" waits for the next
  // byte, which tells whether it is a line end of its own or half of "\r\n".
  std::string feed(std::string_view bytes);
  // The rest, at the end of the stream.
  std::string finish();

 private:
  std::string pending_;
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
// pipe whose reader copies every read to the descriptor's earlier target as it
// comes and broadcasts the whole lines it completes.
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
