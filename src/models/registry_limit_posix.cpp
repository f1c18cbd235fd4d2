// The registry is parsed in a forked child so that a document yaml-cpp loops on
// costs a killed process, not a thread spinning for the rest of the program.
// The child only parses and writes the result back as JSON; it dies with the
// program (parent-death signal) and never outlives the limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "models/json.h"
#include "models/registry_internal.h"

namespace korvanta::models {
namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void parseInChild(std::string_view text, int out, pid_t parent) {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  if (::getppid() != parent) ::_exit(1);
  auto parsed = parseRegistryYAML(text);
  nlohmann::json answer;
  if (parsed) {
    answer["registry"] = *parsed;
  } else {
    answer["error"] = parsed.error().message();
  }
  writeAll(out, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  ::_exit(0);
}

}  // namespace

core::Result<Registry> parseWithin(std::string_view text, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return parseRegistryYAML(text);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return parseRegistryYAML(text);
  }
  if (pid == 0) {
    // The fork copied every descriptor of this multi-threaded program, among
    // them the pipes of children other threads are reading: holding their
    // write ends would keep those readers from ever seeing the end.
    const auto out = static_cast<unsigned>(fds[1]);
    if (out > 3) ::syscall(SYS_close_range, 3u, out - 1, 0);
    ::syscall(SYS_close_range, out + 1, ~0U, 0);
    parseInChild(text, fds[1], parent);
  }
  ::close(fds[1]);

  std::string answer;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[65536];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = n == 0;
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) {
    return core::fail(
        core::errorf("the registry could not be read: the YAML reader did not finish within {} s",
                     limit.count() / 1000.0));
  }
  try {
    const auto doc = nlohmann::json::parse(answer);
    if (auto err = doc.find("error"); err != doc.end()) {
      return core::fail(core::Error(err->get<std::string>()));
    }
    return doc.at("registry").get<Registry>();
  } catch (const nlohmann::json::exception&) {
    return core::fail(core::Error("the registry could not be read: the YAML reader failed"));
  }
}

}  // namespace korvanta::models
