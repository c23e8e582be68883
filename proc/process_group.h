#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace kavro::proc {

// How to start one program.
struct Launch {
  std::string program;            // the executable's full path
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string cwd;                // empty: the worker's own directory
  bool separateStdout = false;    // standard output on a pipe of its own, apart from standard error
  // A descriptor the program gets as descriptor 3 (an askpass's socket),
  // open across exec; -1: none. It must not be 3 itself.
  int passFd = -1;
};

// One process of a group as /proc shows it: its command name and the bytes
// it has read and written through read and write calls so far.
struct Member {
  pid_t pid = 0;
  std::string name;
  std::uint64_t bytes = 0;
  bool operator==(const Member&) const = default;
};

// A program running as the leader of a process group of its own, with
// everything it starts. The group always ends with the object: once the
// leader has exited, or when the object goes, every process left in the
// group is killed and reaped with the leader, so nothing started below the
// program outlives it in its group, not even for the moment it takes to die. While the group runs, a guard process
// kills it if the worker dies (SIGKILL, the OOM killer), so no program of a
// dead worker runs on. Move-only.
class ProcessGroup {
 public:
  // Starts `launch` with standard input on /dev/null, its output on pipes
  // and no other descriptor of the worker's but its `passFd`. A failure to start reads
  // "chdir <cwd>: <reason>" or "fork/exec <program>: <reason>".
  static Result<ProcessGroup> start(const Launch& launch);

  ProcessGroup(ProcessGroup&& other) noexcept;
  ProcessGroup& operator=(ProcessGroup&&) = delete;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  // The leader's pid, which is also the group's id.
  pid_t pid() const { return pid_; }
  // Read end of the pipe on standard error, and on standard output unless it has a pipe of its own.
  int output() const { return output_.get(); }
  // Read end of standard output's own pipe; -1 when it shares `output()`.
  int stdoutPipe() const { return stdout_.get(); }

  // True once the leader has exited (it is not reaped until `end`).
  bool leaderExited() const;
  // A descriptor that polls readable once the leader has exited; -1 when the
  // kernel gives none, and `leaderExited` must be asked instead.
  int exitFd() const { return exit_.get(); }

  // SIGKILL to every process of the group, the leader included.
  void kill() const;
  // Once the leader has exited: SIGKILL to what is left of its group. Nothing
  // joins the group after that, so `end` has no more to kill.
  void killRest();

  // The group's processes that descend from the leader (the leader among
  // them), read from `procRoot`; empty once the group has ended.
  std::vector<Member> members(const std::string& procRoot = "/proc") const;

  // Kills what is left of the group (unless `killRest` did), reaps the
  // leader and returns only once no process of the group is left (or, for
  // one stuck in the kernel past SIGKILL, after a few seconds in all); returns
  // the leader's wait status. A process of the group that has died but that a
  // tracer outside the group holds unreaped counts as gone: the worker may
  // not reap it. A leader that the worker cannot reap by then reads as killed
  // by SIGKILL, and is reaped at a later command's end, once it can
  // be. Called again, returns the same status.
  int end();

 private:
  ProcessGroup(pid_t pid, UniqueFd output, UniqueFd stdoutPipe);

  pid_t pid_ = -1;
  int status_ = 0;
  bool restKilled_ = false;
  UniqueFd output_;
  UniqueFd stdout_;
  UniqueFd exit_;  // the leader's pidfd
};

// The processes of group `group` that descend from its leader, with their
// names and bytes moved, read from `procRoot`: through the children lists of
// each process's threads where the kernel keeps them, else by a look at
// every process there.
std::vector<Member> groupMembers(pid_t group, const std::string& procRoot = "/proc");

// For the worker's own process, once at start: every child it did not start
// (a process that left a command's group and whose parent ended, taken in by
// the worker as their reaper) is reaped when it ends, at the end of the next
// command, so none is left a zombie. A program that starts children of
// its own must not call this.
void adoptOrphans();

// The pid of the guard process, once one has been started; -1 before.
pid_t guardPid();

}  // namespace kavro::proc
