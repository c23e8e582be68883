#include "git/runner.h"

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
#include "git/askpass.h"
#include "git/environment.h"
#include "proc/bounded_output.h"
#include "proc/environment.h"
#include "proc/process_group.h"

namespace kavro::git {

using proc::currentEnvironment;
using proc::dedupeEnvironment;
using proc::Launch;
using proc::lookPath;
using proc::ProgramOptions;
using proc::ProgramOutcome;
using proc::runProgram;

Result<GitLimits> gitLimits() {
  GitLimits limits = kGitLimits;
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

bool gitsOwnProcess(std::string_view name) { return name == "git" || name.starts_with("git-"); }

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
    ProgramOptions run = {.stallCounts = options.stallWatch ? proc::CountsAsProgress(gitsOwnProcess) : nullptr,
                          .dataLimit = options.dataLimit,
                          .onData = options.onData};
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
    ownLimit = underlying && proc::ownLimit(*underlying);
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

}  // namespace kavro::git
