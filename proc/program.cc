#include "proc/program.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/observe.h"
#include "base/text.h"
#include "proc/bounded_output.h"
#include "proc/environment.h"
#include "proc/process_group.h"
#include "proc/stall_watch.h"

namespace kavro::proc {
namespace {

using Clock = std::chrono::steady_clock;

std::string signalName(int sig) {
  std::string name = ::strsignal(sig);
  if (name.size() > 1 && name[0] >= 'A' && name[0] <= 'Z' && !(name[1] >= 'A' && name[1] <= 'Z')) {
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  }
  return name;
}

std::string sizeText(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// now + span without overflowing the clock: a span it cannot hold waits for ever.
Clock::time_point deadlineAfter(std::chrono::nanoseconds span) {
  const auto now = Clock::now();
  if (span <= std::chrono::nanoseconds::zero()) return Clock::time_point::max();
  if (span >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(span);
}

// How long the pipes are still read once the group has been killed, after a
// limit or the leader's own exit: a process that left the program's group may hold them.
constexpr std::chrono::seconds kDrain{2};
// How often the leader's exit is looked for when the kernel gives no descriptor for it.
constexpr std::chrono::milliseconds kExitPoll{10};

}  // namespace

Result<std::string> lookPath(const std::string& program) {
  for (const std::string& dir : absolutePathDirs(getenvOr("PATH"))) {
    const std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return fail(Error(ErrorKind::NotFound, "exec: \"" + program + "\": executable file not found in $PATH"));
}

namespace {

// One run of a program: the loop polls, and each event it sees has a method
// of its own. The run is in one of two phases: running, until the leader
// exits, the token is cancelled or a limit runs out; then draining, the
// group killed, while the pipes are read for `kDrain` at most.
class ProgramRun {
 public:
  ProgramRun(const CancelToken& ctx, ProcessGroup& group, bool separateStdout, const Limits& limits,
             const ProgramOptions& options)
      : ctx_(ctx),
        group_(group),
        limits_(limits),
        options_(options),
        output_(kOutputKept),
        ceiling_(deadlineAfter(limits.ceiling)),
        // A command that ends before the first sample (the steady cycle's
        // rev-parse) never pays for a look at /proc.
        stall_(options.stallCounts ? limits.stall : std::chrono::nanoseconds::zero(), Clock::now(),
               options.stallCounts),
        nextSample_(Clock::now() + stall_.every()),
        open_{true, separateStdout},
        serving_(options.serveFd >= 0 && options.serve) {}

  // Polls until the run is over, then ends the group; how it ended.
  ProgramOutcome run() {
    for (;;) {
      const auto now = Clock::now();
      if (!leaderGone_ && group_.exitFd() < 0 && group_.leaderExited()) leaderExited(now);
      if (allEnded() || drainEnded(now)) break;
      if (phase_ == Phase::Running) checkLimits(now);
      struct pollfd pfds[5] = {{open_[0] ? group_.output() : -1, POLLIN, 0},
                               {open_[1] ? group_.stdoutPipe() : -1, POLLIN, 0},
                               {phase_ == Phase::Running ? ctx_.fd() : -1, POLLIN, 0},
                               {leaderGone_ ? -1 : group_.exitFd(), POLLIN, 0},
                               {serving_ ? options_.serveFd : -1, POLLIN, 0}};
      if (::poll(pfds, 5, pollTimeout(now)) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pfds[4].revents != 0) servedReadable();
      if (phase_ == Phase::Running && (pfds[2].revents & POLLIN)) cancelled(Clock::now());
      if (pfds[3].revents & POLLIN) leaderExited(Clock::now());
      for (int stream = 0; stream < 2; ++stream) {
        if (pfds[stream].revents & (POLLIN | POLLHUP | POLLERR)) outputReadable(stream);
      }
    }
    return outcome(group_.end());
  }

 private:
  enum class Phase { Running, Draining };

  // The leader has exited: what is left of its group goes, and the pipes are drained.
  void leaderExited(Clock::time_point now) {
    leaderGone_ = true;
    endGroup(now);
  }

  // The token was cancelled while the program ran.
  void cancelled(Clock::time_point now) { endGroup(now); }

  // A limit ran out; the first one hit is the verdict.
  void limitHit(Error limit, Clock::time_point now) {
    if (!limit_) limit_ = std::move(limit);
    if (phase_ == Phase::Running) endGroup(now);
  }

  // The served descriptor polled readable (or hung up).
  void servedReadable() { serving_ = options_.serve(group_.pid()); }

  // Stream 0 (the output) or 1 (standard output's own pipe) polled readable.
  void outputReadable(int stream) {
    const ssize_t n = ::read(stream == 0 ? group_.output() : group_.stdoutPipe(), buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      open_[stream] = false;
      return;
    }
    const std::string_view got(buf_, static_cast<std::size_t>(n));
    output_.append(got);
    if (options_.onOutput) options_.onOutput(got);
    if (stream != 1) return;
    if (options_.onData) {
      options_.onData(got);
    } else if (!dataOver_) {
      if (data_.size() + got.size() > options_.dataLimit) {
        // Data is never cut silently: the program is stopped, and the run fails.
        dataOver_ = true;
        data_.clear();
        data_.shrink_to_fit();
        limitHit(Error(ErrorKind::ResourceExhausted, "standard output larger than " + sizeText(options_.dataLimit)),
                 Clock::now());
      } else {
        data_.append(got);
      }
    }
  }

  // The leader has exited and both pipes are closed: nothing is left to read.
  bool allEnded() const { return leaderGone_ && !open_[0] && !open_[1]; }

  // The drain has lasted `kDrain`: what still holds the pipes is not waited for.
  bool drainEnded(Clock::time_point now) const { return phase_ == Phase::Draining && now - drainSince_ >= kDrain; }

  // The ceiling, and the stall limit at each sample.
  void checkLimits(Clock::time_point now) {
    if (now >= ceiling_) {
      limitHit(Error(ErrorKind::DeadlineExceeded, "timed out after " + formatDuration(limits_.ceiling)), now);
    } else if (stall_.on() && now >= nextSample_) {
      nextSample_ = now + stall_.every();
      if (stall_.stalled(now, group_.members())) {
        limitHit(Error(ErrorKind::DeadlineExceeded,
                       "timed out after " + formatDuration(limits_.stall) + " without progress"),
                 now);
      }
    }
  }

  // Kills the group (what is left of it, once the leader has exited) and
  // starts the drain, unless it runs already.
  void endGroup(Clock::time_point now) {
    if (leaderGone_) {
      group_.killRest();
    } else {
      group_.kill();
    }
    if (phase_ == Phase::Running) {
      phase_ = Phase::Draining;
      drainSince_ = now;
    }
  }

  // How long the next poll may wait: until the next sample, the ceiling or
  // the end of the drain, a look for the leader's exit, or the observer's
  // next sign of life (which it hears now).
  int pollTimeout(Clock::time_point now) const {
    Clock::time_point wake = phase_ == Phase::Draining
                                 ? drainSince_ + kDrain
                                 : std::min(ceiling_, stall_.on() ? nextSample_ : Clock::time_point::max());
    if (!leaderGone_ && group_.exitFd() < 0) wake = std::min(wake, now + kExitPoll);
    // A running program is the worker's progress too: whoever watches the
    // process hears so at least as often as it asks.
    const auto ping = observe::aliveWithin(std::chrono::hours(1));  // an hour: the longest poll() waits anyway
    wake = std::min(wake, now + std::chrono::duration_cast<Clock::duration>(ping));
    if (wake == Clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 3600 * 1000));
  }

  // The outcome, from the leader's wait `status`.
  ProgramOutcome outcome(int status) {
    ProgramOutcome result;
    result.output = output_.text();
    result.data = std::move(data_);
    if (limit_) {
      result.failure = std::move(limit_);
    } else if (WIFEXITED(status)) {
      const int code = WEXITSTATUS(status);
      if (code != 0) result.failure = Error(ErrorKind::ExitStatus, "exit status " + std::to_string(code), code);
    } else if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      result.failure = Error(ErrorKind::Signaled, "signal: " + signalName(sig), sig);
    } else {
      result.failure = Error(ErrorKind::Internal, "unexpected wait status " + std::to_string(status));
    }
    return result;
  }

  const CancelToken& ctx_;
  ProcessGroup& group_;
  const Limits& limits_;
  const ProgramOptions& options_;
  BoundedOutput output_;
  std::string data_;
  const Clock::time_point ceiling_;
  StallWatch stall_;
  Clock::time_point nextSample_;
  Phase phase_ = Phase::Running;
  Clock::time_point drainSince_{};  // with Draining: when the group was killed
  std::optional<Error> limit_;      // the limit that ran out first
  bool dataOver_ = false;           // standard output passed `dataLimit`: no more is kept
  bool leaderGone_ = false;
  bool open_[2];  // the output, and standard output's own pipe, still open
  bool serving_;
  char buf_[65536];
};

}  // namespace

bool ownLimit(const Error& failure) {
  return failure.kind() == ErrorKind::DeadlineExceeded || failure.kind() == ErrorKind::ResourceExhausted;
}

ProgramOutcome runProgram(const CancelToken& ctx, const Launch& launch, const Limits& limits,
                          const ProgramOptions& options) {
  auto started = ProcessGroup::start(launch);
  if (!started) return {"", "", started.error()};
  return ProgramRun(ctx, *started, launch.separateStdout, limits, options).run();
}
}  // namespace kavro::proc
