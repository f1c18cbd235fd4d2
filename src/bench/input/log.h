// Benchmark log: mode, logger value and progress spinner.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::bench {

// "simple" shows stage lines and a spinner; "detail" adds [DETAIL] lines.
enum class LogMode { Simple, Detail };

std::string_view toString(LogMode m);  // "simple" / "detail"
// Trimmed, lower-cased: "" and "simple" -> Simple; "detail", "detailed", "verbose" -> Detail.
std::optional<LogMode> ParseLogMode(std::string_view text);

// The logger the benchmark code passes around: where to write and whether
// detail lines are wanted. A plain value; it owns nothing, and the stream must
// outlive every copy.
class benchLogger {
 public:
  benchLogger(std::ostream& out, bool detail) : out_(&out), detail_(detail) {}

  std::ostream& writer() const { return *out_; }
  bool detail() const { return detail_; }

  // Essential lines are written in both modes.
  template <typename... Args>
  void Essentialf(fmt::format_string<Args...> f, Args&&... args) const {
    *out_ << fmt::format(f, std::forward<Args>(args)...);
    out_->flush();
  }
  template <typename... Args>
  void Essentialln(const Args&... args) const {
    *out_ << joinLine(args...);
    out_->flush();
  }

  // Detail lines only in detail mode.
  template <typename... Args>
  void Detailf(fmt::format_string<Args...> f, Args&&... args) const {
    if (detail_) Essentialf(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Detailln(const Args&... args) const {
    if (detail_) Essentialln(args...);
  }

  // Shows a spinner with the label until the returned function is called; the
  // function leaves a finished line and may be called any number of times.
  // In detail mode nothing is shown. Callers write nothing else to the stream
  // between starting and stopping a spinner.
  std::function<void()> Progress(std::string label) const;

 private:
  // Println: operands separated by blanks, then a line break.
  template <typename... Args>
  static std::string joinLine(const Args&... args) {
    std::string line;
    ((line += fmt::format("{} ", args)), ...);
    if (!line.empty()) line.pop_back();
    return line + "\n";
  }

  std::ostream* out_;
  bool detail_;
};

// The writer is always given: packages do not reach for the process's streams.
// An unparsable mode means simple.
benchLogger newBenchLogger(std::string_view mode, std::ostream& out);

// "Testing PHASE | concurrency=N | gpu-memory-utilization=X | max-model-len=Y",
// with X and Y read from the server's command line ("n/a" when absent).
std::string workloadProgressLabel(std::string_view phase, int concurrency,
                                  const std::vector<std::string>& serverCommand);
// The same for an open-loop run: "Testing rate | request-rate=R/s | ...".
std::string rateProgressLabel(double rate, const std::vector<std::string>& serverCommand);

}  // namespace korvanta::bench
