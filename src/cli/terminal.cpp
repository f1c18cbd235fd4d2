/*
 * Tells whether standard output is a character device, and turns off echo on standard input,
 * keeping the saved settings in shared state that both the destructor and the context callback
 * restore from.
 */
#include "cli/terminal.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>

namespace korvanta::cli {

bool isTerminal() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

struct HiddenInput::State {
  std::mutex mu;
  bool hidden = false;
  termios saved{};

  void restore() {
    std::lock_guard lock(mu);
    if (!hidden) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    hidden = false;
  }
};

HiddenInput::HiddenInput(const core::Context& ctx) : state_(std::make_shared<State>()), ctx_(ctx) {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &state_->saved) != 0) return;
  termios quiet = state_->saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return;
  // Set before the callback is registered: a restore that found it false would return early and
  // leave the echo off.
  state_->hidden = true;
  callback_ = ctx_.onDone([state = state_] { state->restore(); });
}

HiddenInput::~HiddenInput() {
  if (callback_ != 0) ctx_.removeCallback(callback_);
  state_->restore();
}

}  // namespace korvanta::cli
