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
#include "proc/program.h"

namespace kavro::git {

// The limits every git command runs under: a ceiling of an hour (KAVRO_GIT_TIMEOUT)
// and a stall limit of 90 s (KAVRO_GIT_STALL_TIMEOUT) on git's own processes
// (git and its git-* helpers, not ssh); zero or less: no such limit.
using GitLimits = proc::Limits;
inline constexpr proc::Limits kGitLimits{.ceiling = std::chrono::hours(1), .stall = std::chrono::seconds(90)};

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

// True for git's own processes, by the command name the kernel shows: git
// itself (its builtins, index-pack, pack-objects, run as "git") and its
// git-* helpers (git-remote-http, git-upload-pack). Only data that reaches
// them is a command's progress against the stall limit.
bool gitsOwnProcess(std::string_view name);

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

}  // namespace kavro::git
