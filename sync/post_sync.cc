#include "sync/post_sync.h"

#include <algorithm>

#include "base/observe.h"
#include "base/text.h"
#include "proc/bounded_output.h"
#include "proc/environment.h"
#include "proc/process_group.h"
#include "proc/program.h"

namespace kavro::sync {
namespace {

// The longest line of the command's output that goes to the log, and into the
// failure's text, in one piece.
constexpr std::size_t kLineLimit = 4096;

Error invalid(const std::string& value, const char* name, const std::string& why) {
  return Error(ErrorKind::InvalidArgument, "invalid value " + quote(value) + " for " + name + ": " + why);
}

}  // namespace

Result<PostSyncSettings> postSyncFromEnvironment() {
  PostSyncSettings settings;
  settings.command = trim(getenvOr("KAVRO_POST_SYNC_COMMAND"));
  // A path alone: nothing is split, quoted or looked up in PATH.
  if (!settings.command.empty() && settings.command.front() != '/') {
    return fail(invalid(settings.command, "KAVRO_POST_SYNC_COMMAND", "not an absolute path"));
  }
  const std::string timeout = trim(getenvOr("KAVRO_POST_SYNC_TIMEOUT"));
  if (!timeout.empty()) {
    const auto span = parseDuration(timeout);
    if (!span || *span < std::chrono::nanoseconds::zero()) {
      return fail(invalid(timeout, "KAVRO_POST_SYNC_TIMEOUT", "not a duration of 0 or more"));
    }
    settings.timeout = *span;
  }
  return settings;
}

std::vector<std::string> postSyncEnvironment(const std::vector<std::string>& worker, const PostSyncRun& run) {
  // The worker's secrets stay with it, and a command must not speak to the
  // service manager for the worker.
  std::vector<std::string> env;
  for (const auto& e : worker) {
    if (!proc::isWorkersOwn(proc::nameOf(e))) env.push_back(e);
  }
  for (std::string e : {"KAVRO_SHA=" + run.sha, "KAVRO_PREVIOUS_SHA=" + run.previous, "KAVRO_REPO_DIR=" + run.repoDir,
                        "WORKER_PROJECT_ID=" + run.projectID, "WORKER_ID=" + run.workerID}) {
    env.push_back(std::move(e));
  }
  return proc::dedupeEnvironment(env);
}

Status runPostSync(const CancelToken& ctx, const PostSyncSettings& settings, const PostSyncRun& run) {
  if (ctx.cancelled()) return fail(canceledError());
  proc::Launch launch{.program = settings.command,
                        .argv = {settings.command},
                        .env = postSyncEnvironment(proc::currentEnvironment(), run),
                        .cwd = run.repoDir};
  observe::Observer& watcher = observe::current();
  proc::BoundedLines lines(proc::kOutputKept, kLineLimit,
                             [&](std::string_view line) { watcher.output("post-sync", line); });
  watcher.postSyncStarted(run.sha);
  // The command may work for long without a sound (a build): only its time limit applies.
  const proc::ProgramOutcome outcome =
      proc::runProgram(ctx, launch, {.ceiling = settings.timeout, .stall = {}},
                         {.onOutput = [&](std::string_view got) { lines.append(got); }});
  lines.finish();
  // A stop of the worker is no verdict on a command it cut short: that one
  // runs again later. One that had already exited 0 has succeeded.
  if (ctx.cancelled() && outcome.failure) return fail(canceledError());
  if (!outcome.failure) {
    watcher.postSyncEnded(observe::GitResult::Ok);
    return ok();
  }
  const bool timedOut = outcome.failure->kind() == ErrorKind::DeadlineExceeded;  // only a time limit says so
  watcher.postSyncEnded(timedOut ? observe::GitResult::Timeout : observe::GitResult::Failed);
  std::string text = "post-sync command " + settings.command + ": " + outcome.failure->message();
  if (!lines.lastLine().empty()) text += ": " + trim(lines.lastLine());
  const ErrorKind kind = outcome.failure->kind();
  return fail(Error::wrap(kind, std::move(text), *outcome.failure));
}

std::chrono::nanoseconds postSyncRetryWait(std::chrono::nanoseconds pollInterval, int failures) {
  const std::chrono::nanoseconds ceiling = std::max<std::chrono::nanoseconds>(std::chrono::hours(1), pollInterval);
  std::chrono::nanoseconds wait = std::max<std::chrono::nanoseconds>(pollInterval, std::chrono::nanoseconds(1));
  for (int i = 1; i < failures && wait < ceiling; ++i) wait *= 2;
  return std::min(wait, ceiling);
}

}  // namespace kavro::sync
