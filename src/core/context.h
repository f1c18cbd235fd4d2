// Cancellation and deadlines shared by everything that waits: HTTP requests,
// child processes, workload runs. A Context is a cheap handle; copies share state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace korvanta::core {

using Clock = std::chrono::steady_clock;

// err() of a cancelled context is (a copy of) one of these.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  struct State;

  // Never cancelled.
  static Context background();

  // A child cancelled with its parent or by calling cancel().
  static Context withCancel(const Context& parent);
  static Context withTimeout(const Context& parent, Clock::duration timeout);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);

  void cancel() const;
  bool cancelled() const;
  // Empty while running; Canceled() or DeadlineExceeded() once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps up to d; returns early (true) when the context ends first.
  bool waitFor(Clock::duration d) const;
  // Blocks until the context ends (never for background()).
  void wait() const;

  // Runs fn once when the context ends (at once if it already has). Returns an id
  // for removeCallback; fn must not call back into this context's registration.
  using CallbackId = unsigned long long;
  CallbackId onDone(std::function<void()> fn) const;
  void removeCallback(CallbackId id) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Owns a cancellable child and cancels it on destruction: scoped work that must
// not outlive its caller.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent) : ctx_(Context::withCancel(parent)) {}
  ~CancelScope() { ctx_.cancel(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
};

}  // namespace korvanta::core
