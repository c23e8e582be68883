#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kavro::gitops {

// A lock file git leaves in a git directory while it changes what the file
// guards (index, config, HEAD, packed refs, shallow list or one ref).
struct GitLock {
  std::string path;
  pid_t holder = 0;  // a running process that holds it open, when one can be seen
};

// Every "*.lock" at the top of `gitDir` and under its "refs", found without
// starting a process. Whether a running process holds each one open is read
// from /proc, which may hide other users' processes: a lock with no holder
// seen is not proof that nobody holds it. With `housekeeping`, also the locks
// that git's housekeeping takes besides those ("objects/maintenance.lock",
// the commit-graph's, and the reflogs' under "logs"), which a housekeeping
// run cut short leaves; other gits only skip or fail their housekeeping while
// they exist, so they never count against a checkout the worker did not break.
std::vector<GitLock> findGitLocks(const std::string& gitDir, bool housekeeping = false);

// Who holds an flock on the file `file` (as fstat gave it): "process <pid>
// (<command>)", the command being the program the process was started as,
// never its arguments. /proc/locks names the process that took the lock; when
// that one has ended and left the lock to a process that inherited its
// descriptor, that process is named. When /proc shows none (another user's
// process where /proc hides them, a process in another PID namespace), the
// text says so.
std::string flockHolder(const struct stat& file);

// The error for a lock the worker must not remove: one held open by a running
// process, or one that the worker's own work did not leave behind.
Error lockedError(const GitLock& lock);

}  // namespace kavro::gitops
