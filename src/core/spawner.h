// Where children are born, so that none outlives the program.
//
// Every child is forked from one thread that lives as long as the process:
// Linux sends a child's parent-death signal when the THREAD that forked it
// ends, so a child forked from a short-lived worker thread would be killed
// early, and one forked from a thread pool would be killed at random. The child
// asks for SIGKILL on our death before it runs anything of its own.
//
// A parent-death signal reaches only the direct child; an engine's workers sit
// further down its process group. A small guard process (a fork of ours that
// runs no code but a poll loop) therefore holds the end of a pipe only we can
// write to and a list of our children's process groups: when the pipe reports
// that we are gone, however we went (SIGKILL included), it kills every group
// still on its list and exits. Groups leave the list when their leader is
// reaped, so a daemon a finished command left behind on purpose is spared.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace korvanta::core {

struct SpawnRequest {
  std::string path;               // the program, already looked up
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;  // NAME=value entries
  std::string dir;                // working directory; empty = ours
  int stdinFd = -1;               // -1: /dev/null
  int stdoutFd = -1;              // required
  int stderrFd = -1;              // required
};

// Forks and executes the request in a new process group on the spawner thread;
// the group is guarded until releaseGroup. Returns the child's pid, or
// "fork/exec PATH: REASON" when it could not be started (nothing is left then).
Result<pid_t> spawnChild(const SpawnRequest& req);

// The group's leader was reaped: the guard no longer ends it when we die.
void releaseGroup(pid_t pgid);

}  // namespace korvanta::core
