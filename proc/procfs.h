#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Lookups of processes in /proc, found without starting a process. /proc
// may hide other users' processes: a process not seen is not proof that
// none is there.
namespace kavro::proc {

// What /proc/<pid>/stat says of a process: "<pid> (<name>) <state> <ppid>
// <pgrp> ...", the name holding spaces, parentheses and line feeds, perhaps.
struct ProcessStat {
  std::string name;           // the command name the kernel shows
  char state = '?';           // R, S, D, Z (ended, not yet reaped), X, ...
  pid_t parent = 0;
  pid_t group = 0;            // its process group
  long long startTicks = -1;  // when it started, in clock ticks after boot; -1: not shown
};

// The stat of process `pid` in `procRoot`; nullopt when it shows none.
std::optional<ProcessStat> processStat(pid_t pid, const std::string& procRoot = "/proc");

// When the process of `stat` (of /proc itself) started, in seconds since the
// epoch, to the second; -1 when that cannot be read.
long long startedAt(const ProcessStat& stat);

// The ids of every process in `procRoot` (of every thread, in a task directory).
std::vector<pid_t> processIds(const std::string& procRoot = "/proc");

// The first process that /proc shows (this one left out with `skipSelf`)
// for which `match` holds, or 0.
pid_t findProcess(bool skipSelf, const std::function<bool(pid_t pid)>& match);

// A running process (not this one) that holds the file `file` (as stat gave
// it) open, or 0 when none can be seen.
pid_t findHolder(const struct stat& file);

// The fields of a line of /proc/locks, or of a "lock:" line of
// /proc/<pid>/fdinfo/<fd>: "[lock:] <n>: [->] FLOCK ADVISORY WRITE <pid>
// <major>:<minor>:<inode> <start> <end>".
struct LockLine {
  bool flock = false;
  bool waiting = false;  // "->": a process waiting for the lock, not holding it
  long pid = 0;
  unsigned major = 0, minor = 0;
  unsigned long inode = 0;
};

// The fields of `line`; nullopt for a line of another shape.
std::optional<LockLine> parseLockLine(std::string_view line);

// The program process `pid` was started as (its first argument; the others
// may hold secrets), else its kernel name, at most 200 bytes and without
// control characters; empty when neither can be read.
std::string commandOf(pid_t pid);

// Who holds an flock on the file `file` (as fstat gave it): "process <pid>
// (<command>)", the command being the program the process was started as,
// never its arguments. /proc/locks names the process that took the lock; when
// that one has ended and left the lock to a process that inherited its
// descriptor, that process is named. When /proc shows none (another user's
// process where /proc hides them, a process in another PID namespace), the
// text says so.
std::string flockHolder(const struct stat& file);

}  // namespace kavro::proc
