// The redaction: a userinfo given in a URL of the input never appears in the
// output. The input is split at NUL bytes into the text before the URL, its
// userinfo, its host and the text after it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size && parts.size() <= 4; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(4);
  const std::string& before = parts[0];
  const std::string& after = parts[3];
  // The secret: bytes a userinfo may hold, long enough to be told apart.
  std::string secret = "S3c";
  for (const char c : parts[1]) {
    if (std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("-._~!$&'()*+,;=:%", c))) secret += c;
  }
  std::string host;
  for (const char c : parts[2]) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') host += c;
  }
  if (host.empty()) host = "h";
  // Where the secret's text stands elsewhere too (also across the seams), it may rightly stay there.
  if ((before + "https://@" + host + "/" + after).find(secret) != std::string::npos) return 0;
  const std::string text = before + "https://" + secret + "@" + host + "/" + after;
  if (kavro::redactURLUserinfo(text).find(secret) != std::string::npos) __builtin_trap();
  return 0;
}
