#include "bench/engine/install.h"

#include <memory>
#include <mutex>

#include "bench/engine/engine_fixes.h"
#include "bench/input/environment.h"
#include "core/process.h"
#include "core/strings.h"

namespace korvanta::bench {

namespace {

core::Status commandFailure(const std::vector<std::string>& cmd, std::string output,
                            const core::Error& err) {
  return core::fail(CommandError{cmd, std::move(output), err}.error());
}

constexpr size_t kOutputTail = 1024 * 1024;

// Copies a child's output to a stream from its reader thread.
struct LockedSink {
  std::mutex mu;
  std::string captured;
};

}  // namespace

core::Status runCommand(const core::Context& ctx, const std::vector<std::string>& cmd,
                        std::ostream& err) {
  if (cmd.empty()) return core::fail(core::Error("empty command"));
  return runCommandWithContextAndOutputMode(ctx, cmd, &err, false);
}

core::Status runCommandWithContextAndOutputMode(const core::Context& ctx,
                                                const std::vector<std::string>& line,
                                                std::ostream* w, bool progress) {
  if (line.empty()) return core::fail(core::Error("empty command"));
  core::Command cmd;
  cmd.program = line.front();
  cmd.args.assign(line.begin() + 1, line.end());
  cmd.combineOutput = true;
  if (progress) {
    cmd.envOverrides = {{"HF_HUB_DISABLE_PROGRESS_BARS", "0"},
                        {"MODELSCOPE_DISABLE_PROGRESS_BAR", "0"}};
  }
  // A download tool draws its progress bars only on a terminal: when the
  // writer is one, the tool writes to it directly and nothing is captured.
  if (const int console = progress ? core::terminalFdOf(w) : -1; console >= 0) {
    cmd.consoleFd = console;
    auto out = core::run(ctx, cmd);
    if (out.ok()) return {};
    return commandFailure(line, "", out.status.error());
  }
  auto sink = std::make_shared<LockedSink>();
  cmd.onStdout = [sink, w](std::string_view chunk) {
    std::lock_guard lock(sink->mu);
    // The failure report needs the end of the output, not hours of progress.
    sink->captured.append(chunk);
    if (sink->captured.size() >= 2 * kOutputTail) {
      sink->captured.erase(0, sink->captured.size() - kOutputTail);
    }
    if (w != nullptr) {
      w->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      w->flush();
    }
  };
  auto out = core::run(ctx, cmd);
  if (out.ok()) return {};
  std::lock_guard lock(sink->mu);
  std::string_view tail = sink->captured;
  if (tail.size() > kOutputTail) tail.remove_prefix(tail.size() - kOutputTail);
  return commandFailure(line, std::string(tail), out.status.error());
}

std::vector<std::string> withBreakSystemPackages(std::vector<std::string> cmd) {
  if (cmd.empty()) return cmd;
  cmd.insert(cmd.end() - 1, "--break-system-packages");
  return cmd;
}

bool isExternallyManagedPython(std::string_view output) {
  const std::string text = core::toLower(output);
  return core::contains(text, "externally managed") || core::contains(text, "pep 668") ||
         core::contains(text, "externally-managed");
}

core::Result<std::vector<std::string>> installEngine(std::ostream& err, bool vllm,
                                                     std::vector<std::string> cmd) {
  return installEngine(core::Context::background(), err, vllm, std::move(cmd));
}

core::Result<std::vector<std::string>> installEngine(const core::Context& ctx, std::ostream& err,
                                                     bool vllm, std::vector<std::string> cmd) {
  if (cmd.empty()) {
    return core::fail(
        core::errorf("no Python or uv executable found to install {}", vllm ? "vllm" : "sglang"));
  }
  auto fix = [&](const std::vector<std::string>& ran) {
    if (vllm) (void)FixVllmCpuMetadata(ctx, ran.front());
  };
  auto status = runCommand(ctx, cmd, err);
  if (status) {
    fix(cmd);
    return cmd;
  }
  const auto* failed = core::as<CommandError>(status.error());
  if (failed == nullptr || !isExternallyManagedPython(failed->Output)) {
    return core::fail(status.error());
  }
  err << "[SYSTEM] PEP 668 externally managed Python detected. Retrying install with "
         "--break-system-packages...\n";
  err.flush();
  cmd = withBreakSystemPackages(std::move(cmd));
  status = runCommand(ctx, cmd, err);
  if (!status) return core::fail(status.error());
  fix(cmd);
  return cmd;
}

}  // namespace korvanta::bench
