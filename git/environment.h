#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace kavro::git {


// The address git signs its reflog entries with when neither git's
// configuration, nor GIT_COMMITTER_EMAIL, nor the worker's EMAIL names one.
inline constexpr const char* kReflogEmail = "kavro-git@localhost";

// git's own transports that a repository URL may name, unless the worker's
// environment has a GIT_ALLOW_PROTOCOL of the operator's.
inline constexpr const char* kAllowedProtocols = "file:git:http:https:ssh";
// The same for a command that gets git's askpass.
inline constexpr const char* kTokenProtocols = "http:https";

// The environment git gets in `cwd`: the worker's own `base` entries (less
// the service's key, the token, the service manager's notification variables,
// LANGUAGE and the variables that point git at another repository), then
// GIT_ALLOW_PROTOCOL when `base` has none (only HTTP(S) with `askpass`), LC_ALL=C,
// the parent of `cwd` added to GIT_CEILING_DIRECTORIES, GIT_TERMINAL_PROMPT=0,
// gc.autoDetach and maintenance.autoDetach off in command scope (git's
// housekeeping ends with the command) and, when `askpass` (the worker's own
// program) is not empty, GIT_ASKPASS, the descriptor it asks the worker
// through (see askpass.h) and an empty credential.helper so no helper stores
// the token; of several entries with one name the last one survives, in its place.
std::vector<std::string> gitEnvironment(const std::vector<std::string>& base, const std::string& askpass,
                                        const std::string& cwd = "");

// `env` with `config` added in command scope (GIT_CONFIG_KEY_<n> and
// GIT_CONFIG_VALUE_<n>, numbered on from the GIT_CONFIG_COUNT it holds),
// after every setting it holds, so they win.
std::vector<std::string> withConfig(std::vector<std::string> env,
                                    const std::vector<std::pair<std::string, std::string>>& config);


}  // namespace kavro::git
