// The live log fan-out and the capture that feeds it.
#include <fcntl.h>
#include <unistd.h>

#include "api_fixture.h"
#include "core/files.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "server/pages.h"
#include "support/temp_dir.h"

namespace korvanta::server::testing {
namespace {

// Polls with a zero wait, so it takes only what is already queued and stops at the first answer
// other than Piece. Timeout and Closed both end the loop, so a caller that must tell them apart
// asks next() once more.
std::vector<std::string> drain(LogQueue& q) {
  std::vector<std::string> out;
  std::string piece;
  while (q.next(std::chrono::milliseconds(0), piece) == LogQueue::Wait::Piece) out.push_back(piece);
  return out;
}

TEST(LogBroker, EverySubscriberGetsEveryPiece) {
  LogBroker broker;
  auto a = std::make_shared<LogQueue>();
  auto b = std::make_shared<LogQueue>();
  broker.Register(a);
  broker.Register(b);
  broker.Broadcast("one");
  broker.Broadcast("two");
  // Unregistering closes the queue but keeps what it holds: b still gives out "one" and "two", and
  // only then answers Closed. The registered queue a, once empty, answers Timeout instead.
  broker.Unregister(b);
  broker.Broadcast("three");
  EXPECT_EQ(drain(*a), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(drain(*b), (std::vector<std::string>{"one", "two"}));
  std::string piece;
  EXPECT_EQ(b->next(std::chrono::milliseconds(0), piece), LogQueue::Wait::Closed);
  EXPECT_EQ(a->next(std::chrono::milliseconds(0), piece), LogQueue::Wait::Timeout);
  EXPECT_EQ(broker.subscribers(), 1u);
}

TEST(LogBroker, FullSubscriberMissesPiecesWithoutHoldingOthersUp) {
  LogBroker broker;
  // With room for two pieces, "a" and "b" are kept while "c" and "d" are dropped, so a full queue
  // loses the newest pieces. Draining makes room again, which is why "e" arrives.
  auto slow = std::make_shared<LogQueue>(2);
  auto fast = std::make_shared<LogQueue>();
  broker.Register(slow);
  broker.Register(fast);
  for (const char* p : {"a", "b", "c", "d"}) broker.Broadcast(p);
  EXPECT_EQ(drain(*slow), (std::vector<std::string>{"a", "b"}));
  broker.Broadcast("e");
  EXPECT_EQ(drain(*slow), (std::vector<std::string>{"e"}));
  EXPECT_EQ(drain(*fast), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(LogQueue::kDefaultCapacity, 200u);
}

TEST(LineAssembler, GivesOutOnlyWholeLinesAndWholeCharacters) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> out;  // what each read gives out
    std::string rest;
  };
  // Three bytes, so a read can end after the first one; the assembler must then hold that byte
  // back together with the rest of its line.
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"a line over three reads",
       {"[DETAIL] Res", "ult: 12.5 tok", "ens/s\nnext"},
       {"", "", "[DETAIL] Result: 12.5 tokens/s\n"},
       "next"},
      {"a character cut by the read",
       {"price 3" + euro.substr(0, 1), euro.substr(1) + "\n"},
       {"", "price 3" + euro + "\n"},
       ""},
      {"carriage returns end lines",
       {"\r 10%|#", " | 4M/1.00G\r 11%", "|#\r\n"},
       {"\r", " 10%|# | 4M/1.00G\r", " 11%|#\r\n"},
       ""},
      {"a final carriage return waits for the next byte",
       {"spin -\r", "\nspin \\\r", "x"},
       {"", "spin -\r\n", "spin \\\r"},
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineAssembler a;
    // One assembler takes all the reads of a case, because what a read leaves unfinished has to
    // carry over into the next.
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(a.feed(c.reads[i]), c.out[i]) << i;
    EXPECT_EQ(a.finish(), c.rest);
    // The first finish() empties the assembler, so the unfinished text is never given out twice.
    EXPECT_EQ(a.finish(), "");
  }
}

TEST(LineAssembler, AnEndlessLineIsCutBetweenCharacters) {
  LineAssembler a;
  std::string text;
  while (text.size() < 3 * LineAssembler::kMaxLine) text += "\xC3\xA9\xE2\x82\xAC";  // "é€"
  std::string out;
  // The text repeats five bytes and 2048 leaves a remainder of 3, so the first read ends one byte
  // into a three-byte character.
  for (size_t off = 0; off < text.size(); off += 2048) out += a.feed(text.substr(off, 2048));
  out += a.finish();
  // The input has no newline, so each one in the output marks a cut. Dropping them by splitting
  // and joining must give back the input exactly.
  auto parts = core::split(out, "\n");
  ASSERT_GE(parts.size(), 3u);
  std::string joined;
  for (const auto& p : parts) {
    EXPECT_LE(p.size(), LineAssembler::kMaxLine);
    EXPECT_EQ(core::toValidUTF8(p), p);
    joined += p;
  }
  EXPECT_EQ(joined, text);
}

TEST(StderrCapture, CopiesToTheOldTargetAndBroadcastsWholeLines) {
  korvanta::testing::TempDir dir;
  std::string saved = dir.join("stderr.txt");
  int fd = ::open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  LogBroker broker;
  // A follower that never reads must not stall the copy.
  auto stuck = std::make_shared<LogQueue>(1);
  // This queue is drained only after the capture stops, so it needs room for every piece. The text
  // has 1012 lines, which could overflow the default capacity of 200.
  auto reader = std::make_shared<LogQueue>(10000);
  broker.Register(stuck);
  broker.Register(reader);
  auto capture = DescriptorCapture::start(fd, broker);
  ASSERT_TRUE(capture);

  // A download's progress bar: a thousand quick carriage-return updates with a
  // character of three bytes in each, between ordinary lines.
  std::string text;
  for (int i = 0; i < 1001; ++i) {
    text += " " + std::to_string(i / 10) + "%|\xE2\x96\x88| 450M/1.00G [00:01<00:02, 12.3MB/s]\r";
    if (i % 100 == 0) text += "\n[DETAIL] line " + std::to_string(i) + " of the log\n";
  }
  ASSERT_GT(text.size(), 3 * 2048u);
  // A write may take only part of the text, so the loop goes on from the offset reached. A failed
  // ASSERT here leaves only the lambda, not the test.
  auto writeAll = [&](const std::string& t) {
    size_t off = 0;
    while (off < t.size()) {
      ssize_t n = ::write(fd, t.data() + off, t.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  };
  writeAll(text);
  capture->stop();      // everything written so far is copied before it returns
  writeAll("after\n");  // straight to the file again
  ::close(fd);

  auto pieces = drain(*reader);
  std::string joined;
  size_t lines = 0;
  for (const auto& p : pieces) {
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(p.ends_with('\n') || p.ends_with('\r')) << core::quote(p);
    EXPECT_EQ(core::toValidUTF8(p), p);
    for (const auto& line : logLines(p)) {
      ++lines;
      // Each line written starts in one of these two ways, so a piece that began in the middle of
      // a line would fail here.
      EXPECT_TRUE(line.text.starts_with(" ") || line.text.starts_with("[DETAIL] line "))
          << core::quote(line.text);
    }
    joined += p;
  }
  EXPECT_EQ(joined, text);
  // There are 1001 progress updates, plus a [DETAIL] line at i = 0, 100, ... 1000, which makes 11.
  // The "\r\n" between an update and the [DETAIL] line after it counts as one line end.
  EXPECT_EQ(lines, 1001u + 11u);
  EXPECT_EQ(drain(*stuck).size(), 1u);
  auto copy = core::readFile(saved);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, text + "after\n");
}

}  // namespace
}  // namespace korvanta::server::testing
