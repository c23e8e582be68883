#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "gitops/process_group.h"

namespace kavro::gitops {

// The limits every git command runs under.
struct GitLimits {
  // The longest a command may run (KAVRO_GIT_TIMEOUT); zero or less: no ceiling.
  std::chrono::nanoseconds ceiling = std::chrono::hours(1);
  // The longest git's own processes (git and its git-* helpers, not ssh) may
  // go without reading or writing a byte (KAVRO_GIT_STALL_TIMEOUT); zero or
  // less: never cut off for that.
  std::chrono::nanoseconds stall = std::chrono::seconds(90);
};

// The limits from KAVRO_GIT_TIMEOUT and KAVRO_GIT_STALL_TIMEOUT, read now, in
// the poll interval's syntax; unset or blank keeps the default.
Result<GitLimits> gitLimits();

struct RunOptions {
  // The result is git's standard output alone (a revision must not pick up a
  // warning); standard error still goes into error texts. Standard output is
  // then data: it is kept whole, up to `dataLimit`.
  bool stdoutOnly = false;
  // Entries added to git's environment after all others, so they win: for
  // settings that belong to this one command.
  std::vector<std::string> env = {};
  // The output as git wrote it, white space at its ends included (a list of
  // paths separated by NUL bytes may begin or end with a space).
  bool keepWhitespace = false;
  // For a command that talks to a remote (clone, fetch): the repository URL
  // as given to git, empty when it is not known. Only such a command, with an
  // http or https URL, gets the askpass and the token while a token is configured (see `gitToken`; one
  // kept in a file is read for each such command), and the token goes
  // only over HTTPS to `tokenHosts(*remote)`. nullopt: it talks to no remote.
  std::optional<std::string> remote = std::nullopt;
  // git settings in command scope (as GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>
  // entries), after every other, so they win; the command line stays as it is.
  std::vector<std::pair<std::string, std::string>> config = {};
  // Cut git off when its own processes move no data for the stall limit;
  // false: only the ceiling applies (housekeeping that works through mapped
  // files moves nothing that can be seen).
  bool stallWatch = true;
  // With `stdoutOnly`, the most standard output taken; past it git is killed
  // and the command fails, naming the limit.
  std::size_t dataLimit = std::size_t{256} << 20;
  // With `stdoutOnly`, hears standard output piece by piece as it arrives,
  // in place of the result (which is then empty, and `dataLimit` does not
  // apply): output of any size costs no memory of the worker's.
  std::function<void(std::string_view)> onData = {};
  // Tells a failure that is the answer to what the command asks (a HEAD that
  // names no commit yet) from a failure of the command: the command still
  // returns the error, but the observer hears it as one that ran well.
  std::function<bool(const Error&)> answered = {};
};

// How much of git's output (both streams) the runner keeps for results and
// error texts: the first and the last half of it, whatever git prints.
inline constexpr std::size_t kOutputKept = 64 * 1024;

// How one program run by `runProgram` ended.
struct ProgramOutcome {
  std::string output;  // both streams, in the order they arrived, kept bounded (`kOutputKept`)
  std::string data;    // standard output alone, when it has a pipe of its own
  std::optional<Error> failure;  // the underlying error: launcher, exit status, signal or a limit
  bool limit = false;            // the failure is one of the worker's own limits
};

struct ProgramOptions {
  // See `RunOptions::stallWatch`; the stall limit counts git's own processes.
  bool stallWatch = true;
  // See `RunOptions::dataLimit`, for a launch with standard output apart.
  std::size_t dataLimit = std::size_t{256} << 20;
  // Hears each piece of output (both streams) as it arrives, before the run ends.
  std::function<void(std::string_view)> onOutput = {};
  // A descriptor the worker serves while the program runs (git's askpass):
  // `serve` is called with the group's id whenever it polls readable, and
  // must not block; it returns false once the descriptor has no more to say.
  int serveFd = -1;
  std::function<bool(pid_t group)> serve = {};
  // Hears standard output (with a pipe of its own) piece by piece, in place of `data`.
  std::function<void(std::string_view)> onData = {};
};

// Runs `launch` as the leader of a process group of its own (see
// ProcessGroup) until it ends, `ctx` is cancelled or a limit of `limits` runs
// out (the ceiling: "timed out after <span>"); cancelling or a limit kills the
// whole group with SIGKILL. The installed observer hears that the worker is
// alive while it runs.
ProgramOutcome runProgram(const CancelToken& ctx, const Launch& launch, const GitLimits& limits,
                          const ProgramOptions& options = {});

// The subcommand of a git command line ("fetch" of "-c k=v fetch origin"), or
// empty text when there is none.
std::string_view gitSubcommand(const std::vector<std::string>& args);

// Runs one git command in `cwd` (empty: the worker's current directory) and
// returns its combined standard output and error, trimmed; of output longer
// than `kOutputKept`, its first and last parts with a line that says what was
// left out between them. On failure the error reads "git <args>: <output>:
// <cause>" and wraps the cause (exit status, signal, launcher error, a limit),
// or is the bare cause when git wrote nothing. Cancelling `ctx`, or a limit of `gitLimits()` running out, kills
// git's whole process group with SIGKILL; a limit gives the error
// "git <args>: [<output>: ]timed out after <span>[ without progress]".
// git runs as the leader of a process group of its own (see ProcessGroup):
// nothing it starts outlives the command in its group, nor a worker that dies.
// The installed observer hears how the command ended, and that the worker is
// alive while it runs.
Result<std::string> runGit(const CancelToken& ctx, const std::string& cwd, const std::vector<std::string>& args,
                           RunOptions options = {});

}  // namespace kavro::gitops
