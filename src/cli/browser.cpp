// Opening the dashboard in the user's browser. This is the one child the
// program starts that is meant to outlive it: the opener may start the browser
// itself, so it runs in a session of its own with nothing of ours attached (no
// pipes to wait on, no process group we would end), and is only reaped.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "cli/serve_cmd.h"
#include "hardware/scan.h"

extern char** environ;

namespace korvanta::cli {

std::vector<std::string> browserCommand(const std::string& os, const std::string& url) {
  if (os == "windows") return {"cmd", "/c", "start", url};
  if (os == "darwin") return {"open", url};
  return {"xdg-open", url};
}

void openBrowser(const std::string& url) {
  auto argvStore = browserCommand(hardware::runtimeOS(), url);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;  // no opener on this system: the banner shows the address
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace korvanta::cli
