/*
 * Finds the configured git token, works out which hosts it may be sent to, and rewrites SSH
 * repository URLs to HTTPS so that the token can be used. Nothing is cached: each function reads
 * the environment when called, so a changed setting takes effect on the next call. The URL rewrite
 * asks only whether a token is configured, not which hosts it may go to.
 */
#include "git/token.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "git/remote_url.h"

namespace kavro::git {
namespace {

// Drops the trailing "/" of a path: the URL form's rule.
std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<Secret> gitToken() {
  if (std::string value = trim(getenvOr("KAVRO_GITEA_TOKEN")); !value.empty()) return Secret(std::move(value));
  SecretFile file = secretFileFromEnvironment("KAVRO_GITEA_TOKEN_FILE", "gitea-token");
  if (file.path.empty()) return std::nullopt;
  return Secret(std::move(file));
}


Result<TokenHosts> tokenHosts(const std::string& repoURL) {
  const std::string setting = getenvOr("KAVRO_GITEA_HOST");
  TokenHosts out;
  if (isBlank(setting)) {
    // Without an HTTPS host the list stays empty, which is a success and not an error.
    if (auto host = httpsHostPort(repoURL)) out.hosts.push_back(std::move(*host));
    return out;
  }
  out.fromSetting = true;
  auto invalid = [&](const std::string& why) {
    return fail(Error(ErrorKind::InvalidArgument, "invalid value " + quote(setting) + " for KAVRO_GITEA_HOST: " + why));
  };
  for (std::string_view piece : split(setting, ',')) {
    const std::string entry = trim(piece);
    if (entry.empty()) continue;  // "a, b," is two hosts
    auto host = hostPort(entry);
    if (!host) return invalid(quote(entry) + " is not host[:port]");
    // Compared in the form `hostPort` returns, so "h, h:443" gives one entry.
    if (std::find(out.hosts.begin(), out.hosts.end(), *host) == out.hosts.end()) out.hosts.push_back(std::move(*host));
  }
  // A setting such as "," is not blank, so it fails here instead of falling back to the repository
  // URL's host.
  if (out.hosts.empty()) return invalid("it names no host");
  return out;
}

std::string gitCloneURL(std::string_view repoURL) {
  const std::string raw = trim(repoURL);
  if (raw.empty()) return raw;
  if (!gitToken()) return raw;

  if (raw.rfind("git@", 0) == 0) {
    const std::string_view rest = std::string_view(raw).substr(4);
    // The host ends at the first ":", or after the "]" of a bracketed IPv6 address.
    std::size_t colon = rest.find(':');
    // In "[::1]:team/app" the first ":" is at 1, inside the address; the separator is the one at
    // 5, just after the "]".
    if (!rest.empty() && rest[0] == '[') {
      const auto close = rest.find(']');
      colon = close == std::string_view::npos ? std::string_view::npos : close + 1;
      if (colon >= rest.size() || rest[colon] != ':') colon = std::string_view::npos;
    }
    if (colon == std::string_view::npos) return raw;
    const std::string_view host = rest.substr(0, colon);
    std::string_view path = rest.substr(colon + 1);
    if (host.empty() || path.empty()) return raw;
    // "git@h:/team/app" must not yield a double slash; the `min` covers a path of slashes only,
    // where the search returns npos.
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    if (!safeHost(host) || !safePath(path)) return raw;
    return "https://" + std::string(host) + "/" + std::string(path);
  }

  if (raw.rfind("ssh://", 0) == 0) {
    const auto parsed = parseSSHURL(raw);
    if (!parsed || parsed->host.empty() || parsed->path.empty()) return raw;
    return "https://" + parsed->host + withoutTrailingSlashes(parsed->path);
  }
  return raw;
}

}  // namespace kavro::git
