#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace kavro::git {

// Where the git token comes from, decided now from the environment:
// KAVRO_GITEA_TOKEN (trimmed) when it is not blank, else the file that
// KAVRO_GITEA_TOKEN_FILE names, else gitea-token in $CREDENTIALS_DIRECTORY
// when that file exists; nullopt when no token is configured.
std::optional<Secret> gitToken();

// Where the token may go on one command that talks to a remote: over HTTPS,
// to these hosts only.
struct TokenHosts {
  std::vector<std::string> hosts;  // "host:port" as `hostPort` gives them
  bool fromSetting = false;        // from KAVRO_GITEA_HOST, else from the repository URL
};

// The hosts the token may go to on a command that talks to `repoURL` (as
// given to git): those that KAVRO_GITEA_HOST, read now, lists when it is not
// blank ("host[:port]" entries separated by commas, 443 when an entry has no
// port), else the host of `repoURL` when that is an HTTPS URL, else none.
// Fails on an entry that is not host[:port].
Result<TokenHosts> tokenHosts(const std::string& repoURL);

// The URL to give git for `repoURL`, trimmed. While a token is configured
// (see `gitToken`),
// the SSH forms "git@HOST:PATH" and "ssh://[USER@]HOST[:PORT]/PATH" become
// "https://HOST/PATH", so the token can answer git's HTTPS prompts. A rewrite
// is always well formed: HOST is a registered name (letters, digits, "-", ".",
// "_", "~") or a bracketed IPv6 address, and PATH keeps its percent-escapes;
// anything else is left as it came in, trimmed, for git to report.
std::string gitCloneURL(std::string_view repoURL);

}  // namespace kavro::git
