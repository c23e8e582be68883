#include "cmd/kavro-git/poll_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kavro::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Captures what the loop writes to its error stream.
class ErrCapture {
 public:
  ErrCapture() : f_(std::tmpfile()) {}
  ~ErrCapture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string text() { return testing::readStream(f_); }

 private:
  // Opened and closed with the object, so the pointer from file() must not outlive it.
  std::FILE* f_;
};

TEST(PollLoop, OnceRunsOneCycleAndCancelsTheToken) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    // Each round needs its own token, because the loop leaves the last one cancelled.
    CancelToken ctx;
    ErrCapture err;
    Config cfg;
    cfg.once = true;
    int cycles = 0;
    runPollLoop(ctx, cfg, [&]() -> Status {
      ++cycles;
      // Text from outside: a forged second log line and a terminal escape.
      if (failing) {
        return fail(Error(ErrorKind::Internal,
                          "HTTP 404: gone\nsync failed: forged\r\x1b[2J\xc2\x9b" "31m: exit status 128"));
      }
      return ok();
    }, err.file());
    EXPECT_EQ(cycles, 1);
    // The token is cancelled after a failed cycle too, so whatever else waits on it also stops.
    EXPECT_TRUE(ctx.cancelled());
    // One event, one line: breaks and controls are escaped.
    EXPECT_EQ(err.text(),
              failing ? "sync failed: HTTP 404: gone\\nsync failed: forged\\r\\x1b[2J\\u009b31m: exit status 128\n" : "");
  }
}

TEST(PollLoop, ZeroOrNegativeIntervalRunsCyclesBackToBack) {
  for (const std::chrono::nanoseconds interval : {std::chrono::nanoseconds(0ns), std::chrono::nanoseconds(-1h)}) {
    CancelToken ctx;
    ErrCapture err;
    Config cfg;
    cfg.pollInterval = interval;
    int cycles = 0;
    const auto start = Clock::now();
    runPollLoop(ctx, cfg, [&]() -> Status {
      if (++cycles == 50) ctx.cancel();  // the only way out of a loop without "once"
      return fail(Error(ErrorKind::Unavailable, "down"));
    }, err.file());
    EXPECT_EQ(cycles, 50);
    EXPECT_LT(Clock::now() - start, 2s);
    // The cycle the stop cut short is no failure of the sync.
    std::string want;
    // The 50th cycle cancels before it returns its error, so only 49 failures are logged.
    for (int i = 0; i < 49; ++i) want += "sync failed: down\n";
    EXPECT_EQ(err.text(), want);
  }
}

TEST(PollLoop, WaitIsCountedFromTheEndOfACycle) {
  CancelToken ctx;
  ErrCapture err;
  Config cfg;
  cfg.pollInterval = 400ms;
  std::vector<Clock::time_point> starts, ends;
  const auto begin = Clock::now();
  runPollLoop(ctx, cfg, [&]() -> Status {
    starts.push_back(Clock::now());
    std::this_thread::sleep_for(100ms);  // a cycle that takes its time
    ends.push_back(Clock::now());
    if (starts.size() == 4) ctx.cancel();
    return ok();
  }, err.file());
  ASSERT_EQ(starts.size(), 4u);
  // At once is before any wait: a pause of the test's own thread (a loaded
  // machine) may delay the first cycle, but not by a whole interval.
  EXPECT_LT(starts[0] - begin, cfg.pollInterval) << "the first cycle starts at once";
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - ends[i - 1], cfg.pollInterval);
    EXPECT_LT(starts[i] - ends[i - 1], cfg.pollInterval + 1s);
  }
}

TEST(PollLoop, CancelDuringTheWaitEndsTheLoopAtOnce) {
  CancelToken ctx;
  ErrCapture err;
  Config cfg;
  cfg.pollInterval = 1h;
  // The cycle returns at once, so after 100 ms the loop is well into its one-hour wait.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  int cycles = 0;
  runPollLoop(ctx, cfg, [&]() -> Status { return ++cycles, ok(); }, err.file());
  // The thread holds a reference to the token and must be done before the token goes away.
  canceller.join();
  EXPECT_EQ(cycles, 1);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace kavro::cmd
