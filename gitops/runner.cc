#include "gitops/runner.h"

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
#include "gitops/askpass.h"
#include "gitops/bounded_output.h"
#include "gitops/git_env.h"
#include "gitops/process_group.h"
#include "gitops/stall_watch.h"

namespace kavro::gitops {
namespace {

using Clock = std::chrono::steady_clock;

// Finds `program` in the absolute directories of PATH, as the command is
// built: an empty or relative entry would find a program of whatever
// directory the worker runs in.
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

ProgramOutcome runProgram(const CancelToken& ctx, const Launch& launch, const GitLimits& limits,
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

Result<GitLimits> gitLimits() {
  GitLimits limits;
  struct Setting {
    const char* name;
    std::chrono::nanoseconds GitLimits::*field;
  };
  for (const Setting& s : {Setting{"KAVRO_GIT_TIMEOUT", &GitLimits::ceiling},
                           Setting{"KAVRO_GIT_STALL_TIMEOUT", &GitLimits::stall}}) {
    const std::string raw = trim(getenvOr(s.name));
    if (raw.empty()) continue;
    const auto span = parseDuration(raw);
    if (!span) {
      return fail(Error(ErrorKind::InvalidArgument, std::string("invalid value ") + quote(raw) + " for " + s.name +
                                                        ": parse error"));
    }
    limits.*s.field = *span;
  }
  return limits;
}

std::string_view gitSubcommand(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "-C") {
      ++i;  // the option's value
    } else if (args[i].empty() || args[i][0] != '-') {
      return args[i];
    }
  }
  return "";
}

namespace {

// An http or https URL, in any letter case.
bool speaksHTTP(const std::string& url) {
  const std::string head = lowerASCII(std::string_view(url).substr(0, 8));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

Result<std::string> runAndWait(const CancelToken& ctx, const std::string& cwd, const std::vector<std::string>& args,
                               const RunOptions& options) {
  auto limits = gitLimits();
  if (!limits) return fail(limits.error());
  auto program = lookPath("git");
  AskpassServer askpass;
  std::string askpassPath;
  // Only a command that talks to a remote over HTTP(S) can meet a prompt for
  // the token: one that talks to any other gets no askpass at all. A token
  // kept in a file is read now, for this command: a replaced file serves the
  // next command.
  std::optional<Secret> token = program && options.remote && speaksHTTP(*options.remote) ? gitToken() : std::nullopt;
  if (token) {
    auto allowed = tokenHosts(*options.remote);
    if (!allowed) return fail(allowed.error());
    auto self = askpassProgram();
    if (!self) return fail(self.error());
    askpassPath = std::move(*self);
    auto value = token->read();
    if (!value) return fail(value.error());
    auto served = AskpassServer::open(std::move(*value), std::move(*allowed), askpassUser());
    if (!served) return fail(served.error());
    askpass = std::move(*served);
  }
  std::vector<std::pair<std::string, std::string>> config = options.config;
  // A command that talks to a remote runs no hook: whoever can write the
  // checkout (the post-sync command, a build it runs) could plant one, and
  // it would run beside git's askpass. /dev/null holds no hook of any name.
  // Nor does it run the other commands a configuration may name for git to
  // run while it fetches: the file-system monitor git asks whenever it reads
  // the index, and the command that lists an alternate's refs ("exit 0"
  // lists none, and git then negotiates without them).
  if (options.remote) {
    config.emplace_back("core.hooksPath", "/dev/null");
    config.emplace_back("core.fsmonitor", "false");
    config.emplace_back("core.alternateRefsCommand", "exit 0");
  }
  std::optional<Error> underlying;
  bool ownLimit = false;
  std::string output;
  std::string result;
  if (!program) {
    underlying = program.error();
  } else if (ctx.cancelled()) {
    underlying = canceledError();
  } else {
    std::vector<std::string> env = gitEnvironment(currentEnvironment(), askpassPath, cwd);
    if (!options.env.empty()) {
      env.insert(env.end(), options.env.begin(), options.env.end());
      env = dedupeEnvironment(env);
    }
    Launch launch{.program = *program, .argv = {"git"}, .env = withConfig(std::move(env), config),
                  .cwd = cwd, .separateStdout = options.stdoutOnly, .passFd = askpass.gitEnd()};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    ProgramOptions run = {.stallWatch = options.stallWatch, .dataLimit = options.dataLimit, .onData = options.onData};
    if (askpass.fd() >= 0) {
      run.serveFd = askpass.fd();
      run.serve = [&askpass](pid_t group) {
        // The first call comes once git runs: the worker keeps no copy of git's end.
        askpass.gitStarted();
        return askpass.serve(group);
      };
    }
    ProgramOutcome outcome = runProgram(ctx, launch, *limits, run);
    output = trim(outcome.output);
    const std::string& raw = options.stdoutOnly ? outcome.data : outcome.output;
    result = options.keepWhitespace ? raw : trim(raw);
    underlying = std::move(outcome.failure);
    ownLimit = outcome.limit;
  }
  if (!underlying) return result;
  // A git that the token's cancel ended is no failure of git's: the error
  // says it was cancelled, with how git ended beneath.
  if (ctx.cancelled() && !ownLimit && !isCanceled(*underlying)) {
    const std::string text = underlying->message();
    underlying = Error::wrap(ErrorKind::Cancelled, text, std::move(*underlying));
  }
  // A limit is the worker's own verdict: the text always names the command.
  if (output.empty() && !ownLimit) return fail(std::move(*underlying));
  // A password in a URL, in the arguments or in git's output, never reaches the error text.
  std::string message = "git " + redactURLUserinfo(join(args, " ")) + ": " +
                        (output.empty() ? "" : redactURLUserinfo(output) + ": ") + underlying->message();
  const ErrorKind kind = underlying->kind();
  return fail(Error::wrap(kind, std::move(message), std::move(*underlying)));
}

}  // namespace

Result<std::string> runGit(const CancelToken& ctx, const std::string& cwd, const std::vector<std::string>& args,
                           RunOptions options) {
  auto result = runAndWait(ctx, cwd, args, options);
  observe::GitResult counted = observe::GitResult::Ok;
  // A command the worker's stop cut short has no result to count.
  if (!result && isCanceled(result.error())) return result;
  if (!result && !(options.answered && options.answered(result.error()))) {
    counted = result.error().kind() == ErrorKind::DeadlineExceeded ? observe::GitResult::Timeout
                                                                   : observe::GitResult::Failed;
  }
  observe::current().gitCommand(gitSubcommand(args), counted);
  return result;
}

}  // namespace kavro::gitops
