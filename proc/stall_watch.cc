/*
 * Times how long the counted processes of successive samples stay identical, and reports a stall
 * once that reaches the limit.
 */
#include "proc/stall_watch.h"

#include <algorithm>
#include <utility>

namespace kavro::proc {

StallWatch::StallWatch(std::chrono::nanoseconds limit, Clock::time_point start, CountsAsProgress counts)
    : limit_(limit), lastProgress_(start), counts_(std::move(counts)) {}

StallWatch::Clock::duration StallWatch::every() const {
  using namespace std::chrono_literals;
  // A 12 s limit samples every 2 s; 60 s is capped at 5 s.
  return std::chrono::duration_cast<Clock::duration>(std::clamp<std::chrono::nanoseconds>(limit_ / 6, 100ms, 5s));
}

bool StallWatch::stalled(Clock::time_point at, const std::vector<Member>& sample) {
  std::vector<Member> own;
  std::copy_if(sample.begin(), sample.end(), std::back_inserter(own),
               [this](const Member& m) { return counts_ && counts_(m.name); });
  // Order matters too; a first sample with nothing counted equals the empty `seen_`, so time still
  // runs from `start`.
  if (own != seen_) {
    seen_ = std::move(own);
    lastProgress_ = at;
    return false;
  }
  return on() && at - lastProgress_ >= limit_;
}

}  // namespace kavro::proc
