/*
 * Builds the errors shown when a host is not ready for a benchmark, derives the model cache
 * directory, and keeps the tail of written output. Problems are gathered as EnvironmentIssue
 * values; environmentError joins them with an optional cause, and error() turns the result into a
 * core::Error that still carries the struct as payload. checkPullEnvironment and
 * environmentFailure share one download-tool check, missingPullTool. synchronizedBuffer stands
 * apart and guards its text with its own lock.
 */
#include "bench/input/environment.h"

#include <filesystem>
#include <mutex>

#include "bench/input/input.h"
#include "core/strings.h"
#include "domain/model_source.h"

namespace korvanta::bench {

std::string EnvironmentError::message() const {
  // Each issue starts after a blank line, and its empty fields are skipped: Tool "modelscope" with
  // Status "not found on PATH" prints as "- modelscope: not found on PATH".
  std::string out = Summary.empty() ? std::string(kDefaultEnvironmentSummary) : Summary;
  for (const auto& issue : Issues) {
    out += "\n\n- " + issue.Tool;
    if (!issue.Status.empty()) out += ": " + issue.Status;
    if (!issue.Detail.empty()) out += "\n  " + issue.Detail;
    if (!issue.Fix.empty()) out += "\n  Fix: " + issue.Fix;
  }
  if (Cause) out += "\n\nDetails: " + Cause->message();
  return out;
}

core::Error EnvironmentError::error() const {
  core::Error e = core::Error(message()).withPayload(*this);
  // The cause is attached as well as printed under Details, so code can inspect it without parsing
  // the text.
  return Cause ? e.withCause(*Cause) : e;
}

std::string CommandError::message() const {
  // front() on an empty vector is undefined, hence the placeholder name.
  const std::string program = Command.empty() ? "command" : Command.front();
  return fmt::format("{} failed: {}", program, Err.message());
}

core::Error CommandError::error() const {
  // The payload matters to classifyInstallFailure, which gets the CommandError back through
  // core::as to read Output, a field the message leaves out.
  return core::Error(message()).withPayload(*this).withCause(Err);
}

EnvironmentIssue appleSiliconIssue() {
  return {
      .Tool = "host",
      .Status = "macOS / Apple Silicon detected",
      .Detail =
          "This host can run local LLMs, but the default plain vLLM path is usually a Linux "
          "CUDA/ROCm workflow. Apple Silicon generally needs vLLM-Metal, Docker Model Runner, "
          "llama.cpp, MLX, or another OpenAI-compatible server.",
      .Fix =
          "start a compatible local server and pass --endpoint, or run this exact "
          "ModelScope/vLLM benchmark on a Linux GPU host.",
  };
}

// One sign is enough, so a host whose OS field says something else is still recognised by its
// driver version or GPU model.
bool isAppleSiliconHost(const Input& in) {
  return core::equalFold(in.Host.OS, "darwin") ||
         core::contains(core::toLower(in.Host.DriverVersion), "metal") ||
         core::contains(core::toLower(in.Host.GPUModel), "apple");
}

EnvironmentError environmentError(std::optional<core::Error> cause,
                                  std::vector<EnvironmentIssue> issues, const Input& in) {
  // Added here and not by the callers, so every EnvironmentError built through this function gets
  // the hint, after the issues passed in.
  if (isAppleSiliconHost(in)) issues.push_back(appleSiliconIssue());
  return {std::string(kDefaultEnvironmentSummary), std::move(issues), std::move(cause)};
}

namespace {

// The missing download tool and the lookup's error, when there is one.
std::optional<std::pair<EnvironmentIssue, core::Error>> missingPullTool(
    const Input& in, const core::LookPathFunc& lookPath) {
  // Without a lookup function the check is skipped, not failed; the same goes for runs that do not
  // pull the model.
  if (!in.PullModel || !lookPath) return std::nullopt;
  const auto source = in.ModelSource.empty() ? domain::ModelSource::HuggingFace
                                             : domain::parseModelSource(in.ModelSource);
  if (source == domain::ModelSource::HuggingFace) {
    auto found = lookPath("huggingface-cli");
    if (found) return std::nullopt;
    return std::pair{
        EnvironmentIssue{"huggingface-cli", "not found on PATH",
                         "The selected model source is Hugging Face, so Korvanta needs "
                         "huggingface-cli before it can download the model.",
                         "install it with `pipx install huggingface_hub` or rerun with "
                         "--pull-model=false after placing the model locally."},
        found.error()};
  }
  if (source == domain::ModelSource::ModelScope) {
    auto found = lookPath(std::string(domain::modelSourceTool(*source)));
    if (found) return std::nullopt;
    return std::pair{
        EnvironmentIssue{"modelscope", "not found on PATH",
                         "The selected model source is ModelScope, so Korvanta needs the "
                         "modelscope CLI before it can download the model.",
                         "install it with `pipx install modelscope` or `python3 -m pip install "
                         "--user modelscope`, or rerun with --pull-model=false after placing the "
                         "model locally."},
        found.error()};
  }
  // A source equal to neither of the two above reports no missing tool, so an unrecognised name
  // does not stop the run at this check.
  return std::nullopt;
}

}  // namespace

std::vector<EnvironmentIssue> missingPullToolIssues(const Input& in,
                                                    const core::LookPathFunc& lookPath) {
  if (auto missing = missingPullTool(in, lookPath)) return {missing->first};
  return {};
}

core::Status checkPullEnvironment(const Input& in, const core::LookPathFunc& lookPath) {
  auto missing = missingPullTool(in, lookPath);
  if (!missing) return {};
  // The issue is passed in the list and the lookup's error as the cause, so the message shows both
  // the suggested fix and the underlying reason.
  return core::fail(environmentError(missing->second, {missing->first}, in).error());
}

core::Error environmentFailure(std::optional<core::Error> cause,
                               std::vector<EnvironmentIssue> issues, bool withPullTools,
                               const Input& in, const core::LookPathFunc& lookPath) {
  if (withPullTools) {
    // The resulting order is the caller's issues, then the missing download tool, then the Apple
    // Silicon hint that environmentError may add.
    for (auto& i : missingPullToolIssues(in, lookPath)) issues.push_back(std::move(i));
  }
  return environmentError(std::move(cause), std::move(issues), in).error();
}

std::string defaultCacheDirForSource(const Input& in) {
  const auto kind = in.ModelSource.empty() ? domain::ModelSource::HuggingFace
                                           : domain::parseModelSourceFold(in.ModelSource);
  // The folder is named after the source; an unknown source keeps its own name.
  const std::string source =
      kind ? std::string(domain::modelSourceName(*kind)) : core::toLower(in.ModelSource);
  std::string name = in.Model.ID;
  // The registry ID comes first; only without one does the source decide which repository name to
  // use.
  if (name.empty()) {
    name = kind == domain::ModelSource::ModelScope ? in.Model.ModelScopeID : in.Model.HFRepo;
  }
  name = core::trimRight(core::trimLeft(name, "/"), "/");
  // Separators become dashes so that the whole name stays one folder below the source:
  // "/org/model/" ends up as "org-model".
  name = core::replaceAll(core::replaceAll(name, "\\", "-"), "/", "-");
  // A bare "." or ".." would point the cache at the storage root or above it.
  if (name.empty() || name == "." || name == "..") name = "model";
  return (std::filesystem::path(in.ModelStorageDir) / source / name).string();
}

Input applyModelSourceDefaults(Input in) {
  // A cache directory already set is kept, and a local model path needs none. Without a storage
  // directory there is no root to derive one from, so the input comes back unchanged.
  if (in.PullModel && in.LocalModelPath.empty() && !in.ModelStorageDir.empty() &&
      in.ModelCacheDir.empty()) {
    in.ModelCacheDir = defaultCacheDirForSource(in);
  }
  return in;
}

std::string classifyInstallFailure(const core::Error& err) {
  std::string text = core::toLower(err.message());
  // The command's output is searched together with the message, because the installer's own
  // explanation may appear only there. The newline keeps a phrase from forming across the two
  // texts.
  if (const auto* cmd = core::as<CommandError>(err))
    text.append("\n").append(core::toLower(cmd->Output));
  if (core::contains(text, "externally managed") || core::contains(text, "pep 668")) {
    return "Homebrew externally managed Python (PEP 668) blocked the system-wide install, so "
           "Korvanta should not force pip into that environment.";
  }
  return "The vLLM installer returned an error.";
}

void synchronizedBuffer::write(std::string_view data) {
  std::unique_lock lock(mu_);
  // A chunk this large pushes out everything older, so only its own last kTail bytes are copied.
  if (data.size() >= kTail) {
    buf_.assign(data.substr(data.size() - kTail));
    return;
  }
  // After each write the buffer holds fewer than 2 * kTail bytes, not at most kTail, so str() has
  // to cut the excess itself.
  buf_.append(data);
  // Trimmed in steps of a whole tail, so that a steady writer does not move
  // the buffer on every chunk.
  if (buf_.size() >= 2 * kTail) buf_.erase(0, buf_.size() - kTail);
}

void synchronizedBuffer::reset() {
  std::unique_lock lock(mu_);
  buf_.clear();
}

std::string synchronizedBuffer::str() const {
  // Readers may share the lock because nothing is trimmed here; the result is a copy and stays
  // valid after later writes.
  std::shared_lock lock(mu_);
  if (buf_.size() > kTail) return buf_.substr(buf_.size() - kTail);
  return buf_;
}

}  // namespace korvanta::bench
