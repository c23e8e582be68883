#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kavro::git {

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

// Removes what a git command cut short (a fetch, a repack) leaves for good
// among the objects of `gitDir`, the git directory of the checkout
// `workTree`, and returns a text for each that could not be removed:
//  - git's temporary files ("tmp_*" in "objects" and "objects/pack",
//    "tmp_obj_*" in the loose objects' directories), which git's own
//    housekeeping leaves for two weeks;
//  - the ".keep" that holds a fetched pack until the fetch has updated its
//    refs ("fetch-pack <pid> on <host>"), which nothing of git's ever
//    removes: no repack ever takes that pack in again.
// Only regular files of the worker's own user go, found without following a
// link below `gitDir`; never one that a running process holds open, nor a
// keep of a fetch that may still run: one of another host, one whose process
// runs and did not start after the keep was written, and any while a git
// process works in the checkout (over HTTP the process a keep names ends
// before its fetch updates the refs). An operator's keep, of other content,
// always stays.
std::vector<std::string> removeObjectLeftovers(const std::string& gitDir, const std::string& workTree);

// The error for a lock the worker must not remove: one held open by a running
// process, or one that the worker's own work did not leave behind.
Error lockedError(const GitLock& lock);

}  // namespace kavro::git
