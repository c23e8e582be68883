#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "proc/process_group.h"

namespace kavro::proc {

// Which processes of a group count for its progress, by the command name
// the kernel shows.
using CountsAsProgress = std::function<bool(std::string_view name)>;

// Decides, from samples of a command's process group, whether the command
// still makes progress. Only data that reaches the processes that count
// does: bytes moved by the others (a transport program exchanging keepalives
// with a server that sends the command nothing, a hook's background job) are
// no progress. A process that counts and starts or ends is. Samples in, a
// verdict out.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // For a command started at `start`, whose processes for which `counts`
  // holds are watched; `limit` zero or less: never stalled.
  StallWatch(std::chrono::nanoseconds limit, Clock::time_point start, CountsAsProgress counts);

  bool on() const { return limit_ > std::chrono::nanoseconds::zero(); }
  // How long between two samples: a sixth of the limit, between 100 ms and 5 s.
  Clock::duration every() const;
  // Takes the sample of the group's processes made at `at` (the first one
  // counts as progress against nothing); true once the processes
  // that count have moved nothing for the whole limit up to `at`.
  bool stalled(Clock::time_point at, const std::vector<Member>& sample);

 private:
  std::chrono::nanoseconds limit_;
  Clock::time_point lastProgress_;
  CountsAsProgress counts_;
  std::vector<Member> seen_;  // the processes that count, at the last sample
};

}  // namespace kavro::proc
