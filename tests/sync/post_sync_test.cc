#include "sync/post_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kavro::sync {
namespace {

using namespace std::chrono_literals;

// The waits between runs of a command that keeps failing double from one
// poll interval and stop at an hour, or at the poll interval when it is longer.
TEST(PostSyncRetryWait, DoublesFromThePollIntervalUpToAnHour) {
  struct Case {
    std::chrono::nanoseconds poll;
    int failures;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {200ms, 1, 200ms},  {200ms, 2, 400ms},   {200ms, 3, 800ms}, {30s, 1, 30s},     {30s, 7, 1920s},
      {30s, 8, 1h},       {30s, 1000000, 1h},  {1h, 1, 1h},       {1h, 5, 1h},       {2h, 1, 2h},
      {2h, 4, 2h},        {1ns, 2, 2ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.poll.count()) + " ns, " + std::to_string(c.failures) + " failures");
    EXPECT_EQ(postSyncRetryWait(c.poll, c.failures), c.want);
  }
}

}  // namespace
}  // namespace kavro::sync
