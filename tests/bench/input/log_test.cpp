/*
 * Checks what the bench logger prints in its two modes, how its spinner starts and stops, and the
 * label built for a workload. Plain lines go to a string stream and are compared in full. The
 * spinner draws further frames while the test waits, so tests that look at them write through
 * SharedBuf, which locks its text.
 */
#include "bench/input/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>

namespace korvanta::bench {
namespace {

// A stream whose text can be read while another thread writes to it, and
// awaited until it contains something.
class SharedBuf : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool waitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    // The lock is released while waiting, so the writer can append. The condition is tested before
    // the first wait, so text that is already there is not missed; after 10 seconds the result is
    // false.
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return text_.find(part) != std::string::npos; });
  }

 protected:
  // No put area is set up, so single characters arrive here and are passed on to xsputn, where the
  // lock is taken.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<size_t>(n));
    }
    cv_.notify_all();
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

TEST(ParseLogMode, AcceptsTheKnownSpellings) {
  struct Case {
    std::string text;
    std::optional<LogMode> want;
  };
  // Spaces around the word and its case are ignored. Empty text means Simple, but an unknown word
  // gives no mode at all.
  const Case cases[] = {
      {"", LogMode::Simple},         {" simple ", LogMode::Simple}, {"  Verbose ", LogMode::Detail},
      {"DETAILED", LogMode::Detail}, {"detail", LogMode::Detail},   {"debug", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLogMode(c.text), c.want);
  }
  EXPECT_EQ(toString(LogMode::Detail), "detail");
}

TEST(BenchLogger, DetailLinesOnlyInDetailMode) {
  struct Case {
    std::string mode;
    std::string want;
  };
  // "debug" is no known mode, and the logger then prints the essential lines only.
  const Case cases[] = {
      {"debug", "[1/4] x 3\nplain 1 true\n\n"},
      {"verbose", "[1/4] x 3\nplain 1 true\n[DETAIL] y\n[DETAIL] z 2\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::ostringstream out;
    auto log = newBenchLogger(c.mode, out);
    log.Essentialf("[1/4] {} {}\n", "x", 3);
    log.Essentialln("plain", 1, true);
    log.Detailf("[DETAIL] {}\n", "y");
    log.Detailln("[DETAIL] z", 2);
    log.Essentialln();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(Spinner, TicksThenLeavesOneFinishedLine) {
  SharedBuf buf;
  std::ostream out(&buf);
  auto log = newBenchLogger("simple", out);
  auto stop = log.Progress("work");
  EXPECT_TRUE(buf.text().starts_with("\r\u25D0 work"));
  ASSERT_TRUE(buf.waitFor("\r\u25D3 work")) << "no second frame";
  stop();
  // The second call must add nothing. The checks below prove it: the first finished line found is
  // also the one that ends the text.
  stop();
  std::string text = buf.text();
  const std::string finished = "\r\u25C9 work\n";
  ASSERT_TRUE(text.ends_with(finished)) << text;
  EXPECT_EQ(text.find(finished), text.size() - finished.size()) << "finished line written twice";
}

TEST(Spinner, DetailModeShowsNothing) {
  std::ostringstream out;
  auto stop = newBenchLogger("detail", out).Progress("work");
  stop();
  stop();
  EXPECT_EQ(out.str(), "");
}

TEST(Spinner, DroppedWithoutStopEndsItsThread) {
  SharedBuf buf;
  std::ostream out(&buf);
  { auto stop = newBenchLogger("", out).Progress("x"); }
  EXPECT_EQ(buf.text().find("\u25C9"), std::string::npos);
}

TEST(WorkloadProgressLabel, ReadsMemoryAndContextFromTheCommandLine) {
  struct Case {
    std::string name;
    std::vector<std::string> cmd;
    std::string memory, context;
  };
  // The memory and context values are looked up separately, by several flag names in turn. A value
  // is simply the next word, even another flag, so "--ctx-size" takes "--gpu-memory-utilization"
  // as its value. A blank value passes on to the next flag name, and a missing one gives "n/a".
  const Case cases[] = {
      {"vllm",
       {"vllm", "serve", "m", "--gpu-memory-utilization", "0.85", "--max-model-len", "8192"},
       "0.85",
       "8192"},
      {"none", {"vllm", "serve", "m"}, "n/a", "n/a"},
      {"sglang", {"--mem-fraction-static", "0.7", "--context-length", "4096"}, "0.7", "4096"},
      {"blank first value falls through",
       {"--gpu-memory-utilization", " ", "--mem-fraction-static", "0.6", "--ctx-size", "2048"},
       "0.6",
       "2048"},
      {"first occurrence counts",
       {"--max-model-len", "100", "--max-model-len", "200", "--context-length", "300"},
       "n/a",
       "100"},
      {"flag in last position has no value",
       {"--ctx-size", "--gpu-memory-utilization"},
       "n/a",
       "--gpu-memory-utilization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workloadProgressLabel("coarse", 4, c.cmd),
              "Testing coarse | concurrency=4 | gpu-memory-utilization=" + c.memory +
                  " | max-model-len=" + c.context);
  }
}

}  // namespace
}  // namespace korvanta::bench
