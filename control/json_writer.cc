#include "control/json_writer.h"

#include <algorithm>

namespace kavro::control {
namespace {

// Hand-written because the service expects exactly these escapes, which no
// JSON library produces by itself (nlohmann/json leaves <, >, & and U+2028 raw).
void writeString(const std::string& s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copy it when it is valid UTF-8, else escape the lead byte.
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07, min = 0x10000;
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  out += '"';
}

void writeValue(const JsonValue& value, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&value.v)) {
    writeString(*s, out);
  } else if (const auto* n = std::get_if<std::int64_t>(&value.v)) {
    out += std::to_string(*n);
  } else if (const auto* b = std::get_if<bool>(&value.v)) {
    out += *b ? "true" : "false";
  } else {
    const auto& obj = std::get<JsonObject>(value.v);
    std::vector<const std::pair<std::string, JsonValue>*> members;
    members.reserve(obj.size());
    for (const auto& m : obj) members.push_back(&m);
    // std::string compares as unsigned bytes, which is the order the messages use.
    std::stable_sort(members.begin(), members.end(), [](auto* x, auto* y) { return x->first < y->first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      writeString(members[i]->first, out);
      out += ':';
      writeValue(members[i]->second, out);
    }
    out += '}';
  }
}

}  // namespace

std::string writeJson(const JsonValue& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

}  // namespace kavro::control
