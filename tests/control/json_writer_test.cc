/*
 * Pins the exact bytes that writeJson produces, for strings through a table of inputs and for
 * objects through a nested example, so a change in escaping, spacing or key order fails.
 */
#include "control/json_writer.h"

#include <gtest/gtest.h>

namespace kavro::control {
namespace {

TEST(JsonWriter, EscapesTextsAsTheServiceExpects) {
  struct Case {
    // Not a char pointer: one input holds a NUL byte, and its explicit length of 3 keeps the bytes
    // after it.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},                     // cut sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate, not valid UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\x7f/", "\"\x7f/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(writeJson(JsonValue(c.in)), c.want);
  }
}

TEST(JsonWriter, WritesCompactObjectsWithSortedKeys) {
  const JsonObject nested = {{"zeta", true}, {"Alpha", false}, {"beta", std::int64_t{-42}}};
  const JsonObject obj = {{"sync_status", "starting"}, {"capabilities", nested}, {"pid", 1234},
                          {"current_git_sha", ""}, {"\xC3\xA9", "e"}, {"_", "u"}};
  // Keys in unsigned byte order: "_" (0x5F) before lower case, "\xC3\xA9" last.
  EXPECT_EQ(writeJson(obj),
            "{\"_\":\"u\",\"capabilities\":{\"Alpha\":false,\"beta\":-42,\"zeta\":true},\"current_git_sha\":\"\","
            "\"pid\":1234,\"sync_status\":\"starting\",\"\xC3\xA9\":\"e\"}");
  EXPECT_EQ(writeJson(JsonObject{}), "{}");
}

}  // namespace
}  // namespace kavro::control
