/*
 * Splits remote URLs into parts and refuses with nullopt what does not fit, without trying to
 * repair it. httpsHostPort cuts out the authority and hands it to hostPort, which checks the host
 * with safeHost and returns one comparable "host:port" form. parseSSHURL does its own splitting,
 * then puts the pieces through safeHost and safePath. No state is kept between calls, so their
 * order does not matter.
 */
#include "git/remote_url.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/text.h"

namespace kavro::git {
namespace {

// The cast matters: passing a negative char to isxdigit is undefined behaviour.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "@" is included because parseSSHURL splits at the last "@", so earlier ones stay in the user
// information.
bool userinfoByte(char c) { return isAsciiAlnum(c) || std::strchr("-._~!$&'()*+,;=:%@", c) != nullptr; }

}  // namespace

bool safeHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // The shortest form that passes is "[::]", four characters.
    if (host.size() < 4 || host.back() != ']') return false;
    const std::string_view addr = host.substr(1, host.size() - 2);
    if (addr.find(':') == std::string_view::npos) return false;
    for (const char c : addr) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (const char c : host) {
    if (!isAsciiAlnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

bool safePath(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "/a%2" the "%" is at index 2 and 2 + 2 reaches
      // the size 4, so it is refused.
      if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) return false;
      i += 2;
    } else if (!isAsciiAlnum(c) && std::strchr("-._~!$&'()*+,;=:@/", c) == nullptr) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> hostPort(std::string_view text) {
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon refuses an IPv6 address without brackets: "::1" leaves an empty
    // host.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!safeHost(host)) return std::nullopt;
  if (port) {
    // Written as git and the prompts write it: no sign, no leading zero.
    if (port->empty() || port->size() > 5 || port->front() == '0') return std::nullopt;
    for (const char c : *port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // At most five digits get here, so the conversion can neither throw nor overflow; 65536 to
    // 99999 are still refused.
    if (std::stol(std::string(*port)) > 65535) return std::nullopt;
  }
  // "Example.com" and "example.com:443" both give "example.com:443", so results can be compared as
  // plain text.
  return lowerASCII(host) + ":" + (port ? std::string(*port) : std::string("443"));
}

std::optional<std::string> httpsHostPort(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Any further "@" stays in the host and makes safeHost refuse it.
  if (const auto at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return hostPort(authority);
}

std::optional<SSHURL> parseSSHURL(std::string_view url) {
  constexpr std::string_view kScheme = "ssh://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view hostport = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    for (const char c : authority.substr(0, at)) {
      if (!userinfoByte(c)) return std::nullopt;
    }
    hostport = authority.substr(at + 1);
  }
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hostport.substr(0, close + 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    // The port is only checked for digits, then dropped; unlike in hostPort, it may be empty, as
    // in "host:".
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;  // a port is digits or nothing
  }
  if (!host.empty() && !safeHost(host)) return std::nullopt;
  if (!safePath(path)) return std::nullopt;
  return SSHURL{std::string(host), std::string(path)};
}

}  // namespace kavro::git
