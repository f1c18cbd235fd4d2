// The live log fan-out and the capture that feeds it.
#include <fcntl.h>
#include <unistd.h>

#include "api_fixture.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace korvanta::server::testing {
namespace {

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

TEST(StderrCapture, CopiesToTheOldTargetAndBroadcastsInBoundedReads) {
  korvanta::testing::TempDir dir;
  std::string saved = dir.join("stderr.txt");
  int fd = ::open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  LogBroker broker;
  // A follower that never reads must not stall the copy.
  auto stuck = std::make_shared<LogQueue>(1);
  auto reader = std::make_shared<LogQueue>(10000);
  broker.Register(stuck);
  broker.Register(reader);
  auto capture = DescriptorCapture::start(fd, broker);
  ASSERT_TRUE(capture);

  std::string text;
  for (int i = 0; i < 500; ++i) text += "[DETAIL] line " + std::to_string(i) + " of the log\n";
  ASSERT_GT(text.size(), 3 * 2048u);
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
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 2048u);
    joined += p;
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(drain(*stuck).size(), 1u);
  auto copy = core::readFile(saved);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, text + "after\n");
}

}  // namespace
}  // namespace korvanta::server::testing
