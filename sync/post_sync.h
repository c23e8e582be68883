#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace kavro::sync {

// The command run after the checkout has moved to a new commit, from the
// worker's environment, read every cycle.
struct PostSyncSettings {
  // KAVRO_POST_SYNC_COMMAND: the program's absolute path, run with no
  // arguments and no shell; empty: none.
  std::string command;
  // KAVRO_POST_SYNC_TIMEOUT: the longest it may run; zero: no limit.
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);
};

// The settings from KAVRO_POST_SYNC_COMMAND (trimmed) and
// KAVRO_POST_SYNC_TIMEOUT (in the poll interval's syntax; blank: 10m), read
// now. Fails on a command that is not an absolute path and on a time that is
// not one, naming the variable.
Result<PostSyncSettings> postSyncFromEnvironment();

// What one run is for.
struct PostSyncRun {
  std::string sha;       // the commit the checkout moved to
  std::string previous;  // the commit it moved from; empty after a clone
  std::string repoDir;   // the checkout, where the command runs
  std::string projectID;
  std::string workerID;
};

// The command's environment: `worker`'s ("NAME=value" entries) without the
// worker's secrets and the service manager's notification variables, with
// KAVRO_SHA, KAVRO_PREVIOUS_SHA, KAVRO_REPO_DIR, WORKER_PROJECT_ID and
// WORKER_ID set from `run`.
std::vector<std::string> postSyncEnvironment(const std::vector<std::string>& worker, const PostSyncRun& run);

// Runs the command for `run`: in the checkout, with standard input on
// /dev/null, no descriptor of the worker's beyond its output, and the
// environment above; as the leader of a process group of its own, which is
// killed whole at the time limit or when `ctx` is cancelled. Each line it
// writes (both streams, bounded as git's output is) goes to the installed
// observer as it comes, which also hears that the worker is alive, and how
// the run ended. Fails with "post-sync command <path>: <exit status n |
// signal: <name> | timed out after <span> | the launcher's error>[: <the
// last line it wrote>]"; a run cut short by `ctx` fails with the cancel.
Status runPostSync(const CancelToken& ctx, const PostSyncSettings& settings, const PostSyncRun& run);

// How long to wait before the next run of a command that has failed
// `failures` times in a row (at least once): one poll interval, doubled at
// each failure, up to an hour (or the poll interval, when that is longer).
std::chrono::nanoseconds postSyncRetryWait(std::chrono::nanoseconds pollInterval, int failures);

}  // namespace kavro::sync
