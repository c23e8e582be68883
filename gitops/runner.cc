#include "gitops/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <set>
#include <unordered_map>

#include "base/fd.h"
#include "base/observe.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/git_env.h"

extern char** environ;

namespace kavro::gitops {
namespace {

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Finds `program` in the directories of PATH, as the command is built.
Result<std::string> lookPath(const std::string& program) {
  const std::string path = getenvOr("PATH");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    const std::string dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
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

// What the processes of one group have done so far: each member's pid with the
// bytes it has read and written. A transfer that still moves changes it; a
// remote that stopped sending (or a TLS handshake that never ends) does not,
// whatever CPU the waiting helpers burn in their poll loops.
using GroupActivity = std::vector<std::pair<long, unsigned long long>>;

GroupActivity groupActivity(pid_t group) {
  GroupActivity out;
  UniqueDir proc(::opendir("/proc"));
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::ifstream stat(base + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may hold spaces and parentheses: the fields follow the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp) || pgrp != group) continue;
    unsigned long long bytes = 0;
    std::ifstream io(base + "/io");
    std::string key;
    unsigned long long value = 0;
    while (io >> key >> value) {
      if (key == "rchar:" || key == "wchar:") bytes += value;
    }
    out.emplace_back(pid, bytes);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A started child, leader of its own process group; kills the whole group and
// reaps the leader when destroyed, so no zombie and no helper is left on any path.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill();
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // git's helpers (remote helpers, index-pack, ssh) share its group and go with it.
  void kill() const { ::kill(-pid_, SIGKILL); }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct Outcome {
  std::string output;  // both streams, in the order they arrived
  std::string stdoutOnly;
  std::optional<Error> failure;  // the underlying error: launcher, exit status, signal or time limit
};

using Clock = std::chrono::steady_clock;

// now + span without overflowing the clock: a span it cannot hold waits for ever.
Clock::time_point deadlineAfter(std::chrono::nanoseconds span) {
  const auto now = Clock::now();
  if (span <= std::chrono::nanoseconds::zero()) return Clock::time_point::max();
  if (span >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(span);
}

// How long the runner waits for the pipe to close after killing git's group.
constexpr std::chrono::seconds kDrainAfterKill{5};

// How often the activity of a running command is sampled: six times per stall
// limit, between every 100 ms and every 5 s.
std::chrono::nanoseconds sampleEvery(std::chrono::nanoseconds stall) {
  using namespace std::chrono_literals;
  return std::clamp<std::chrono::nanoseconds>(stall / 6, 100ms, 5s);
}

Outcome spawnAndWait(const CancelToken& ctx, const std::string& program, const std::string& cwd,
                     const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const GitLimits& limits, bool separateStdout, int lockFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", "", Error::fromErrno("pipe", errno)};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  UniqueFd outRead, outWrite;
  if (separateStdout) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"", "", Error::fromErrno("pipe", errno)};
    outRead.reset(fds[0]);
    outWrite.reset(fds[1]);
  }

  FileActions fa;
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on fds 1 and 2; the pipes' own descriptors close at exec.
  posix_spawn_file_actions_adddup2(&fa.actions, separateStdout ? outWrite.get() : writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), 2);
  // git gets no descriptor of the worker's (the control service's connection,
  // libcurl's sockets) except the checkout's lock, handed on as fd 3 on purpose.
  int firstClosed = 3;
  if (lockFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.actions, lockFd, 3);
    firstClosed = 4;
  }
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, firstClosed);
  SpawnAttr sa;
  // git leads a process group of its own, so a time limit or a cancel can end
  // it together with every helper it started.
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&sa.attr, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("git"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn reports its failure as its return value, not through errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    struct stat st;
    if (!cwd.empty() && ::stat(cwd.c_str(), &st) != 0) return {"", "", Error::fromErrno("chdir " + cwd, errno)};
    return {"", "", Error::fromErrno("fork/exec " + program, rc)};
  }
  Child child(pid);
  writeEnd.reset();
  outWrite.reset();

  Outcome result;
  const auto ceiling = deadlineAfter(limits.ceiling);
  const bool watchStall = limits.stall > std::chrono::nanoseconds::zero();
  const auto every = std::chrono::duration_cast<Clock::duration>(sampleEvery(limits.stall));
  auto nextSample = Clock::now() + every;
  auto lastProgress = Clock::now();
  // The first sample sets the baseline: a command that ends before it (the
  // steady cycle's rev-parse) never pays for a look at /proc.
  GroupActivity seen;
  std::optional<Error> limitHit;
  bool killed = false;
  Clock::time_point killedAt;
  char buf[65536];
  bool open[2] = {true, separateStdout};
  while (open[0] || open[1]) {
    const auto now = Clock::now();
    if (!killed) {
      if (now >= ceiling) {
        limitHit = Error(ErrorKind::DeadlineExceeded, "timed out after " + formatDuration(limits.ceiling));
      } else if (watchStall && now >= nextSample) {
        nextSample = now + every;
        GroupActivity current = groupActivity(pid);
        if (current != seen) {
          seen = std::move(current);
          lastProgress = now;
        } else if (now - lastProgress >= limits.stall) {
          limitHit = Error(ErrorKind::DeadlineExceeded,
                           "timed out after " + formatDuration(limits.stall) + " without progress");
        }
      }
      if (limitHit) {
        child.kill();
        killed = true;
        killedAt = now;
      }
    } else if (now - killedAt >= kDrainAfterKill) {
      break;  // a descendant that left git's group still holds the pipe: stop waiting for it
    }
    // Wake for the next sample, the ceiling or the end of the wait after a kill.
    Clock::time_point wake = killed ? killedAt + kDrainAfterKill : std::min(ceiling, watchStall ? nextSample : ceiling);
    // A running git is the worker's progress too: whoever watches the process
    // hears so at least as often as it asks.
    const auto ping = observe::aliveWithin(std::chrono::hours(1));  // an hour: the longest poll() below waits anyway
    wake = std::min(wake, now + std::chrono::duration_cast<Clock::duration>(ping));
    int timeoutMs = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(left + 1, 0, 3600 * 1000));
    }
    struct pollfd pfds[3] = {{open[0] ? readEnd.get() : -1, POLLIN, 0},
                             {open[1] ? outRead.get() : -1, POLLIN, 0},
                             {killed ? -1 : ctx.fd(), POLLIN, 0}};
    if (::poll(pfds, 3, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!killed && (pfds[2].revents & POLLIN)) {
      child.kill();
      killed = true;
      killedAt = Clock::now();
    }
    for (int i = 0; i < 2; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(i == 0 ? readEnd.get() : outRead.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
        continue;
      }
      result.output.append(buf, static_cast<std::size_t>(n));
      if (i == 1) result.stdoutOnly.append(buf, static_cast<std::size_t>(n));
    }
  }
  const int status = child.wait();
  if (limitHit) {
    result.failure = std::move(limitHit);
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

}  // namespace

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

