// A clean-up that runs when a scope ends, whatever the way out (return, error
// value, early exit of a loop). Armed late, so a step can decide only after it
// started something whether there is anything to undo.
#pragma once

#include <functional>
#include <utility>

namespace korvanta::core {

class ScopeGuard {
 public:
  ScopeGuard() = default;
  explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (fn_) fn_();
  }

  // Sets the clean-up, replacing any earlier one.
  void arm(std::function<void()> fn) { fn_ = std::move(fn); }

 private:
  std::function<void()> fn_;
};

}  // namespace korvanta::core
