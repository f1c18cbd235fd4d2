// Child processes from argument lists (posix_spawn; never a shell unless the
// caller names one). Each child gets its own process group so that stopping it
// ends its whole tree, it is killed when its Context ends, and it dies with the
// program however the program ends (see core/spawner.h). Standard input is
// /dev/null unless data is given, and git never prompts on the terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace korvanta::core {

// Payload of the error of a child that ran and did not exit 0.
struct ExitInfo {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // terminating signal, 0 when it exited
};

struct Command {
  std::string program;            // looked up on PATH unless it contains a slash
  std::vector<std::string> args;  // argv[1..]
  std::string dir;                // working directory; empty = ours
  // Added to the inherited environment only where the variable is absent, so a
  // user's own setting always wins.
  std::vector<std::pair<std::string, std::string>> envDefaults;
  // Set unconditionally (rarely right; for values the program must control).
  std::vector<std::pair<std::string, std::string>> envOverrides;
  // Removed from the child's environment.
  std::vector<std::string> envUnset;
  std::optional<std::string> stdinData;  // closed stdin when absent
  bool combineOutput = false;            // stderr into the stdout stream/capture
  // A terminal the child writes both streams to directly (its progress bars
  // need one); nothing is captured or streamed then. -1: pipes as above.
  int consoleFd = -1;
  // Streaming: called with each chunk as it arrives (from a reader thread). When
  // set, that stream is not captured.
  std::function<void(std::string_view)> onStdout;
  std::function<void(std::string_view)> onStderr;
  // Called once, from a helper thread, the moment the child exits (before its
  // output is drained), with its wait status as in CommandOutput. Watchers of a
  // long-running server learn of its death here instead of by polling.
  std::function<void(const Status&)> onExit;
  // Polite termination then kill: SIGTERM to the group, SIGKILL after this grace.
  std::chrono::milliseconds killGrace{3000};
};

// A command of a program and its arguments, the rest as above.
inline Command command(std::string program, std::vector<std::string> args) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

struct CommandOutput {
  std::string out;  // stdout (stdout+stderr when combineOutput)
  std::string err;  // stderr when not combined
  int exitCode = -1;
  // Empty on exit 0. Otherwise: a start failure ("exec: \"x\": executable file
  // not found in $PATH"), "exit status N" with ExitInfo payload, "signal: killed",
  // or the Context's error when it ended the child.
  Status status;
  bool ok() const { return status.has_value(); }
};

// The descriptor of a terminal the stream writes to: 1 or 2 when w is the
// program's standard output or error and that is a terminal, else -1.
int terminalFdOf(const std::ostream* w);

// Runs to completion, bound to ctx.
CommandOutput run(const Context& ctx, const Command& cmd);

// A started child for long-running servers.
class Process {
 public:
  ~Process();  // stops the group if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  static Result<std::unique_ptr<Process>> start(const Context& ctx, const Command& cmd);

  pid_t pid() const;
  bool running() const;
  // Blocks until the child exits; returns its status as in CommandOutput.
  Status wait();
  // Non-blocking: the status once exited.
  std::optional<Status> poll();
  // SIGTERM to the whole group, SIGKILL after grace, reap. Idempotent.
  void stop(std::chrono::milliseconds grace);
  void stop();
  // Captured output so far (when not streamed).
  std::string output() const;

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvanta::core
