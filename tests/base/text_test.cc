#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {
namespace {

using namespace std::chrono_literals;

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  \t\n\v\f\rabc \r\n", "abc"},
      {"\xC2\xA0x\xC2\xA0", "x"},                  // no-break space
      {"\xE2\x80\x83x\xE3\x80\x80", "x"},          // em space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},          // line and paragraph separators
      {"\xC2\x85x", "x"},                          // next line
      {"a b", "a b"},                              // inner space stays
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not white space
      {"\xFFx \xFF", "\xFFx \xFF"},                // invalid bytes are not white space
      {" \xC2", "\xC2"},                           // a cut sequence at the end stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.want);
  }
  EXPECT_TRUE(isBlank(" \xC2\xA0\t"));
  EXPECT_FALSE(isBlank(" x "));
}

TEST(FirstNonEmpty, TakesFirstNonBlankTrimmed) {
  EXPECT_EQ(firstNonEmpty({"  ", "\t b \n", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

TEST(Split, KeepsEveryPieceBetweenSeparators) {
  struct Case {
    const char* in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b,c", {"a", "b", "c"}},
      {",", {"", ""}},
      {",a", {"", "a"}},
      {"a,", {"a", ""}},
      {"a,,b", {"a", "", "b"}},
      {" a , b ", {" a ", " b "}},  // pieces are not trimmed
      {"a;b", {"a;b"}},             // only the separator splits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split(c.in, ','), c.want);
  }
  // A NUL is a separator like any other byte; the pieces view the text itself.
  const std::string text("x\0y", 3);
  const auto parts = split(text, '\0');
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "x");
  EXPECT_EQ(parts[1], "y");
  EXPECT_EQ(parts[1].data(), text.data() + 2);
  // Joined back with the separator, the pieces give the text again.
  std::vector<std::string> owned;
  for (auto p : split("/a//b/", '/')) owned.emplace_back(p);
  EXPECT_EQ(join(owned, "/"), "/a//b/");
}

TEST(Quote, EscapesLikeTheMessagesExpect) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quote("\xFF"), "\"\\xff\"");
  EXPECT_EQ(quote(" x "), "\" x \"");
}

TEST(RedactURLUserinfo, HidesEveryUserinfo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:secret@host/org/repo.git", "https://***@host/org/repo.git"},
      {"fatal: unable to access 'https://u:p%40ss@h:8443/r/': 403", "fatal: unable to access 'https://***@h:8443/r/': 403"},
      {"https://TOKEN@host/x.git", "https://***@host/x.git"},
      {"https://host:8443/x", "https://host:8443/x"},
      {"clone https://a:b@h1/x https://c:d@h2/y", "clone https://***@h1/x https://***@h2/y"},
      {"no url here", "no url here"},
      {"git@host:org/repo.git", "git@host:org/repo.git"},
      // Found by fuzzing: URLs with nothing between them, and a quote inside the userinfo.
      {"proxy=http://p,https://user:hunter2@host/", "proxy=http://p,https://***@host/"},
      {"a://https://user:hunter2@host/repo", "a://https://***@host/repo"},
      {"https://user:'pw@host/", "https://***@host/"},
      {"'https://user:pw@host/x/'", "'https://***@host/x/'"},
      {"'https://user:pw@host'", "'https://***@host'"},
      {"http://a@b,https://c:d@e/", "http://***@b,https://***@e/"},
      {"https://@host/", "https://@host/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactURLUserinfo(c.in), c.want);
  }
}

TEST(Duration, ParsesTheOptionSyntax) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},          {"30s", 30s},        {"-5s", -5s},          {"+2m", 2min},
      {"1h30m", 90min},    {"1.5s", 1500ms},    {".5s", 500ms},        {"1.s", 1s},
      {"250ms", 250ms},    {"7us", 7us},        {"7\xC2\xB5s", 7us},   {"7\xCE\xBCs", 7us},
      {"3ns", 3ns},        {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0s", 0ns},         {"-0", 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), c.want.count());
  }
  for (const char* bad : {"", "5", "s", "1x", "1.", ".s", "-", "1s2", "abc", "1 s", "9999999999h"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseDuration(bad).has_value());
  }
}

TEST(Duration, FormatsLikeTheUsageListing) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {30s, "30s"},           {90min, "1h30m0s"},  {1500ms, "1.5s"},
      {-30s, "-30s"},      {250ms, "250ms"},        {7us, "7\xC2\xB5s"}, {3ns, "3ns"},
      {61s, "1m1s"},       {1001ms, "1.001s"},      {1h, "1h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.in), c.want);
  }
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// Found by fuzzing: the extremes print as texts that parse back to themselves.
TEST(Duration, ExtremesRoundTrip) {
  for (const auto d : {std::chrono::nanoseconds::min(), std::chrono::nanoseconds::max(),
                       std::chrono::nanoseconds::min() + std::chrono::nanoseconds(1)}) {
    SCOPED_TRACE(formatDuration(d));
    EXPECT_EQ(parseDuration(formatDuration(d)), d);
  }
  EXPECT_EQ(formatDuration(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s");
  EXPECT_EQ(parseDuration("2562047h47m16.854775808s"), std::nullopt) << "one past the largest";
  EXPECT_EQ(parseDuration("-2562047h47m16.854775809s"), std::nullopt) << "one past the smallest";
}

}  // namespace
}  // namespace kavro
