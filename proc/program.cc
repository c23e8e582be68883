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
// limit or the leader's own exit: a process that left git's group may hold them.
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

ProgramOutcome runProgram(const CancelToken& ctx, const Launch& launch, const Limits& limits,
                          const ProgramOptions& options) {
  auto started = ProcessGroup::start(launch);
  if (!started) return {"", "", started.error()};
  ProcessGroup& group = *started;

  ProgramOutcome result;
  BoundedOutput output(kOutputKept);
  const auto ceiling = deadlineAfter(limits.ceiling);
  // A command that ends before the first sample (the steady cycle's
  // rev-parse) never pays for a look at /proc.
  StallWatch stall(options.stallWatch ? limits.stall : std::chrono::nanoseconds::zero(), Clock::now());
  auto nextSample = Clock::now() + stall.every();
  std::optional<Error> limitHit;
  bool dataOver = false;
  bool leaderGone = false;
  std::optional<Clock::time_point> endingSince;  // the group was killed: by a limit, a cancel or the leader's exit
  auto endGroup = [&](Clock::time_point now) {
    if (leaderGone) {
      group.killRest();
    } else {
      group.kill();
    }
    if (!endingSince) endingSince = now;
  };
  char buf[65536];
  bool open[2] = {true, launch.separateStdout};
  bool serving = options.serveFd >= 0 && options.serve;
  for (;;) {
    const auto now = Clock::now();
    if (!leaderGone && group.exitFd() < 0 && group.leaderExited()) {
      leaderGone = true;
      endGroup(now);
    }
    if (leaderGone && !open[0] && !open[1]) break;
    if (endingSince && now - *endingSince >= kDrain) break;
    if (!endingSince) {
      if (now >= ceiling) {
        limitHit = Error(ErrorKind::DeadlineExceeded, "timed out after " + formatDuration(limits.ceiling));
      } else if (stall.on() && now >= nextSample) {
        nextSample = now + stall.every();
        if (stall.stalled(now, group.members())) {
          limitHit = Error(ErrorKind::DeadlineExceeded,
                           "timed out after " + formatDuration(limits.stall) + " without progress");
        }
      }
      if (limitHit) endGroup(now);
    }
    // Wake for the next sample, the ceiling or the end of the drain.
    Clock::time_point wake =
        endingSince ? *endingSince + kDrain : std::min(ceiling, stall.on() ? nextSample : Clock::time_point::max());
    if (!leaderGone && group.exitFd() < 0) wake = std::min(wake, now + kExitPoll);
    // A running git is the worker's progress too: whoever watches the process
    // hears so at least as often as it asks.
    const auto ping = observe::aliveWithin(std::chrono::hours(1));  // an hour: the longest poll() below waits anyway
    wake = std::min(wake, now + std::chrono::duration_cast<Clock::duration>(ping));
    int timeoutMs = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(left + 1, 0, 3600 * 1000));
    }
    struct pollfd pfds[5] = {{open[0] ? group.output() : -1, POLLIN, 0},
                             {open[1] ? group.stdoutPipe() : -1, POLLIN, 0},
                             {endingSince ? -1 : ctx.fd(), POLLIN, 0},
                             {leaderGone ? -1 : group.exitFd(), POLLIN, 0},
                             {serving ? options.serveFd : -1, POLLIN, 0}};
    if (::poll(pfds, 5, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[4].revents != 0) serving = options.serve(group.pid());
    if (!endingSince && (pfds[2].revents & POLLIN)) endGroup(Clock::now());
    if (pfds[3].revents & POLLIN) {
      leaderGone = true;
      endGroup(Clock::now());
    }
    for (int i = 0; i < 2; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(i == 0 ? group.output() : group.stdoutPipe(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
        continue;
      }
      const std::string_view got(buf, static_cast<std::size_t>(n));
      output.append(got);
      if (options.onOutput) options.onOutput(got);
      if (i == 1 && options.onData) {
        options.onData(got);
      } else if (i == 1 && !dataOver) {
        if (result.data.size() + got.size() > options.dataLimit) {
          // Data is never cut silently: git is stopped, and the command fails.
          dataOver = true;
          result.data.clear();
          result.data.shrink_to_fit();
          if (!limitHit) {
            limitHit = Error(ErrorKind::Internal, "standard output larger than " + sizeText(options.dataLimit));
          }
          if (!endingSince) endGroup(Clock::now());
        } else {
          result.data.append(got);
        }
      }
    }
  }
  const int status = group.end();
  result.output = output.text();
  if (limitHit) {
    result.failure = std::move(limitHit);
    result.limit = true;
    return result;
  }
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code != 0) result.failure = Error(ErrorKind::ExitStatus, "exit status " + std::to_string(code), code);
    return result;
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    result.failure = Error(ErrorKind::Signaled, "signal: " + signalName(sig), sig);
    return result;
  }
  result.failure = Error(ErrorKind::Internal, "unexpected wait status " + std::to_string(status));
  return result;
}
}  // namespace kavro::proc
