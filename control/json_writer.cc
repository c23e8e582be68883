#include "control/json_writer.h"

#include <algorithm>

#include "base/text.h"

namespace kavro::control {
namespace {

// Hand-written because the service expects exactly these escapes, which no
// JSON library produces by itself (nlohmann/json leaves <, >, & and U+2028 raw).
void writeString(const std::string& s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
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
    const Rune r = decodeRune(s, i);
    if (r.len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, r.len);
    }
    i += r.len;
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
