#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "proc/process_group.h"
#include "proc/stall_watch.h"

namespace kavro::proc {

// The limits a program runs under.
struct Limits {
  // The longest it may run; zero or less: no ceiling.
  std::chrono::nanoseconds ceiling{};
  // The longest the processes that count (see `ProgramOptions::stallCounts`) may
  // go without reading or writing a byte; zero or less: never cut off for that.
  std::chrono::nanoseconds stall{};
};

// Finds `program` in the absolute directories of PATH, as the command is
// built: an empty or relative entry would find a program of whatever
// directory the worker runs in.
Result<std::string> lookPath(const std::string& program);

// How much of a program's output (both streams) is kept for results and
// error texts: the first and the last half of it, whatever the program prints.
inline constexpr std::size_t kOutputKept = 64 * 1024;

// How one program run by `runProgram` ended.
struct ProgramOutcome {
  std::string output;  // both streams, in the order they arrived, kept bounded (`kOutputKept`)
  std::string data;    // standard output alone, when it has a pipe of its own
  // The underlying error: launcher, exit status, signal or one of the
  // worker's own limits (see `ownLimit`).
  std::optional<Error> failure;
};

// True when `failure`, of a `ProgramOutcome`, is one of the worker's own
// limits: a time limit (DeadlineExceeded: "timed out after <span>[ without
// progress]") or the size of standard output (ResourceExhausted: "standard
// output larger than <size>").
bool ownLimit(const Error& failure);

struct ProgramOptions {
  // The processes whose data counts as progress against `Limits::stall`
  // (see StallWatch); empty: the stall limit does not apply.
  CountsAsProgress stallCounts = {};
  // For a launch with standard output apart, the most of it taken; past it
  // the group is killed and the run fails, naming the limit.
  std::size_t dataLimit = std::size_t{256} << 20;
  // Hears each piece of output (both streams) as it arrives, before the run ends.
  std::function<void(std::string_view)> onOutput = {};
  // A descriptor the worker serves while the program runs (an askpass):
  // `serve` is called with the group's id whenever it polls readable, and
  // must not block; it returns false once the descriptor has no more to say.
  int serveFd = -1;
  std::function<bool(pid_t group)> serve = {};
  // Hears standard output (with a pipe of its own) piece by piece, in place of `data`.
  std::function<void(std::string_view)> onData = {};
};

// Runs `launch` as the leader of a process group of its own (see
// ProcessGroup) until it ends, `ctx` is cancelled or a limit of `limits` runs
// out (the ceiling: "timed out after <span>"; standard output past
// `dataLimit`: "standard output larger than <size>"); cancelling or a limit kills the
// whole group with SIGKILL. The installed observer hears that the worker is
// alive while it runs.
ProgramOutcome runProgram(const CancelToken& ctx, const Launch& launch, const Limits& limits,
                          const ProgramOptions& options = {});


}  // namespace kavro::proc
