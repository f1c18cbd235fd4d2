// Whether the program talks to a person: commands prompt only on a terminal.
#pragma once

#include <memory>

#include "core/context.h"

namespace korvanta::cli {

// Whether standard output is a terminal.
bool isTerminal();

// While it lives, what is typed on standard input is not shown when that is a
// terminal (a key being typed must not stay on the screen or in a recording of
// the session); the line break still is. The echo comes back when it ends, or
// as soon as ctx ends (the first Ctrl-C), so that a second Ctrl-C, which ends
// the program at once, never leaves the user's terminal silent.
class HiddenInput {
 public:
  explicit HiddenInput(const core::Context& ctx);
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  core::Context ctx_;
  core::Context::CallbackId callback_ = 0;
};

}  // namespace korvanta::cli
