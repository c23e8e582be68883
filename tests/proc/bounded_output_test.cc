#include "proc/bounded_output.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kavro::proc {
namespace {

TEST(BoundedOutput, KeepsEverythingWithinItsSize) {
  BoundedOutput out(64);
  out.append("one\n");
  out.append(std::string(56, 'x'));
  out.append("two\n");
  EXPECT_EQ(out.text(), "one\n" + std::string(56, 'x') + "two\n");
  EXPECT_EQ(out.size(), 64u);
}

TEST(BoundedOutput, KeepsItsEndsAndSaysWhatWasLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::string want;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back("line " + std::to_string(i) + "\n");
  const std::string ae = "\xc3\xa4";  // "ä": two bytes
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const Case cases[] = {
      // 32 bytes at each end; the cuts move to the nearest line ends.
      {"lines, appended one by one", lines,
       "line 0\nline 1\nline 2\nline 3\n[... 8835 bytes left out ...]\nline 997\nline 998\nline 999\n"},
      {"one long line", {std::string(40, 'a') + std::string(1000, 'b') + std::string(40, 'c')},
       std::string(32, 'a') + "\n[... 1016 bytes left out ...]\n" + std::string(32, 'c')},
      // Each cut falls inside an "ä", whose two bytes stay together on one side of it.
      {"characters of two bytes", {"x" + repeat(ae, 60) + "y"},
       "x" + repeat(ae, 15) + "\n[... 60 bytes left out ...]\n" + repeat(ae, 15) + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedOutput out(64);
    for (const auto& a : c.appends) out.append(a);
    EXPECT_EQ(out.text(), c.want);
  }
}

TEST(BoundedOutput, StaysWithinItsSizeWhateverIsWritten) {
  BoundedOutput out(64 * 1024);
  const std::string chunk(65536, 'z');
  for (int i = 0; i < 2000; ++i) out.append(chunk);  // 128 MiB
  out.append("the end\n");
  const std::string text = out.text();
  EXPECT_LT(text.size(), 64u * 1024 + 64);
  EXPECT_EQ(text.substr(text.size() - 8), "the end\n");
  EXPECT_EQ(out.size(), 2000ull * 65536 + 8);
}

// Passes `appends` through BoundedLines(limit, lineLimit); the lines passed on.
std::vector<std::string> linesOf(std::size_t limit, std::size_t lineLimit, const std::vector<std::string>& appends,
                                 std::string* last = nullptr) {
  std::vector<std::string> out;
  BoundedLines lines(limit, lineLimit, [&](std::string_view line) { out.emplace_back(line); });
  for (const auto& a : appends) lines.append(a);
  lines.finish();
  if (last) *last = lines.lastLine();
  return out;
}

TEST(BoundedLines, PassesLinesOnAsTheyComeWithinItsBounds) {
  std::vector<std::string> numbered;
  for (int i = 0; i < 20; ++i) numbered.push_back("line " + std::to_string(i) + "\n");
  const std::string ae = "\xc3\xa4";  // "ä": two bytes
  struct Case {
    const char* name;
    std::size_t lineLimit;
    std::vector<std::string> appends;
    std::vector<std::string> want;
    std::string last;
  };
  const Case cases[] = {
      {"lines split across appends, the last without its break", 64, {"one\ntw", "o\nthree"},
       {"one", "two", "three"}, "three"},
      {"a line longer than the limit goes in pieces, never inside a character", 8, {"abcdefg" + ae + "hij\n"},
       {"abcdefg", ae + "hij"}, ae + "hij"},
      // 32 bytes pass as they come, the last 32 are passed on at the end.
      {"past the first half only the end is kept", 64, numbered,
       {"line 0", "line 1", "line 2", "line 3", "[... 90 bytes left out ...]", "line 16", "line 17", "line 18",
        "line 19"},
       "line 19"},
      {"blank lines are passed on but are no last line", 64, {"done\n\n  \n"}, {"done", "", "  "}, "done"},
      {"nothing written", 64, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string last;
    EXPECT_EQ(linesOf(64, c.lineLimit, c.appends, &last), c.want);
    EXPECT_EQ(last, c.last);
  }
}

TEST(BoundedLines, AFloodWithoutLineBreaksStaysBounded) {
  const std::string chunk(65536, 'z');
  std::vector<std::string> appends(64, chunk);  // 4 MiB in all
  appends.push_back("\nthe end");
  std::string last;
  const auto out = linesOf(65536, 4096, appends, &last);
  std::size_t bytes = 0;
  std::size_t leftOutLines = 0;
  for (const auto& line : out) {
    EXPECT_LE(line.size(), 4096u);
    bytes += line.size();
    if (line.find("bytes left out") != std::string::npos) ++leftOutLines;
  }
  EXPECT_EQ(leftOutLines, 1u);
  EXPECT_LE(bytes, 65536u + 64);
  EXPECT_EQ(out.back(), "the end");
  EXPECT_EQ(last, "the end");
}

// However the bytes arrive, the lines passed on are the same: whole lines of
// the first part, one line for what was left out, and whole lines of the
// last part; never a piece of a line whose start was dropped.
TEST(BoundedLines, PassesWholeLinesOfBothEndsHoweverTheBytesArrive) {
  std::string text;
  for (int i = 0; i <= 100; ++i) text += "line " + std::to_string(i) + "\n";  // 799 bytes
  struct Case {
    const char* name;
    std::size_t piece;  // bytes per append
  };
  const Case cases[] = {{"all at once", text.size()}, {"in pieces of 5 bytes", 5}, {"in pieces of 64 bytes", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> passed;
    BoundedLines out(64, 16, [&](std::string_view line) { passed.emplace_back(line); });
    for (std::size_t at = 0; at < text.size(); at += c.piece) out.append(std::string_view(text).substr(at, c.piece));
    out.finish();
    // 32 bytes for each part: "line 0" to "line 3" (28 bytes), and of the
    // last 32 bytes, which begin inside "line 97", the lines after it (25).
    EXPECT_EQ(passed, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "[... 746 bytes left out ...]",
                                                "line 98", "line 99", "line 100"}));
    EXPECT_EQ(out.lastLine(), "line 100");
  }
}

}  // namespace
}  // namespace kavro::proc
