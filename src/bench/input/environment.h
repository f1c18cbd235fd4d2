// Environment problems carried to the user in one actionable form (which tool,
// what state, why it matters, how to fix it), the failed-command record, the
// captured engine output, and the checks that run before any engine work.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"

namespace korvanta::bench {

struct Input;

// One problem. Any of Status, Detail and Fix may be empty.
struct EnvironmentIssue {
  std::string Tool;
  std::string Status;
  std::string Detail;
  std::string Fix;
};

inline constexpr std::string_view kDefaultEnvironmentSummary =
    "Korvanta cannot run this benchmark in the current environment.";

// Payload of an environment failure. message() is the whole text the command line
// and the dashboard print: summary, every issue, then the cause.
struct EnvironmentError {
  std::string Summary;
  std::vector<EnvironmentIssue> Issues;
  std::optional<core::Error> Cause;

  std::string message() const;
  // The error value: message() as text, this record as payload, Cause as cause.
  core::Error error() const;
};

// Payload of a failed external command; the error unwraps to Err.
struct CommandError {
  std::vector<std::string> Command;  // program and arguments
  std::string Output;                // captured standard output and error
  core::Error Err;

  // "<program> failed: <Err>" ("command" when Command is empty).
  std::string message() const;
  core::Error error() const;
};

// The issue appended for macOS / Apple Silicon hosts.
EnvironmentIssue appleSiliconIssue();

// The default summary, the issues (plus the Apple Silicon issue on such hosts) and
// the cause.
EnvironmentError environmentError(std::optional<core::Error> cause,
                                  std::vector<EnvironmentIssue> issues, const Input& in);

// darwin OS, a Metal driver or an Apple GPU.
bool isAppleSiliconHost(const Input& in);

// The missing model download tool for the input's source, as issues; empty when
// nothing is missing, nothing is to be pulled, or there is no lookup.
std::vector<EnvironmentIssue> missingPullToolIssues(const Input& in,
                                                    const core::LookPathFunc& lookPath);
// The same, as an EnvironmentError (cause = the lookup error).
core::Status checkPullEnvironment(const Input& in, const core::LookPathFunc& lookPath);
// The environment error for these issues, followed by the missing download tool
// when withPullTools is set.
core::Error environmentFailure(std::optional<core::Error> cause,
                               std::vector<EnvironmentIssue> issues, bool withPullTools,
                               const Input& in, const core::LookPathFunc& lookPath);

// storage/<source>/<name> for a model id ("org/name" -> "org-name").
std::string defaultCacheDirForSource(const Input& in);
// The input with ModelCacheDir filled in when it is to be pulled into managed storage.
Input applyModelSourceDefaults(Input in);

// One sentence explaining why an engine install failed.
std::string classifyInstallFailure(const core::Error& err);

// Engine output capture: the child's output threads write while readiness
// diagnostics read snapshots. Only the last kTail bytes are kept: a server
// that logs for hours must not grow the program's memory, and diagnosis reads
// the end of the output.
class synchronizedBuffer {
 public:
  static constexpr size_t kTail = 1024 * 1024;
  void write(std::string_view data);
  void reset();
  std::string str() const;

 private:
  mutable std::shared_mutex mu_;
  std::string buf_;
};

}  // namespace korvanta::bench
