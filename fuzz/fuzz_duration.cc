// The duration parser and printer: whatever parses prints as a text that
// parses back to the same span, and so does every span the clock can hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavro::formatDuration;
  using kavro::parseDuration;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto d = parseDuration(text)) {
    if (parseDuration(formatDuration(*d)) != d) __builtin_trap();
  }
  if (size >= sizeof(std::int64_t)) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    const std::chrono::nanoseconds d(n);
    if (parseDuration(formatDuration(d)) != d) __builtin_trap();
  }
  return 0;
}
