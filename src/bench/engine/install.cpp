/*
 * Runs installs and downloads as child commands and turns a failure into an error carrying the
 * command and the end of its output. When an install fails, that output is searched for pip's
 * refusal to change an externally managed Python, and only then is the command run again with an
 * extra flag. The retry depends on captured output, so installs must run without progress mode.
 */
#include "bench/engine/install.h"

#include "bench/engine/engine_fixes.h"
#include "bench/input/environment.h"
#include "core/process.h"
#include "core/run_streamed.h"
#include "core/strings.h"

namespace korvanta::bench {

namespace {

// Wrapping the failure as a CommandError lets installEngine get the output back through core::as.
core::Status commandFailure(const std::vector<std::string>& cmd, std::string output,
                            const core::Error& err) {
  return core::fail(CommandError{cmd, std::move(output), err}.error());
}

// Bounds the memory a long run can take. pip's refusal has to fall within this last 1 MiB for the
// retry to notice it.
constexpr size_t kOutputTail = 1024 * 1024;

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
  if (progress) {
    // These variables disable the bars when set to a true value, so "0" keeps them on even if the
    // parent environment turned them off.
    cmd.envOverrides = {{"HF_HUB_DISABLE_PROGRESS_BARS", "0"},
                        {"MODELSCOPE_DISABLE_PROGRESS_BAR", "0"}};
  }
  // A download tool draws its progress bars only on a terminal, so in progress
  // mode a terminal writer is handed to the tool; the failure report then has
  // no output. Otherwise it needs the end of the output, not hours of progress.
  auto ran = core::runStreamed(ctx, std::move(cmd), w,
                               {.keepTail = kOutputTail, .handOverTerminal = progress});
  if (ran.status) return {};
  return commandFailure(line, std::move(ran.tail), ran.status.error());
}

// {"pip", "install", "vllm"} becomes {"pip", "install", "--break-system-packages", "vllm"}. The
// empty check is needed because end() - 1 is invalid on an empty vector.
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
  // The command's first element is the installer, whose directory leads to the right interpreter.
  // The result is discarded so that a failed metadata repair does not turn a finished install into
  // an error.
  auto fix = [&](const std::vector<std::string>& ran) {
    if (vllm) (void)FixVllmCpuMetadata(ctx, ran.front());
  };
  auto status = runCommand(ctx, cmd, err);
  if (status) {
    fix(cmd);
    return cmd;
  }
  // An error of another kind has no output to search and is passed on unchanged, as is any failure
  // without pip's refusal.
  const auto* failed = core::as<CommandError>(status.error());
  if (failed == nullptr || !isExternallyManagedPython(failed->Output)) {
    return core::fail(status.error());
  }
  err << "[SYSTEM] PEP 668 externally managed Python detected. Retrying install with "
         "--break-system-packages...\n";
  err.flush();
  // From here cmd holds the changed command, so the caller gets back the line that really
  // succeeded. A second failure is final.
  cmd = withBreakSystemPackages(std::move(cmd));
  status = runCommand(ctx, cmd, err);
  if (!status) return core::fail(status.error());
  fix(cmd);
  return cmd;
}

}  // namespace korvanta::bench
