/*
 * Checks timed waits on a cancel token against the steady clock: a wait left alone runs its full
 * span and succeeds, while one cancelled from a second thread ends early with the cancel error.
 * Lower time bounds are exact; upper ones leave room for slow scheduling.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/recording_observer.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancelToken, WaitRunsItsFullSpanWhenNotCancelled) {
  CancelToken token;
  const auto start = Clock::now();
  EXPECT_TRUE(token.waitFor(120ms).has_value());
  EXPECT_GE(Clock::now() - start, 120ms);
  // A span of zero or less counts as a completed wait, not as an error.
  EXPECT_TRUE(token.waitFor(0ns).has_value());
  EXPECT_TRUE(token.waitFor(-5s).has_value());
}

TEST(CancelToken, LongWaitIsASignOfLifeAsOftenAsTheObserverAsks) {
  testing::RecordingObserver watcher(50ms);
  observe::Installed installed(watcher);
  CancelToken token;
  const auto start = Clock::now();
  EXPECT_TRUE(token.waitFor(600ms).has_value());
  const auto end = Clock::now();
  EXPECT_GE(end - start, 600ms) << "slicing the wait must not shorten it";
  // One beat per 50 ms makes about 12 in 600 ms; asking for 10 tolerates late wakeups.
  EXPECT_GE(watcher.beats.size(), 10u);
  EXPECT_LT(watcher.longestGap(start, end), 150ms);
}

TEST(CancelToken, CancelEndsAWaitAtOnce) {
  CancelToken token;
  const auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  const Status waited = token.waitFor(30s);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread still
  // joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "context canceled");
  EXPECT_TRUE(isCanceled(waited.error()));
  EXPECT_LT(Clock::now() - start, 5s);
  // A cancelled token stays cancelled, and cancelling twice is harmless.
  token.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(token.waitFor(1h).has_value());
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// The longest and shortest spans the option parser accepts never overflow the
// clock: the longest waits until cancelled, the shortest returns at once.
TEST(CancelToken, ExtremeSpansNeitherOverflowNorWrap) {
  using namespace std::chrono_literals;
  CancelToken ctx;
  EXPECT_TRUE(ctx.waitFor(std::chrono::nanoseconds::min()).has_value());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // Added to the current time, this span exceeds the clock's range. A deadline wrapped into the
  // past would end the wait with success, which the ASSERT below catches.
  const Status waited = ctx.waitFor(std::chrono::nanoseconds::max());
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(isCanceled(waited.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kavro
