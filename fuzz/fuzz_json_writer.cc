// The JSON writer: its output always parses as JSON, decodes back to the input
// when the input is valid UTF-8, and holds no raw <, >, & or control byte.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "control/json_writer.h"

namespace {

bool validUTF8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const kavro::Rune r = kavro::decodeRune(s, i);
    if (r.len == 0) return false;
    i += r.len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using kavro::control::JsonObject;
  // The text as a value, and as a key.
  for (const JsonObject& object : {JsonObject{{"value", text}, {"size", static_cast<std::int64_t>(size)}},
                                   JsonObject{{text, true}}}) {
    const std::string out = kavro::control::writeJson(object);
    for (const char c : out) {
      if (c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    }
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != object.size()) __builtin_trap();
    if (validUTF8(text)) {
      const bool asValue = object.size() == 2;
      if (asValue ? parsed["value"] != text : !parsed.contains(text)) __builtin_trap();
    }
  }
  return 0;
}
