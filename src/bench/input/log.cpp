#include "bench/input/log.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/args.h"
#include "core/strings.h"

namespace korvanta::bench {

std::string_view toString(LogMode m) { return m == LogMode::Detail ? "detail" : "simple"; }

std::optional<LogMode> ParseLogMode(std::string_view text) {
  std::string t = core::toLower(core::trim(text));
  if (t.empty() || t == "simple") return LogMode::Simple;
  if (t == "detail" || t == "detailed" || t == "verbose") return LogMode::Detail;
  return std::nullopt;
}

benchLogger newBenchLogger(std::string_view mode, std::ostream& out) {
  return benchLogger(out, ParseLogMode(mode) == LogMode::Detail);
}

namespace {

// Circles with the left, upper, right and lower half filled, then the fisheye.
constexpr std::string_view kFrames[] = {"\u25D0", "\u25D3", "\u25D1", "\u25D2"};
constexpr std::string_view kFinished = "\u25C9";
constexpr auto kTick = std::chrono::milliseconds(200);

// One running spinner. The ticking thread only touches the stream until it is
// joined; the finished line is written after the join, so no frame can follow it.
class Spinner {
 public:
  Spinner(std::ostream& out, std::string label) : out_(out), label_(std::move(label)) {
    draw(0);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Spinner() { thread_.request_stop(); }  // jthread joins; dropped spinners leave no line

  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void stop() {
    std::call_once(stopped_, [this] {
      thread_.request_stop();
      if (thread_.joinable()) thread_.join();
      out_ << fmt::format("\r{} {}\n", kFinished, label_);
      out_.flush();
    });
  }

 private:
  void draw(size_t tick) {
    out_ << fmt::format("\r{} {}", kFrames[tick % std::size(kFrames)], label_);
    out_.flush();
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (size_t tick = 1;; ++tick) {
      // Returns early (true) once a stop is requested.
      if (cv_.wait_for(lock, stop, kTick, [] { return false; }) || stop.stop_requested()) return;
      draw(tick);
    }
  }

  std::ostream& out_;
  std::string label_;
  std::once_flag stopped_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: joined before the members it uses go away
};

// The first flag's trimmed value that is not blank.
std::string firstValue(const std::vector<std::string>& args,
                       std::initializer_list<std::string_view> flags) {
  for (auto f : flags) {
    if (auto v = core::trim(core::flagValue(args, f).value_or("")); !v.empty()) return v;
  }
  return "n/a";
}

}  // namespace

std::function<void()> benchLogger::Progress(std::string label) const {
  if (detail_) return [] {};
  auto spinner = std::make_shared<Spinner>(*out_, std::move(label));
  return [spinner] { spinner->stop(); };
}

std::string workloadProgressLabel(std::string_view phase, int concurrency,
                                  const std::vector<std::string>& serverCommand) {
  return fmt::format(
      "Testing {} | concurrency={} | gpu-memory-utilization={} | max-model-len={}", phase,
      concurrency, firstValue(serverCommand, {"--gpu-memory-utilization", "--mem-fraction-static"}),
      firstValue(serverCommand, {"--max-model-len", "--context-length", "--ctx-size"}));
}

std::string rateProgressLabel(double rate, const std::vector<std::string>& serverCommand) {
  return fmt::format(
      "Testing rate | request-rate={:g}/s | gpu-memory-utilization={} | max-model-len={}", rate,
      firstValue(serverCommand, {"--gpu-memory-utilization", "--mem-fraction-static"}),
      firstValue(serverCommand, {"--max-model-len", "--context-length", "--ctx-size"}));
}

}  // namespace korvanta::bench
