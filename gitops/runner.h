#pragma once

#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace kavro::gitops {

// The environment git gets: the worker's own `base` entries, then
// GIT_TERMINAL_PROMPT=0 and, when `askpass` is not empty, GIT_ASKPASS, the
// user name and an empty credential.helper so no helper stores the token;
// of several entries with one name the last one survives, in its place.
std::vector<std::string> gitEnvironment(const std::vector<std::string>& base, const std::string& askpass);

// Keeps the last entry of every name, at that entry's position.
std::vector<std::string> dedupeEnvironment(const std::vector<std::string>& env);

// Runs one git command in `cwd` (empty: the worker's current directory) and
// returns its combined standard output and error, trimmed. On failure the
// error reads "git <args>: <output>: <cause>" and wraps the cause (exit
// status, signal, launcher error), or is the bare cause when git wrote
// nothing. Cancelling `ctx` kills git with SIGKILL.
Result<std::string> runGit(const CancelToken& ctx, const std::string& cwd, const std::vector<std::string>& args);

}  // namespace kavro::gitops
