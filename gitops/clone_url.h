#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::gitops {

// The URL to give git for `repoURL`, trimmed. While KAVRO_GITEA_TOKEN is set,
// the SSH forms "git@HOST:PATH" and "ssh://[USER@]HOST[:PORT]/PATH" become
// "https://HOST/PATH", so the token can answer git's HTTPS prompts.
std::string gitCloneURL(std::string_view repoURL);

// The parts of an "ssh://" URL that the rewrite keeps; nullopt when the URL
// does not parse by the generic URL syntax.
struct SSHURL {
  std::string host;  // without user information, port or brackets
  std::string path;  // percent-escapes resolved
};
std::optional<SSHURL> parseSSHURL(std::string_view url);

}  // namespace kavro::gitops
