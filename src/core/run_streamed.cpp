/*
 * Relays a child's output chunk by chunk to one or two writers; both streams pass through one
 * lock, so chunks are never mixed and the kept tail holds them in arrival order.
 */
#include "core/run_streamed.h"

#include <mutex>
#include <string_view>

namespace korvanta::core {

namespace {

void writeNow(std::ostream& w, std::string_view chunk) {
  w.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  w.flush();
}

}  // namespace

StreamedRun runStreamed(const Context& ctx, Command cmd, std::ostream* w,
                        const StreamOptions& options) {
  if (w != nullptr && !options.announce.empty()) writeNow(*w, options.announce);
  if (options.handOverTerminal) {
    if (const int terminal = terminalFdOf(w); terminal >= 0) {
      cmd.consoleFd = terminal;
      return {run(ctx, cmd).status, ""};
    }
  }
  // run() joins the reader threads before it returns, so these outlive them.
  std::mutex mu;
  std::string tail;
  auto deliver = [&](std::ostream* to, std::string_view chunk) {
    std::lock_guard lock(mu);
    if (options.keepTail > 0) {
      tail.append(chunk);
      // Cutting only at twice the limit spreads the cost of moving bytes: with keepTail 100, a
      // tail reaching 200 drops to its last 100, and at least 100 new bytes come before the next
      // cut.
      if (tail.size() >= 2 * options.keepTail) tail.erase(0, tail.size() - options.keepTail);
    }
    if (to != nullptr) writeNow(*to, chunk);
  };
  cmd.combineOutput = options.err == nullptr;
  cmd.onStdout = [&](std::string_view chunk) { deliver(w, chunk); };
  if (options.err != nullptr) {
    cmd.onStderr = [&](std::string_view chunk) { deliver(options.err, chunk); };
  }
  StreamedRun result{run(ctx, cmd).status, ""};
  std::lock_guard lock(mu);
  std::string_view kept = tail;
  // Up to 199 bytes can remain for a limit of 100, hence this last cut; shorter output stays
  // whole.
  if (kept.size() > options.keepTail) kept.remove_prefix(kept.size() - options.keepTail);
  result.tail = std::string(kept);
  return result;
}

}  // namespace korvanta::core