Result<std::string> runAndWait(const CancelToken& ctx, const std::string& cwd, const std::vector<std::string>& args,
                               RunOptions options) {
  auto limits = gitLimits();
  if (!limits) return fail(limits.error());
  auto program = lookPath("git");
  AskpassScript askpass;
  TokenHosts hosts;
  // Only a command that talks to a remote can meet a prompt for the token.
  if (program && options.remote && !isBlank(getenvOr("KAVRO_GITEA_TOKEN"))) {
    auto allowed = tokenHosts(*options.remote);
    if (!allowed) return fail(allowed.error());
    hosts = std::move(*allowed);
    auto written = writeAskpass();
    if (!written) return fail(written.error());
    askpass = std::move(*written);
  }
  std::optional<Error> underlying;
  std::string output;
  std::string result;
  if (!program) {
    underlying = program.error();
  } else if (ctx.cancelled()) {
    underlying = canceledError();
  } else {
    std::vector<std::string> env = gitEnvironment(currentEnvironment(), askpass.path(), cwd, hosts);
    if (!options.env.empty()) {
      env.insert(env.end(), options.env.begin(), options.env.end());
      env = dedupeEnvironment(env);
    }
    Outcome outcome = spawnAndWait(ctx, *program, cwd, args, env, *limits, options.stdoutOnly, options.lockFd);
    output = trim(outcome.output);
    const std::string& raw = options.stdoutOnly ? outcome.stdoutOnly : outcome.output;
    result = options.keepWhitespace ? raw : trim(raw);
    underlying = std::move(outcome.failure);
  }
  askpass.cleanup();  // git has ended: the script is no longer needed
  if (!underlying) return result;
  // A time limit is the worker's own verdict: the text always names the command.
  const bool timedOut = underlying->kind() == ErrorKind::DeadlineExceeded;
  if (output.empty() && !timedOut) return fail(std::move(*underlying));
  // A password in a URL, in the arguments or in git's output, never reaches the error text.
  std::string message = "git " + redactURLUserinfo(join(args, " ")) + ": " +
                        (output.empty() ? "" : redactURLUserinfo(output) + ": ") + underlying->message();
  const ErrorKind kind = underlying->kind();
  return fail(Error::wrap(kind, std::move(message), std::move(*underlying)));
}

}  // namespace

Result<std::string> runGit(const CancelToken& ctx, const std::string& cwd, const std::vector<std::string>& args,
                           RunOptions options) {
  auto result = runAndWait(ctx, cwd, args, std::move(options));
  observe::GitResult counted = observe::GitResult::Ok;
  if (!result) {
    counted = result.error().kind() == ErrorKind::DeadlineExceeded ? observe::GitResult::Timeout
                                                                   : observe::GitResult::Failed;
  }
  observe::current().gitCommand(gitSubcommand(args), counted);
  return result;
}

}  // namespace kavro::gitops
