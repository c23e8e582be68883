#include "gitops/clone_url.h"

#include <cctype>
#include <cstring>

#include "base/text.h"

namespace kavro::gitops {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the '%', so "%4" at the end fails the whole decode.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Bytes allowed in a host name, besides letters, digits and escapes.
bool hostByte(unsigned char c) {
  // strchr also matches the terminating NUL, so a zero byte would pass here; the control character
  // check in parseSSHURL must run first.
  return std::isalnum(c) || c >= 0x80 || std::strchr("-._~!$&'()*+,;=:[]<>\"%", c) != nullptr;
}

bool userinfoByte(unsigned char c) {
  return std::isalnum(c) || c >= 0x80 || std::strchr("-._~!$&'()*+,;=:%@", c) != nullptr;
}

}  // namespace

std::optional<SSHURL> parseSSHURL(std::string_view url) {
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;  // control characters never parse
  }
  constexpr std::string_view kScheme = "ssh://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // The guard matters: substr throws when its start is npos.
  const std::string_view rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view hostport = authority;
  // The last '@' ends the user information, which may itself contain one.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    for (const char c : authority.substr(0, at)) {
      if (!userinfoByte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    hostport = authority.substr(at + 1);
  }
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:22" gives host "::1" and port "22"; the colons inside the brackets never count as a
    // port separator.
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;  // a port is digits or nothing
  }
  for (const char c : host) {
    if (!hostByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Decoding follows the split, so an escaped delimiter such as "%40" cannot move a boundary.
  auto decodedHost = percentDecode(host);
  auto decodedPath = percentDecode(rawPath);
  if (!decodedHost || !decodedPath) return std::nullopt;
  return SSHURL{*decodedHost, *decodedPath};
}

std::string gitCloneURL(std::string_view repoURL) {
  const std::string raw = trim(repoURL);
  if (raw.empty()) return raw;
  // A token of nothing but blanks counts as unset.
  if (isBlank(getenvOr("KAVRO_GITEA_TOKEN"))) return raw;

  if (raw.rfind("git@", 0) == 0) {
    const std::string rest = raw.substr(4);
    const auto colon = rest.find(':');
    if (colon != std::string::npos) {
      const std::string host = rest.substr(0, colon);
      std::string path = rest.substr(colon + 1);
      if (!host.empty() && !path.empty()) {
        path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
        return "https://" + host + "/" + path;
      }
    }
    return raw;  // cannot begin with "ssh://" either
  }

  if (raw.rfind("ssh://", 0) == 0) {
    const auto parsed = parseSSHURL(raw);
    if (!parsed || parsed->host.empty() || parsed->path.empty()) return raw;
    std::string path = parsed->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    // An IPv6 literal keeps its brackets, as an HTTPS URL needs them.
    const std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
    return "https://" + host + path;
  }
  return raw;
}

}  // namespace kavro::gitops
