#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// One UTF-8 sequence at s[i]: its code point and length, or length 0 when the
// bytes there are not valid UTF-8 (overlong, surrogate, cut short, out of range).
struct Rune {
  char32_t value;
  std::size_t len;
};
Rune decodeRune(std::string_view s, std::size_t i);

// Removes leading and trailing white space in Unicode's sense (ASCII space and
// controls \t \n \v \f \r, U+0085, U+00A0 and the Unicode space separators).
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);

// Letters A-Z made a-z, every other byte kept: host names and URL schemes
// compare without regard to case, and nothing else of the text changes.
std::string lowerASCII(std::string_view s);

// True when nothing is left after trimming.
bool isBlank(std::string_view s);

// The first value that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(const std::vector<std::string>& values);

// The pieces of `s` between the occurrences of `sep`, in order, empty ones
// included: n separators give n + 1 pieces, and "" gives one empty piece.
// The pieces view the text that `s` views, and are valid as long as it is.
std::vector<std::string_view> split(std::string_view s, char sep);

// Joins with one separator between each two elements, no quoting.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Double-quoted with backslash escapes, the "%q" form of the worker's messages:
// printable UTF-8 stays, controls and invalid bytes are escaped.
std::string quote(std::string_view s);

// `s` as one line of the log: the escapes of `quote` for line breaks, other
// controls and invalid bytes, without the quotes. Text from outside (the
// service's replies, git's output) can then neither start a forged line nor
// send escape codes to a terminal.
std::string logLine(std::string_view s);

// Replaces the whole userinfo of every "scheme://userinfo@host" in `s` with
// "***" (a token given as the user part alone too), so a credential in a URL
// never reaches an error text.
std::string redactURLUserinfo(std::string_view s);

// The value of an environment variable, or empty text when it is unset.
std::string getenvOr(const char* name);

// Time spans written as signed decimal numbers with units (1h30m, 1.5s, 250ms).
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace kavro
