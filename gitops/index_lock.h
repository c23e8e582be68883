#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kavro::gitops {

// The index lock git leaves in a checkout's git directory. Git keeps a lock
// file open while it works, so a lock that no running process holds open was
// left behind by a git that died (killed with the worker, or by a crash).
struct IndexLock {
  enum class State { None, Stale, Held };
  State state = State::None;
  std::string path;  // the lock file, when there is one
  pid_t holder = 0;  // a process that holds it open, when Held
};

// Looks for "<git dir>/index.lock" without starting a process: one stat when
// there is none; otherwise the open descriptors under /proc tell whether a
// running process holds it.
IndexLock inspectIndexLock(const std::string& repoDir);

// Removes a stale lock.
Status removeStaleLock(const IndexLock& lock);

// The error for a lock that a running process holds.
Error heldLockError(const IndexLock& lock);

}  // namespace kavro::gitops
