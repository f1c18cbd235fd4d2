/*
 * Exercises error wrapping and context cancellation. Errors are matched by identity or payload
 * type through the layers that wrap them, not by text. Contexts form a tree in which an end, by
 * cancel or by deadline, passes from parent to child and wakes waiters; err() then tells which of
 * the two it was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace korvanta::core {
namespace {

using namespace std::chrono_literals;

struct Payload {
  int code;
};

TEST(Error, WrapKeepsCauseChainForIsAndAs) {
  static const Error notFound = Error::sentinel("not found");
  // The copy with a payload still matches the sentinel, so one chain answers both is() and as<>().
  Error inner = notFound.withPayload(Payload{7});
  Error outer = wrap(wrap(inner, "load {}", "models.yaml"), "open model registry");
  EXPECT_EQ(outer.message(), "open model registry: load models.yaml: not found");
  EXPECT_TRUE(is(outer, notFound));
  EXPECT_FALSE(is(outer, Error::sentinel("not found")));  // same text, other identity
  // ASSERT ends the test here on null, because the next check dereferences the pointer. A type
  // that was not attached, such as int below, gives null.
  ASSERT_NE(as<Payload>(outer), nullptr);
  EXPECT_EQ(as<Payload>(outer)->code, 7);
  EXPECT_EQ(as<int>(outer), nullptr);
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto sibling = Context::withCancel(Context::background());
  EXPECT_FALSE(child.cancelled());
  std::atomic<int> calls = 0;
  child.onDone([&] { ++calls; });
  // Nothing waits between this call and the check of the count, so the child's callback must have
  // run by the time cancel() returns.
  parent.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(is(*child.err(), Canceled()));
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  parent.cancel();  // twice is harmless
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(sibling.cancelled());

  auto c2 = Context::withCancel(Context::background());
  auto p2child = Context::withCancel(c2);
  p2child.cancel();
  EXPECT_FALSE(c2.cancelled());
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  ctx.wait();  // returns because the deadline fires
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(is(*ctx.err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  auto child = Context::withCancel(ctx);  // a child of an ended context is ended
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(is(*child.err(), DeadlineExceeded()));

  // The parent ends in about one hour and the child asks for two. 90 minutes lies between them, so
  // the check fails if the child's own timeout won.
  auto longer = Context::withTimeout(Context::withTimeout(Context::background(), 1h), 2h);
  ASSERT_TRUE(longer.deadline());
  EXPECT_LT(*longer.deadline(), Clock::now() + 90min);  // the parent's is sooner
}

TEST(Context, WaitForWakesEarlyOnCancel) {
  auto ctx = Context::withCancel(Context::background());
  // The cancel may come before or after waitFor() begins; either order must give true without
  // waiting out the hour.
  std::thread t([&] { ctx.cancel(); });
  EXPECT_TRUE(ctx.waitFor(1h));
  t.join();
  // False means the time ran out while the context was still live, so there is no error to report
  // either.
  EXPECT_FALSE(Context::background().waitFor(1ms));
  EXPECT_FALSE(Context::background().err());
}

}  // namespace
}  // namespace korvanta::core
