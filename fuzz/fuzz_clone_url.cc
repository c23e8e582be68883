// The clone-URL rewrite: never an argument git would read as an option unless
// the input was one, and a rewritten URL is always a well-formed https URL.
// The host the token may go to is one the askpass can match exactly:
// no user information, no path, always a port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "git/remote_url.h"
#include "git/token.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("KAVRO_GITEA_TOKEN", "fuzz-token", 1);
  return 0;
}

// A host of `httpsHostPort`: "host:port" with no "@", "/", upper-case letter
// or white space, and a port of digits.
void checkTokenHost(const std::string& url) {
  const auto hostPort = kavro::git::httpsHostPort(url);
  if (!hostPort) return;
  const auto colon = hostPort->rfind(':');
  if (colon == std::string::npos || colon + 1 == hostPort->size()) __builtin_trap();
  for (std::size_t i = colon + 1; i < hostPort->size(); ++i) {
    if ((*hostPort)[i] < '0' || (*hostPort)[i] > '9') __builtin_trap();
  }
  for (const char c : *hostPort) {
    if (c == '@' || c == '/' || c == ',' || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= ' ') {
      __builtin_trap();
    }
  }
  if (kavro::git::hostPort(*hostPort) != hostPort) __builtin_trap();  // already in its one form
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string raw = kavro::trim(in);
  checkTokenHost(in);
  const std::string out = kavro::git::gitCloneURL(in);
  if (out == raw) return 0;
  // Rewritten: "https://" HOST [PATH], HOST checked, PATH escaped.
  constexpr std::string_view kScheme = "https://";
  if (out.rfind(kScheme, 0) != 0) __builtin_trap();
  const std::string rest = out.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  if (!rest.empty() && rest[0] == '[') slash = rest.find('/', rest.find(']'));
  const std::string host = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (!kavro::git::safeHost(host) || !kavro::git::safePath(path)) __builtin_trap();
  // The token's host of a rewrite is the rewrite's own host.
  if (kavro::git::httpsHostPort(out) != kavro::git::hostPort(host)) __builtin_trap();
  return 0;
}
