// The clone-URL rewrite: never an argument git would read as an option unless
// the input was one, and a rewritten URL is always a well-formed https URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "gitops/clone_url.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("KAVRO_GITEA_TOKEN", "fuzz-token", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string raw = kavro::trim(in);
  const std::string out = kavro::gitops::gitCloneURL(in);
  if (out == raw) return 0;
  // Rewritten: "https://" HOST [PATH], HOST checked, PATH escaped.
  constexpr std::string_view kScheme = "https://";
  if (out.rfind(kScheme, 0) != 0) __builtin_trap();
  const std::string rest = out.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  if (!rest.empty() && rest[0] == '[') slash = rest.find('/', rest.find(']'));
  const std::string host = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (!kavro::gitops::safeHost(host) || !kavro::gitops::safePath(path)) __builtin_trap();
  return 0;
}
