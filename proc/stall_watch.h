#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "proc/process_group.h"

namespace kavro::proc {

// True for git's own processes, by the command name the kernel shows: git
// itself (its builtins, index-pack, pack-objects, run as "git") and its
// git-* helpers (git-remote-http, git-upload-pack).
bool gitsOwnProcess(std::string_view name);

// Decides, from samples of a command's process group, whether git still
// makes progress. Only data that reaches git's own processes counts: bytes
// moved by a transport program (an ssh exchanging keepalives with a server
// that sends git nothing) or by a hook's background job are no progress. A
// helper of git's that starts or ends is. Samples in, a verdict out.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // For a command started at `start`; `limit` zero or less: never stalled.
  StallWatch(std::chrono::nanoseconds limit, Clock::time_point start);

  bool on() const { return limit_ > std::chrono::nanoseconds::zero(); }
  // How long between two samples: a sixth of the limit, between 100 ms and 5 s.
  Clock::duration every() const;
  // Takes the sample of the group's processes made at `at` (the first one
  // counts as progress against nothing); true once git's own processes have
  // moved nothing for the whole limit up to `at`.
  bool stalled(Clock::time_point at, const std::vector<Member>& sample);

 private:
  std::chrono::nanoseconds limit_;
  Clock::time_point lastProgress_;
  std::vector<Member> seen_;  // git's own processes at the last sample
};

}  // namespace kavro::proc
