/*
 * Feeds the stall watch made-up process samples with made-up times, so no test sleeps or depends
 * on the machine's speed. Each case is a series of samples 100 ms apart and the number of the
 * sample at which a stall must first be reported. A second test checks how the sampling interval
 * follows from the limit, and when the watch is off.
 */
#include "proc/stall_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::proc {
namespace {

using namespace std::chrono_literals;
using Clock = StallWatch::Clock;

// The caller's rule of which processes count; here git's and its git-* helpers.
bool gitLike(std::string_view name) { return name == "git" || name.starts_with("git-"); }
// The opposite rule to gitLike, to show that the choice of processes lies with the caller.
bool sshOnly(std::string_view name) { return name == "ssh"; }

TEST(StallWatch, OnlyDataThatReachesTheProcessesThatCountIsProgress) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    // One sample per 100 ms, the first at 100 ms after the start.
    std::vector<std::vector<Member>> samples;
    // With a 300 ms limit, git first seen at 100 ms counts as progress, so silence from then on
    // stalls at 400 ms, sample 4. When no process counts, time runs from the start and sample 3
    // stalls. A helper that ends at sample 2 is a change too, which puts the stall at sample 5.
    int stalledFrom;  // the first sample (1-based) that reports a stall; 0: none does
    CountsAsProgress counts = gitLike;
  };
  // Same pid and name with a different byte count: one process that has moved data between two
  // samples.
  const Member git0{10, "git", 500}, git1{10, "git", 900};
  const Member http0{11, "git-remote-http", 100}, http1{11, "git-remote-http", 300};
  auto ssh = [](std::uint64_t bytes) { return Member{12, "ssh", bytes}; };
  auto sleeper = [](std::uint64_t bytes) { return Member{13, "sleep", bytes}; };
  const Case cases[] = {
      {"git silent from its first sample", 300ms, {{git0}, {git0}, {git0}, {git0}, {git0}}, 4},
      {"git reads and writes all along", 300ms, {{git0}, {git1}, {Member{10, "git", 1300}}, {Member{10, "git", 1700}},
                                                 {Member{10, "git", 2100}}},
       0},
      {"ssh exchanges keepalives, git gets nothing", 300ms,
       {{git0, ssh(1)}, {git0, ssh(2)}, {git0, ssh(3)}, {git0, ssh(4)}, {git0, ssh(5)}}, 4},
      {"a hook's sleep and a background job move bytes", 300ms,
       {{git0, sleeper(1)}, {git0, sleeper(9)}, {git0, sleeper(99)}, {git0, sleeper(999)}}, 4},
      {"a remote helper passes data on", 300ms,
       {{git0, http0}, {git0, http1}, {git0, Member{11, "git-remote-http", 500}},
        {git0, Member{11, "git-remote-http", 700}}},
       0},
      {"a helper of git's starts", 300ms, {{git0}, {git0}, {git0, http0}, {git0, http0}, {git0, http0}}, 0},
      {"a helper of git's ends, then nothing", 300ms, {{git0, http0}, {git0}, {git0}, {git0}, {git0}, {git0}}, 5},
      {"progress puts the limit off again", 300ms, {{git0}, {git0}, {git1}, {git1}, {git1}, {git1}}, 6},
      {"no process of git's at all", 300ms, {{ssh(1)}, {ssh(2)}, {ssh(3)}}, 3},
      {"no limit", 0ms, {{git0}, {git0}, {git0}, {git0}, {git0}, {git0}}, 0},
      {"the caller counts ssh: its keepalives are progress", 300ms,
       {{git0, ssh(1)}, {git0, ssh(2)}, {git0, ssh(3)}, {git0, ssh(4)}, {git0, ssh(5)}}, 0, sshOnly},
      {"the caller counts ssh: git's bytes are not", 300ms,
       {{git0, ssh(1)}, {git1, ssh(1)}, {Member{10, "git", 1300}, ssh(1)}, {Member{10, "git", 1700}, ssh(1)}}, 4,
       sshOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    StallWatch watch(c.limit, start, c.counts);
    int first = 0;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      // Sample i is dated (i + 1) * 100 ms after the start, so the index plus one is the 1-based
      // number used in the table.
      const bool stalled = watch.stalled(start + (i + 1) * 100ms, c.samples[i]);
      if (stalled && first == 0) first = static_cast<int>(i + 1);
      if (!stalled) {
        // Once a stall was reported, any later sample without one fails here.
        EXPECT_EQ(first, 0) << "a stall is not taken back: sample " << i + 1;
      }
    }
    EXPECT_EQ(first, c.stalledFrom);
  }
}

TEST(StallWatch, SamplesSixTimesPerLimitWithinBounds) {
  const auto start = Clock::now();
  // A sixth of 90 s would be 15 s and is capped at 5 s; a sixth of 12 s is 2 s and stands; a sixth
  // of 300 ms is 50 ms and is raised to 100 ms.
  EXPECT_EQ(StallWatch(90s, start, gitLike).every(), 5s);
  EXPECT_EQ(StallWatch(12s, start, gitLike).every(), 2s);
  EXPECT_EQ(StallWatch(300ms, start, gitLike).every(), 100ms);
  // A limit of zero or below switches the watch off.
  EXPECT_FALSE(StallWatch(0s, start, gitLike).on());
  EXPECT_FALSE(StallWatch(-1s, start, gitLike).on());
}

}  // namespace
}  // namespace kavro::proc
