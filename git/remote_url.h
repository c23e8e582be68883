#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::git {

// The parts of an "ssh://" URL that the rewrite keeps; nullopt when the URL
// does not parse by the generic URL syntax.
struct SSHURL {
  std::string host;  // without user information or port; an IPv6 address keeps its brackets
  std::string path;  // as written, percent-escapes kept
};
std::optional<SSHURL> parseSSHURL(std::string_view url);

// True when `host` may stand as the host of the HTTPS URL: a registered name
// of letters, digits, "-", ".", "_" and "~", or "[" an IPv6 address "]".
bool safeHost(std::string_view host);

// `text` as "host:port" in lower case, the port 443 when it has none, for a
// host written "host", "host:port", "[IPv6]" or "[IPv6]:port" (a registered
// name as `safeHost` takes it, a port of 1 to 65535 without leading zeros);
// nullopt for anything else.
std::optional<std::string> hostPort(std::string_view text);

// The host of an "https://" URL as `hostPort` gives it, taken as git takes it
// for its prompts: after any user information up to the first "@", before
// the first "/", "?" or "#". nullopt for any other URL, or a host that is not
// a plain one.
std::optional<std::string> httpsHostPort(std::string_view url);

// True when `path` is empty or a well-formed URL path: "/" and pchars, with
// every "%" starting a two-digit escape.
bool safePath(std::string_view path);

}  // namespace kavro::git
