#include "base/text.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace kavro {
namespace {

}  // namespace

// The caller must keep i below s.size(), as the first byte is read unchecked.
Rune decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes from 0xF5 up would pass U+10FFFF, so
  // neither counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out every overlong form: E0 80 80 gets this far with the
  // value 0, below its minimum of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune that ends at s[end), or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Three bytes are enough because no white-space rune here is longer. Only a sequence that
  // reaches exactly to the end counts: for U+3000 (E3 80 80) lengths 1 and 2 start on a
  // continuation byte and fail, and length 3 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const Rune r = decodeRune(s, end - len);
    if (r.len == len) return isSpaceRune(r.value) ? len : 0;
  }
  return 0;
}

}  // namespace

// The result points into the caller's bytes and is valid only as long as they are; trim makes a
// copy.
std::string_view trimView(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = decodeRune(s, begin);
    if (r.len == 0 || !isSpaceRune(r.value)) break;
    begin += r.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t len = spaceBefore(s.substr(0, end), end);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isBlank(std::string_view s) { return trimView(s).empty(); }

std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (!isBlank(v)) return trim(v);
  }
  return {};
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = s.find(sep, at);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(at));
      return parts;
    }
    parts.push_back(s.substr(at, end - at));
    at = end + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

// The escapes of `quote`; without `quoting`, double quotes and backslashes
// stay as they are (a log line needs no quoting, only one line).
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.len == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    switch (r.value) {
      case '"': out += quoting ? "\\\"" : "\""; break;
      case '\\': out += quoting ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r.value < 0x20 || r.value == 0x7F) {
          out += "\\x";
          out += kHex[r.value >> 4];
          out += kHex[r.value & 0xF];
        } else if ((r.value >= 0x80 && r.value < 0xA0) || r.value == 0xAD || r.value == 0x2028 ||
                   r.value == 0x2029 || r.value == 0xFEFF) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.value >> shift) & 0xF];
        } else {
          out.append(s.substr(i, r.len));
        }
    }
    i += r.len;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string logLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

std::string redactURLUserinfo(std::string_view s) {
  // Every "://" starts a candidate authority, also one inside another's text
  // ("a://https://u:p@h", "http://p,https://u:p@h"): each is looked at on its
  // own, and the userinfo spans found are then replaced in one pass.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) of a userinfo
  for (std::size_t sep = s.find("://"); sep != std::string_view::npos; sep = s.find("://", sep + 1)) {
    const std::size_t start = sep + 3;
    std::size_t end = start;
    // The authority ends at the path, query or fragment, or where the text
    // around the URL takes over (white space, a double quote, angle brackets).
    // A single quote may stand inside a userinfo, so it ends nothing here.
    while (end < s.size() && std::string_view("/?#\" \t\r\n<>`").find(s[end]) == std::string_view::npos) ++end;
    const std::size_t at = s.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos && at > 0) spans.emplace_back(start, start + at);
  }
  std::string out;
  // Spans were collected from left to right, so pos only moves forward and the text between them
  // is copied once.
  std::size_t pos = 0;
  for (const auto& [begin, end] : spans) {
    if (end <= pos) continue;  // inside a span already replaced
    if (begin > pos) out.append(s.substr(pos, begin - pos));
    out += "***";
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  using u64 = std::uint64_t;
  constexpr u64 kMax = static_cast<u64>(std::numeric_limits<std::int64_t>::max());
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A negative span reaches one nanosecond further than a positive one, so
  // the smallest duration prints as a text that parses back.
  const u64 limit = neg ? kMax + 1 : kMax;
  // Zero may stand without a unit, also after a sign; other numbers need one. A sign with nothing
  // behind it fails on the next line.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  u64 total = 0;
  // Each pass takes one number with its unit and adds it to the total, so "1h30m" is 3600 s plus
  // 1800 s. Units may come in any order and may repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // Integer part.
    u64 whole = 0;
    bool overflow = false;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, since the unsigned product would wrap unnoticed. The loop still
      // runs over the remaining digits, and the wrapped value is then discarded.
      if (whole > (limit - static_cast<u64>(s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<u64>(s[i] - '0');
      ++i;
    }
    if (overflow) return std::nullopt;
    const bool hadWhole = i > 0;
    // Fraction, kept as digits over a power of ten.
    u64 frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        hadFrac = true;
        // Digits that no longer fit are skipped together with their factor of ten, so a very long
        // fraction loses precision but is not refused.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<u64>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    // ".5s" and "5.s" both pass; a lone "." has no digits and does not.
    if (!hadWhole && !hadFrac) return std::nullopt;
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    u64 unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000;
    else if (unitText == "m") unit = 60ULL * 1000000000;
    else if (unitText == "h") unit = 3600ULL * 1000000000;
    else return std::nullopt;
    // Dividing the limit keeps the product below from overflowing.
    if (whole > limit / unit) return std::nullopt;
    u64 v = whole * unit;
    if (frac > 0) {
      // For "1.5s", frac is 5 and scale 10, which adds 500000000 ns. The cast drops what is below
      // a nanosecond, so "0.5ns" gives zero.
      v += static_cast<u64>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > limit) return std::nullopt;
    }
    // The total never exceeds the limit, so this subtraction cannot wrap.
    if (v > limit - total) return std::nullopt;
    total += v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));  // two's complement: kMax + 1 is the minimum
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string formatDuration(std::chrono::nanoseconds d) {
  using u64 = std::uint64_t;
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negated as unsigned, because the magnitude of the smallest duration does not fit a signed
  // 64-bit integer.
  u64 u = neg ? static_cast<u64>(0) - static_cast<u64>(n) : static_cast<u64>(n);
  // Writes the fraction of v/10^prec without trailing zeros, then the integer part.
  auto fraction = [](u64 v, int prec, std::string& tail) {
    std::string digits;
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const auto digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) digits.insert(digits.begin(), digit);
      v /= 10;
    }
    if (print) tail.insert(0, "." + digits);
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      unit = "ns", prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xC2\xB5s", prec = 3;
    } else {
      unit = "ms", prec = 6;
    }
    std::string tail = unit;
    u = fraction(u, prec, tail);
    out = std::to_string(u) + tail;
  } else {
    // Larger units are put in front of the smaller ones, which stay even when zero: 5400 s gives
    // "0s", then "30m0s", then "1h30m0s". Hours have no upper unit and simply grow.
    std::string tail = "s";
    u = fraction(u, 9, tail);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace kavro
