#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kavro::control {

struct JsonValue;

// A JSON object as a list of members; the writer sorts the keys.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

// The values the worker's messages are made of.
struct JsonValue {
  std::variant<std::string, std::int64_t, bool, JsonObject> v;

  JsonValue(std::string s) : v(std::move(s)) {}
  JsonValue(const char* s) : v(std::string(s)) {}
  JsonValue(std::int64_t n) : v(n) {}
  JsonValue(int n) : v(static_cast<std::int64_t>(n)) {}
  JsonValue(bool b) : v(b) {}
  JsonValue(JsonObject o) : v(std::move(o)) {}
};

// One compact JSON text: no white space, object keys in ascending byte order,
// texts escaped with <, >, &, U+2028 and U+2029 as \u escapes and each byte
// that is not valid UTF-8 as \ufffd.
std::string writeJson(const JsonValue& value);

}  // namespace kavro::control
